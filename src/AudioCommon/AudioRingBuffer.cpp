/*
 * Two circular stores of float samples that tell full from empty in different ways.
 * AudioRingBuffer keeps an explicit count under a mutex, so all its slots are usable and a write
 * into a full ring drops the oldest sample. AudioSampleRingBuffer keeps only two positions, where
 * equal positions mean empty, so one slot stays unused and an oversized write is cut short.
 */
#include "AudioCommon/AudioRingBuffer.h"

#include <algorithm>
#include <cstring>

namespace AudioCommon {

AudioRingBuffer::AudioRingBuffer(std::int64_t capacity)
    : buffer_(std::size_t(std::max<std::int64_t>(capacity, 0)), 0.0f), capacity_(std::max<std::int64_t>(capacity, 0)) {}

void AudioRingBuffer::write(std::span<const float> samples) {
    std::lock_guard guard(lock_);
    // The zero-capacity exit also keeps the modulo below from dividing by zero.
    if (samples.empty() || capacity_ == 0) return;
    for (const float sample : samples) {
        if (count_ == capacity_) {
            // With capacity 4 and readPos_ 3, the read position wraps to 0 and the count drops to
            // 3, then the new sample makes it 4 again.
            readPos_ = (readPos_ + 1) % capacity_;
            count_ = capacity_ - 1;
        }
        buffer_[std::size_t(writePos_)] = sample;
        writePos_ = (writePos_ + 1) % capacity_;
        ++count_;
    }
}

std::vector<float> AudioRingBuffer::read(std::int64_t n) {
    std::vector<float> out(std::size_t(std::max<std::int64_t>(n, 0)), 0.0f);
    std::lock_guard guard(lock_);
    const std::int64_t k = std::min<std::int64_t>(std::int64_t(out.size()), count_);
    for (std::int64_t i = 0; i < k; ++i) out[std::size_t(i)] = buffer_[std::size_t((readPos_ + i) % capacity_)];
    if (k > 0) {
        readPos_ = (readPos_ + k) % capacity_;
        count_ -= k;
    }
    return out;
}

std::int64_t AudioRingBuffer::available() const {
    std::lock_guard guard(lock_);
    return count_;
}

AudioSampleRingBuffer::AudioSampleRingBuffer(std::int64_t capacity)
    : buffer_(new float[std::size_t(std::max<std::int64_t>(capacity, 1))]()), capacity_(std::max<std::int64_t>(capacity, 0)) {}

std::int64_t AudioSampleRingBuffer::availableToRead() const {
    // A negative difference means the writer has wrapped: capacity 8, writePos_ 2 and readPos_ 6
    // give -4 + 8 = 4.
    return writePos_ >= readPos_ ? writePos_ - readPos_ : writePos_ - readPos_ + capacity_;
}

std::int64_t AudioSampleRingBuffer::availableToWrite() const {
    // The clamp covers zero capacity, where the subtraction gives -1.
    return std::max<std::int64_t>(capacity_ - availableToRead() - 1, 0);
}

std::int64_t AudioSampleRingBuffer::write(std::span<const float> samples) {
    const std::int64_t n = std::min<std::int64_t>(availableToWrite(), std::int64_t(samples.size()));
    if (n <= 0) return 0;
    // With capacity 8, writePos_ 6 and n 5, two samples fill the end and three go to the start.
    const std::int64_t first = std::min(capacity_ - writePos_, n);
    std::memcpy(buffer_.get() + writePos_, samples.data(), std::size_t(first) * sizeof(float));
    if (n > first) std::memcpy(buffer_.get(), samples.data() + first, std::size_t(n - first) * sizeof(float));
    writePos_ = (writePos_ + n) % capacity_;
    return n;
}

std::int64_t AudioSampleRingBuffer::read(float* into, std::int64_t count) {
    const std::int64_t n = std::min(availableToRead(), count);
    if (n <= 0) return 0;
    const std::int64_t first = std::min(capacity_ - readPos_, n);
    std::memcpy(into, buffer_.get() + readPos_, std::size_t(first) * sizeof(float));
    if (n > first) std::memcpy(into + first, buffer_.get(), std::size_t(n - first) * sizeof(float));
    readPos_ = (readPos_ + n) % capacity_;
    return n;
}

void AudioSampleRingBuffer::reset() {
    writePos_ = 0;
    readPos_ = 0;
}

} // namespace AudioCommon
