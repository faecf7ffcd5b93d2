// The render block and the playback ring run on the real-time output thread: they
// must not allocate. This binary counts every operator new to check it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "AudioCommon/AudioRingBuffer.h"
#include "AudioCommon/StreamingAudioPlayer.h"
#include "Platform/ManualMainQueue.h"
#include "support/SimulatedAudioEngine.h"

namespace {
std::atomic<std::size_t> allocations{0};
}

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

TEST(RealTimePath, RenderAndRingAllocateNothing) {
    Platform::ManualMainQueue queue;
    TestSupport::SimulatedAudioDevices devices;
    AudioCommon::StreamingAudioPlayer player(queue, devices.factory());
    player.preBufferDuration = 0;
    player.start(48000);
    player.scheduleChunk(std::vector<float>(4800, 0.25f));
    auto* engine = devices.last();
    AudioCommon::AudioSampleRingBuffer ring(1024);
    const std::vector<float> in(480, 0.5f);
    std::vector<float> out(480);

    const std::size_t before = allocations.load();
    for (int i = 0; i < 12; ++i) engine->renderInto(out.data(), 480);  // plays, then runs short (underflows)
    for (int i = 0; i < 100; ++i) {
        ring.write(in);
        ring.read(out.data(), 480);
    }
    EXPECT_EQ(allocations.load() - before, 0u);
    EXPECT_GT(player.underflowCount(), 0);
}
