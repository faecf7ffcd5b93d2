#pragma once
// Fixed-capacity rings of float samples between audio producers and consumers.
//
//   AudioRingBuffer ring(4);           // self-locking; when full, the newest samples win
//   ring.write({1, 2, 3, 4, 5});       // holds 2, 3, 4, 5
//   auto out = ring.read(6);           // 2, 3, 4, 5, 0, 0
//
//   AudioSampleRingBuffer playback(8);            // holds at most 7; never overwrites
//   auto stored = playback.write(chunk);          // how many fitted
//   auto got = playback.read(into, frames);       // how many were copied
//
// AudioSampleRingBuffer has no lock: its owner serialises every call. Its reads and
// writes move at most two blocks and never allocate, so the render thread may read it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace AudioCommon {

class AudioRingBuffer {
public:
    explicit AudioRingBuffer(std::int64_t capacity);

    void write(std::span<const float> samples);
    void write(const float* samples, std::int64_t count) { write(std::span<const float>(samples, std::size_t(count))); }
    // Exactly n samples: the oldest held ones, then silence.
    std::vector<float> read(std::int64_t n);
    std::int64_t available() const;
    std::int64_t capacity() const { return capacity_; }

private:
    mutable std::mutex lock_;
    std::vector<float> buffer_;
    std::int64_t readPos_ = 0;
    std::int64_t writePos_ = 0;
    std::int64_t count_ = 0;
    std::int64_t capacity_;
};

class AudioSampleRingBuffer {
public:
    explicit AudioSampleRingBuffer(std::int64_t capacity);

    std::int64_t availableToRead() const;
    std::int64_t availableToWrite() const;
    // Stores what fits and returns how many samples that was.
    std::int64_t write(std::span<const float> samples);
    // Copies up to `count` samples into `into`; places beyond the result are left as they were.
    std::int64_t read(float* into, std::int64_t count);
    void reset();
    std::int64_t capacity() const { return capacity_; }

private:
    std::unique_ptr<float[]> buffer_;
    std::int64_t capacity_;
    std::int64_t writePos_ = 0;
    std::int64_t readPos_ = 0;
};

} // namespace AudioCommon
