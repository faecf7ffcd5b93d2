// The OpenAI-compatible upload of a 120-second recording: building the WAV
// and the multipart body (target: under 15 ms, the audio copied once), and
// the whole request against a loopback HTTPS service.

#include "Hushwright/Recognition/CloudTranscriber.h"
#include "Platform/ManualMainQueue.h"
#include "Platform/SerialExecutor.h"
#include "VoiceCore/CloudRecognition.h"
#include "support/FakeSecretStore.h"
#include "support/LoopbackHttpsServer.h"

#include <benchmark/benchmark.h>
#include <cmath>

namespace {

// At 16 kHz, 120 seconds make 1,920,000 samples. A step of 0.05 radians per sample is a tone of
// about 127 Hz; the phase is worked out in double so that it stays exact at high indices.
std::vector<float> recording(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
    return samples;
}

void BM_UploadBody120s(benchmark::State& state) {
    const auto samples = recording(120);
    // Made once, so generating it is not part of the timing.
    const std::string boundary = Hushwright::CloudTranscriber::newBoundary();
    for (auto _ : state) {
        // The WAV is built inside the call, so each iteration pays for both the encoding and the
        // joining into the body.
        std::string body = Hushwright::CloudTranscriber::multipartBody(
            boundary, "gpt-4o-transcribe", "ja", VoiceCore::CloudRecognition::wav(samples, 16000));
        benchmark::DoNotOptimize(body.data());
    }
    // Counts the audio alone at two bytes a sample, 3,840,000 bytes per iteration, without the WAV
    // header and the form fields.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(samples.size() * 2));
}
BENCHMARK(BM_UploadBody120s)->Unit(benchmark::kMillisecond);

void BM_Upload120sLoopback(benchmark::State& state) {
    TestSupport::LoopbackHttpsServer server;
    // Answers at once with a fixed text, so the time goes to building, sending and receiving. The
    // route is added before the server starts, and its path has to fit the "/v1" base address
    // given to the services.
    server.routes().Post("/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"text":"ok"})", "application/json");
    });
    server.start();
    Platform::ManualMainQueue queue;
    Platform::SerialExecutor network("bench.network");
    auto http = Platform::makeHttpClient({.caBundle = server.caBundle()});
    TestSupport::FakeSecretStore store;
    Hushwright::CloudKeychain keys(store);
    // Stored under the same provider that transcribe is called with below.
    keys.setKey("k", VoiceCore::CloudProvider::openAICompatible);
    Hushwright::CloudServices services{queue, network, *http, keys, server.url("/v1"), nullptr};
    const auto samples = recording(120);

    for (auto _ : state) {
        auto f = Hushwright::CloudTranscriber::transcribe(
            samples, VoiceCore::CloudProvider::openAICompatible, "m", "",
            VoiceCore::RecognitionLanguagePreferences{}, {}, services);
        // The manual queue runs its work only when driven, so this thread must pump it for the
        // result to arrive. The wait can also end without one, hence the ready() test before the
        // outcome is looked at.
        queue.runUntil([&] { return f.ready(); });
        if (!f.ready() || !f.outcome().hasValue())
            state.SkipWithError("upload failed");
    }
}
// A fixed 20 uploads, 76.8 MB of audio in all.
BENCHMARK(BM_Upload120sLoopback)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
