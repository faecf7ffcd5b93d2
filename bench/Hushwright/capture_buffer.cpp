// The audio thread's work for one tap buffer: 2048 frames of 48 kHz stereo
// in, 16 kHz mono out, appended and reported. Target: under 50 µs per buffer.
// Peer: the bare resampler on the same buffer.

#include <benchmark/benchmark.h>

#include <cmath>

#include "Hushwright/Input/AudioCapture.h"
#include "Platform/AudioConverter.h"
#include "support/FakeAudioEngine.h"

namespace {

using Platform::AudioFormat;
using Platform::SampleFormat;

// The scale maps the 0.3 amplitude to the sample type: 1 for float, 32767 for int16, where the
// peak 9830.1 is cut to 9830 by the conversion to T.
template <class T>
std::vector<T> tone(std::size_t frames, unsigned channels, double scale) {
    std::vector<T> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            out[i * channels + c] = T(scale * 0.3 * std::sin(2 * M_PI * 440 * double(i) / 48'000));
    return out;
}

template <class T>
void captureBuffer(benchmark::State& state, SampleFormat format, double scale) {
    TestSupport::FakeMicrophoneAuthorization authorization;
    auto owned = std::make_unique<TestSupport::FakeAudioEngine>();
    // Kept because ownership moves into the capture below. The pointer is good only while the
    // capture, and the engine in it, live.
    auto* engine = owned.get();
    engine->format = AudioFormat{48'000, 2, format, true};
    Hushwright::AudioCapture capture(std::move(owned), authorization);
    std::size_t chunks = 0;
    // Adds up samples, not chunks, so that the output is used.
    capture.onChunk = [&](std::span<const float> c) { chunks += c.size(); };
    capture.onLevel = [](float) {};
    capture.start(true);
    auto samples = tone<T>(2048, 2, scale);
    // Borrows the samples and is passed again on each iteration, so the vector must outlive the
    // loop.
    Platform::AudioBuffer buffer{engine->format, samples.data(), 2048, false, std::nullopt};
    auto tap = engine->currentTap();
    std::size_t delivered = 0;
    for (auto _ : state) {
        tap(buffer);
        // 2500 buffers of 2048 frames at 48 kHz are 106.7 s of audio. Starting again begins a new
        // recording outside the timing, and the tap is fetched anew because the old one belongs to
        // the earlier start.
        if (++delivered == 2500) {  // stay below the cap
            state.PauseTiming();
            capture.start(true);
            tap = engine->currentTap();
            delivered = 0;
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(chunks);
    state.SetItemsProcessed(state.iterations());
}

// The sample type, the format and the scale are given separately and must agree, since the buffer
// carries a plain pointer that is read according to the format.
void BM_CaptureBufferInt16(benchmark::State& state) { captureBuffer<std::int16_t>(state, SampleFormat::int16, 32767); }
void BM_CaptureBufferFloat(benchmark::State& state) { captureBuffer<float>(state, SampleFormat::float32, 1); }

// Output space is sized once for 2048 frames and reused, so the loop times the conversion without
// the capture's appending and reporting around it.
void BM_BareResamplerInt16(benchmark::State& state) {
    auto converter = Platform::AudioConverter::make({48'000, 2, SampleFormat::int16, true});
    auto samples = tone<std::int16_t>(2048, 2, 32767);
    std::vector<float> out(converter->outputCapacity(2048));
    for (auto _ : state) benchmark::DoNotOptimize(converter->convert(samples.data(), 2048, out));
}

BENCHMARK(BM_CaptureBufferInt16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureBufferFloat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareResamplerInt16)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
