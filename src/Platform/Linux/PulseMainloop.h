#pragma once
// Helpers for code that talks to PulseAudio through a threaded main loop.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

namespace Platform::Linux {

// Holds the loop lock for a scope (never on the loop's own thread).
struct PulseLock {
    pa_threaded_mainloop* loop;
    explicit PulseLock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~PulseLock() { pa_threaded_mainloop_unlock(loop); }
    PulseLock(const PulseLock&) = delete;
    PulseLock& operator=(const PulseLock&) = delete;
};

// With the loop lock held: waits until `done` holds or `deadline` passes (false).
template <class F>
bool waitLocked(pa_threaded_mainloop* loop, std::chrono::milliseconds deadline, F done) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        pa_threaded_mainloop_unlock(loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pa_threaded_mainloop_lock(loop);
    }
    return true;
}

// With the loop lock held: waits until the context is ready or has failed; true when ready.
inline bool waitContextReady(pa_threaded_mainloop* loop, std::chrono::milliseconds deadline, pa_context* context) {
    return waitLocked(loop, deadline, [&] {
        const auto s = pa_context_get_state(context);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    }) && pa_context_get_state(context) == PA_CONTEXT_READY;
}

// With the loop lock held: waits until the stream is ready or has failed; true when ready.
inline bool waitStreamReady(pa_threaded_mainloop* loop, std::chrono::milliseconds deadline, pa_stream* stream) {
    return waitLocked(loop, deadline, [&] {
        const auto s = pa_stream_get_state(stream);
        return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    }) && pa_stream_get_state(stream) == PA_STREAM_READY;
}

// With the loop lock held: detaches every callback of `stream`, disconnects and releases it.
inline void releaseStream(pa_stream*& stream) {
    if (!stream) return;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

// Starts an operation and waits for its callback to set `finished`.
template <class Start>
bool runOperation(pa_threaded_mainloop* loop, std::chrono::milliseconds deadline, Start start, bool& finished) {
    pa_operation* op = start();
    if (!op) return false;
    const bool ok = waitLocked(loop, deadline, [&] { return finished || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok && finished;
}

// With the loop lock held, for a record stream made with PA_STREAM_INTERPOLATE_TIMING and
// PA_STREAM_AUTO_TIMING_UPDATE: when the next byte to be read was captured, in steady_clock
// nanoseconds (now less the stream's latency). Until the first timing update arrives the
// latency is taken as what the stream holds unread (the source's own part unknown).
inline std::optional<std::uint64_t> captureHostTime(pa_stream* stream) {
    if (!stream) return std::nullopt;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) < 0) {
        const std::size_t unread = pa_stream_readable_size(stream);
        const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
        if (unread == std::size_t(-1) || !spec) return std::nullopt;
        latency = pa_bytes_to_usec(unread, spec);
        negative = 0;
    }
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch()).count();
    // An interpolated latency can come out negative; nothing was captured in the future.
    const auto age = negative ? 0 : std::int64_t(latency) * 1000;
    if (now - age < 0) return std::nullopt;
    return std::uint64_t(now - age);
}

// Creates the loop and starts its thread; stop with stopMainloop().
inline pa_threaded_mainloop* startMainloop() {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (loop) pa_threaded_mainloop_start(loop);
    return loop;
}

inline void stopMainloop(pa_threaded_mainloop* loop) {
    if (!loop) return;
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
}

} // namespace Platform::Linux
