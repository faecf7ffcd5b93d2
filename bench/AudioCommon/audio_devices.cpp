// The audio device paths that run per buffer. Targets: render call of 480 frames
// <= 2 us, ring write + read of 480 samples <= 0.2 us (peer: memcpy of the same),
// capture conversion of 1024 frames 48 -> 16 kHz <= 50 us, system-tap IO step of 480
// stereo frames <= 20 us, file stream of 60 s 44.1 kHz stereo -> 16 kHz >= 200x real
// time with flat memory (peakKB: the most the stream held at once). The render and ring
// paths must not allocate (allocs/iter 0).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioIO.h"
#include "AudioCommon/AudioRingBuffer.h"
#include "AudioCommon/StreamingAudioPlayer.h"
#include "AudioCommon/SystemAudioTap.h"
#include "AudioCommon/WAVWriter.h"
#include "Platform/ManualMainQueue.h"
#include "support/CountingAllocator.h"
#include "support/FakeSystemAudioHAL.h"
#include "support/SimulatedAudioEngine.h"

namespace {

// Returns n frames of interleaved samples, with the same value in each channel of a frame, so
// tone(480, 48000, 2) holds 960 floats. The tone is 440 Hz at an amplitude of 0.3, well inside the
// range -1 to 1.
std::vector<float> tone(std::size_t n, double rate, unsigned channels = 1) {
    std::vector<float> out(n * channels);
    for (std::size_t i = 0; i < n; ++i)
        for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = float(0.3 * std::sin(2 * M_PI * 440 * double(i) / rate));
    return out;
}

void RenderCall480(benchmark::State& state) {
    Platform::ManualMainQueue queue;
    TestSupport::SimulatedAudioDevices devices;
    AudioCommon::StreamingAudioPlayer player(queue, devices.factory());
    player.preBufferDuration = 0;
    player.start(48000);
    // Fetched only after start(), since the player gets its device through the factory handed to
    // it above.
    auto* engine = devices.last();
    const auto chunk = tone(48000, 48000);
    player.scheduleChunk(chunk);
    std::vector<float> out(480);
    // Mirrors the samples still queued in the player. At 480 a call, the first 48000 last 100
    // calls; the 101st finds 0 left and queues another second, with the clock stopped, so that the
    // timed render has queued audio to take.
    std::size_t left = 48000;
    // Read after the set-up, so that the vectors and the player's own preparation stay out of the
    // count.
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        if (left < 480) {
            state.PauseTiming();
            player.scheduleChunk(chunk);
            left += chunk.size();
            state.ResumeTiming();
        }
        engine->renderInto(out.data(), 480);
        left -= 480;
        benchmark::DoNotOptimize(out.data());
    }
    reportAllocations(state, before);
}

// Each pass reads back as many samples as it wrote, so the fill level ends where it began and the
// ring of 48000 does not fill up however many iterations run.
void RingWriteRead480(benchmark::State& state) {
    AudioCommon::AudioSampleRingBuffer ring(48000);
    const auto in = tone(480, 48000);
    std::vector<float> out(480);
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        ring.write(in);
        ring.read(out.data(), 480);
        benchmark::DoNotOptimize(out.data());
    }
    reportAllocations(state, before);
}

// Copies twice, in to middle and middle to out, because a ring write and read also move the
// samples twice. The DoNotOptimize between the copies keeps the compiler from merging them into
// one.
void MemcpyPeer480(benchmark::State& state) {
    const auto in = tone(480, 48000);
    std::vector<float> middle(480), out(480);
    for (auto _ : state) {
        std::memcpy(middle.data(), in.data(), 480 * sizeof(float));
        benchmark::DoNotOptimize(middle.data());
        std::memcpy(out.data(), middle.data(), 480 * sizeof(float));
        benchmark::DoNotOptimize(out.data());
    }
}

void CaptureConversion1024(benchmark::State& state) {
    // One converter serves all iterations, as in a running capture, so its construction is not
    // timed. 1024 frames at 48 kHz come to 341.33 frames at 16 kHz, which is not a whole number
    // per buffer.
    auto converter = Platform::AudioConverter::make({48000, 1, Platform::SampleFormat::float32, false}, 16000);
    const auto in = tone(1024, 48000);
    for (auto _ : state) {
        auto out = AudioCommon::AudioIO::resampleMicrophoneBuffer(in, 48000, *converter);
        benchmark::DoNotOptimize(out);
    }
}

// Calls handleInput directly with the same buffer each time, so the figure covers the tap's own
// step and the delivery callback, with no device thread or waiting in it.
void SystemTapIOStep480Stereo(benchmark::State& state) {
    TestSupport::FakeSystemAudioHAL hal;
    AudioCommon::SystemAudioTap tap(hal, false, {});
    std::size_t delivered = 0;
    tap.startTimestamped(16000, [&](const AudioCommon::CapturedAudioChunk& c) { delivered += c.samples.size(); });
    const auto in = tone(480, 48000, 2);
    // One buffer of two interleaved channels: 480 frames x 2 x 4 bytes = 3840 bytes. It only
    // points into the tone, which must stay alive and unchanged while the loop runs.
    const std::vector<Platform::HALAudioBuffer> buffers{{2, in.data(), std::uint32_t(in.size() * 4)}};
    for (auto _ : state) tap.handleInput(buffers, {});
    benchmark::DoNotOptimize(delivered);
    // Stops the tap while delivered still exists. The callback holds a reference to it, and as it
    // is declared after the tap it is destroyed first.
    tap.stop();
}

void FileStream60s(benchmark::State& state) {
    const auto file = std::filesystem::temp_directory_path() / "hushwright-bench-60s.wav";
    const auto stereo = tone(44100 * 60, 44100, 2);
    std::vector<float> left(44100 * 60), right(44100 * 60);
    // Index 2 * i picks the first channel of each interleaved pair. Both channels of the tone are
    // equal, so one value fills left and right.
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = right[i] = stereo[2 * i];
    AudioCommon::WAVWriter::writeStereo(left, right, 44100, file);
    // Taken once the source vectors exist, so subtracting it from the peak leaves out their memory
    // and shows what the stream added.
    const std::size_t base = resetPeak();
    for (auto _ : state) {
        auto it = AudioCommon::AudioFileStream(file, {16000, 0.1, AudioCommon::AudioChannelSelection::mixAll(), {}})
                      .makeAsyncIterator();
        std::size_t total = 0;
        while (auto chunk = it.next()) total += chunk->samples.size();
        benchmark::DoNotOptimize(total);
    }
    // kIsRate divides by the measured time, giving seconds of audio per second of work: 100
    // iterations in 2 s would be 60 x 100 / 2 = 3000 times real time.
    state.counters["xRealTime"] = benchmark::Counter(60.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    // Flat memory: the stream holds a chunk or two, not the file (21 MB decoded).
    state.counters["peakKB"] = double(peakBytes.load() - base) / 1024.0;
    std::filesystem::remove(file);
}

} // namespace

BENCHMARK(RenderCall480);
BENCHMARK(RingWriteRead480);
BENCHMARK(MemcpyPeer480);
BENCHMARK(CaptureConversion1024);
BENCHMARK(SystemTapIOStep480Stereo);
BENCHMARK(FileStream60s)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
