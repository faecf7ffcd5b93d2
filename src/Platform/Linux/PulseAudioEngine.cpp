/*
 * Records the default PulseAudio source through one record stream and hands the sound to a tap in
 * buffers of fixed size. The server's read callback leads to readStream(), which cuts what arrived
 * into `pending`; deliverPending() passes each filled buffer on. Calls that touch the connection
 * or the stream hold the loop lock and so share State with the callbacks, which run on the loop's
 * thread. installTap() comes before start(), which takes its format from the tap, and drain()
 * before stop() if the tail is wanted. A recording ends through stop() or, when server or
 * microphone is lost, through endedByItself().
 */
#include "Platform/Linux/PulseAudioEngine.h"

#include <pulse/pulseaudio.h>

#include "Platform/Linux/PulseMainloop.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Platform::Linux {

namespace {

// Empty for a spec without rate or channels, such as the zeroed one of a failed SourceQuery. Only
// native-endian 16- and 32-bit integers keep their type; a 24-bit or byte-swapped source is given
// as float32, and specOf() then asks the server for exactly that.
std::optional<AudioFormat> formatOf(const pa_sample_spec& spec) {
    if (spec.rate == 0 || spec.channels == 0) return std::nullopt;
    AudioFormat format;
    format.sampleRate = spec.rate;
    format.channels = spec.channels;
    format.interleaved = true;
    switch (spec.format) {
    case PA_SAMPLE_S16NE: format.sampleFormat = SampleFormat::int16; break;
    case PA_SAMPLE_S32NE: format.sampleFormat = SampleFormat::int32; break;
    default: format.sampleFormat = SampleFormat::float32; break;  // the server converts
    }
    return format;
}

// The way back from formatOf(), for the stream to be opened. The channel count is narrowed to 8
// bits, so it must not exceed 255.
pa_sample_spec specOf(const AudioFormat& format) {
    pa_sample_spec spec;
    spec.rate = std::uint32_t(format.sampleRate);
    spec.channels = std::uint8_t(format.channels);
    spec.format = format.sampleFormat == SampleFormat::int16   ? PA_SAMPLE_S16NE
                  : format.sampleFormat == SampleFormat::int32 ? PA_SAMPLE_S32NE
                                                               : PA_SAMPLE_FLOAT32NE;
    return spec;
}

} // namespace

// The loop lock guards the connection, stream and tap fields. The exceptions are `received`, which
// is atomic, and the two handlers, which have a mutex of their own.
struct PulseAudioEngine::State {
    std::string server;
    std::chrono::milliseconds deadline{PulseAudioEngine::defaultDeadline};
    std::atomic<std::uint64_t> received{0};
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    bool running = false;  // under the loop lock

    // Tap, under the loop lock.
    TapBlock tap;
    AudioFormat tapFormat;
    std::uint32_t bufferFrames = 0;
    // Sized by installTap() to exactly one buffer; only the first pendingBytes bytes are valid.
    std::vector<unsigned char> pending;  // one tap buffer being filled
    std::size_t pendingBytes = 0;
    std::optional<std::uint64_t> pendingTime;  // capture time of its first frame

    // The source the stream was last moved to is being checked: nothing is read
    // until it is known to be a microphone (under the loop lock).
    bool verifying = false;
    // Number of the latest move, raised by closeStream() too. An answer about a source counts only
    // if it carries the current number.
    std::uint64_t moves = 0;

    std::mutex handlerMutex;
    std::function<void()> configurationChanged;
    std::function<void()> stoppedByItself;

    // The handler is copied out and called with handlerMutex released, so it may call
    // setStoppedHandler() itself without deadlock. The loop lock is still held while it runs, so
    // it must not call methods that take a PulseLock.
    void notifyChange() {
        std::function<void()> handler;
        {
            std::lock_guard guard(handlerMutex);
            handler = configurationChanged;
        }
        if (handler) handler();
    }

    // The recording ended without stop(): the server, or the microphone, went away.
    // Loop lock held.
    void endedByItself() {
        // Cleared first: when the server goes away both the stream and the context can report it,
        // and the second report then finds nothing running. A failed stream object stays until the
        // next start(), stop() or the destructor releases it.
        running = false;
        std::function<void()> handler;
        {
            std::lock_guard guard(handlerMutex);
            handler = stoppedByItself;
        }
        if (handler) handler();
        notifyChange();
    }

    // Waits, with the loop lock held, until `done` holds or the deadline passes.
    template <class F>
    bool waitLocked(F done) {
        // The lock is given up for 2 ms between checks so that the loop's thread can run
        // callbacks. Whatever State held before a wait may therefore have changed after it.
        return Platform::Linux::waitLocked(loop, deadline, done);
    }

    bool contextReady() { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

    // With the loop lock held.
    bool connect() {
        if (contextReady()) return true;
        // If the pending connection fails or times out, a new one is tried below with a deadline
        // of its own, so connect() can take twice the deadline: 6 s with 3000 ms.
        if (context && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && waitContextReady(loop, deadline, context))
            return true;  // a connection that watch() began
        return beginConnecting() && waitContextReady(loop, deadline, context);
    }

    // Starts a new connection without waiting for it; the server's events are subscribed
    // to once it is ready. Loop lock held.
    bool beginConnecting() {
        if (context) {
            // Detached before the disconnect, which itself changes the context's state:
            // onContextState() would otherwise take it for a lost server and end a running
            // recording.
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Hushwright");
        if (!context) return false;
        pa_context_set_state_callback(context, &State::onContextState, this);
        pa_context_set_subscribe_callback(context, &State::onServerEvent, this);
        // With NOAUTOSPAWN no server is started when none is running; the attempt fails instead. A
        // context that failed to connect stays in `context` and is replaced by the next call.
        return pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                                  nullptr) >= 0;
    }

    // Someone listens for changes: keep a connection, so that a microphone plugged in or
    // unplugged between recordings is told too. Loop lock held.
    void watch() {
        // A context still connecting counts as good as well, so calling this again does not
        // restart it.
        if (context && PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return;
        beginConnecting();
    }

    // The callbacks write into locals of the calling method. On a timeout the operation is
    // cancelled before this returns, so a late answer cannot reach a stack frame that is gone.
    template <class Start>
    bool runOperation(Start start, bool& finished) {
        return Platform::Linux::runOperation(loop, deadline, start, finished);
    }

    // The defaults describe a failed lookup: `found` stays false and microphone() says no. Callers
    // can thus ignore the result of runOperation() and look only at the query.
    struct SourceQuery {
        bool finished = false;
        bool found = false;
        bool monitor = false;  // the monitor of a sink: what is played, never a microphone
        pa_sample_spec spec{};
        std::uint32_t index = PA_INVALID_INDEX;
        std::string name, description;

        bool microphone() const { return found && !monitor; }
    };

    // Needs a ready context, so connect() comes first. A failed request answers with a null info;
    // `finished` is set all the same, which ends the wait at once with an empty name.
    std::optional<std::string> defaultSourceName() {
        struct Q {
            bool finished = false;
            std::string name;
        } q;
        bool ok = runOperation(
            [&] {
                return pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* query = static_cast<Q*>(data);
                        if (info && info->default_source_name) query->name = info->default_source_name;
                        query->finished = true;
                    },
                    &q);
            },
            q.finished);
        if (!ok || q.name.empty()) return std::nullopt;
        return q.name;
    }

    // Called with eol 0 for the source found and then once with eol nonzero, negative on an error.
    // An unknown source brings only the last call, and `found` stays false.
    static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* q = static_cast<SourceQuery*>(data);
        if (eol) {
            q->finished = true;
            return;
        }
        if (!info) return;
        q->found = true;
        q->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        q->spec = info->sample_spec;
        q->index = info->index;
        // Copied, because the info and its strings belong to PulseAudio and last only for this
        // callback.
        q->name = info->name ? info->name : "";
        q->description = info->description ? info->description : "";
    }

    // Takes two round trips, the default's name and then the source of that name. A failure at
    // either step returns a query with `found` false.
    SourceQuery defaultSource() {
        SourceQuery q;
        if (!connect()) return q;
        auto name = defaultSourceName();
        if (!name) return q;
        runOperation([&] { return pa_context_get_source_info_by_name(context, name->c_str(), onSourceInfo, &q); },
                     q.finished);
        return q;
    }

    static void onContextState(pa_context* c, void* data) {
        auto* self = static_cast<State*>(data);
        const auto state = pa_context_get_state(c);
        if (state == PA_CONTEXT_READY) {
            // A subscription belongs to its context, so each new connection has to ask again.
            // Releasing the operation does not cancel the request.
            if (auto* op = pa_context_subscribe(
                    c, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE), nullptr,
                    nullptr))
                pa_operation_unref(op);
        }
        if (!PA_CONTEXT_IS_GOOD(state) && self->running) self->endedByItself();
    }

    // The default source changed, or a source came or went; a source's volume or its
    // running state is no change of configuration.
    static void onServerEvent(pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* data) {
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // A new default source arrives as a change of the server, not of a source, and so passes
        // this filter, as do sources added or removed.
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && type == PA_SUBSCRIPTION_EVENT_CHANGE) return;
        static_cast<State*>(data)->notifyChange();
    }

    static void onStreamState(pa_stream* s, void* data) {
        auto* self = static_cast<State*>(data);
        auto state = pa_stream_get_state(s);
        // `running` is set at the very end of start(), so a stream that fails while starting is
        // reported by the exception from start() and not by the handlers.
        if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->running) self->endedByItself();
    }

    // The server moves a recording whose source went away to the default source, which
    // may be a sink's monitor: then the microphone is gone, and what plays must not be
    // heard as speech. Reading waits until the new source is known.
    static void onStreamMoved(pa_stream* s, void* data) {
        auto* self = static_cast<State*>(data);
        // What arrives from now on stays unread in the stream until movedTo() clears this.
        self->verifying = true;
        const std::uint64_t move = ++self->moves;
        struct Check {
            State* self;
            std::uint64_t move;
            SourceQuery source;
        };
        // On the heap, because the answer comes after this function has returned. Waiting with
        // runOperation() is not possible here: this is the loop's own thread, which must be free
        // to receive the answer.
        auto* check = new Check{self, move, {}};
        pa_operation* op = pa_context_get_source_info_by_index(
            self->context, pa_stream_get_device_index(s),
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* c = static_cast<Check*>(userdata);
                if (!eol) {
                    onSourceInfo(nullptr, info, eol, &c->source);
                    return;
                }
                // The closing call is the last for this query, so it takes over the Check and
                // deletes it; the earlier call only fills it in.
                std::unique_ptr<Check> owned(c);
                c->self->movedTo(c->move, c->source);
            },
            check);
        if (op) {
            pa_operation_unref(op);
        } else {
            // Without an operation the callback never runs, so the Check is freed here. The empty
            // query counts as no microphone and ends the recording.
            delete check;
            self->movedTo(move, {});
        }
    }

    void movedTo(std::uint64_t move, const SourceQuery& source) {
        // If move 5 follows before the answer to move 4 is in, that answer finds `moves` at 5 and
        // is ignored; reading stays blocked until the answer to 5 arrives.
        if (move != moves || !stream) return;  // an older move, or stopped meanwhile
        verifying = false;
        if (!source.microphone()) {
            // Closed before anyone is told, which discards both the unread sound of the new source
            // and the part-filled tap buffer.
            closeStream();
            if (running) endedByItself();
            return;
        }
        notifyChange();
        // Fetches what piled up during the check instead of waiting for the next read callback.
        readStream();
    }

    // Hands over a full buffer or, with partialToo, whatever is there: 1000 bytes of 4-byte frames
    // go out as 250 frames. The buffer points into `pending`, which the next bytes overwrite, so a
    // tap must copy what it wants to keep.
    void deliverPending(bool partialToo) {
        std::size_t full = std::size_t(bufferFrames) * tapFormat.bytesPerFrame();
        if (!tap || pendingBytes == 0 || (!partialToo && pendingBytes < full)) return;
        AudioBuffer buffer;
        buffer.format = tapFormat;
        buffer.data = pending.data();
        buffer.frameLength = std::uint32_t(pendingBytes / tapFormat.bytesPerFrame());
        buffer.hostTime = pendingTime;
        pendingBytes = 0;
        tap(buffer);
    }

    // Moves what the stream holds into tap buffers. Loop lock held.
    void readStream() {
        if (!stream || verifying) return;
        const std::size_t full = std::size_t(bufferFrames) * tapFormat.bytesPerFrame();
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes means the stream is empty, and then nothing may be dropped. A null
            // pointer with a nonzero size is a hole in the recording, which is filled with silence
            // below and dropped like other data.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            const auto* in = static_cast<const unsigned char*>(data);
            // The first byte peeked is the oldest unread: the stream's latency is its age.
            const auto peekedAt = captureHostTime(stream);
            // At 48000 Hz with 2-byte frames this is 1e9 / 96000, about 10417 ns, so a tap buffer
            // that begins 960 bytes into the peeked data was captured 10 ms after its first byte.
            const double nanosecondsPerByte = 1e9 / (tapFormat.sampleRate * double(tapFormat.bytesPerFrame()));
            received.fetch_add(bytes / tapFormat.bytesPerFrame(), std::memory_order_relaxed);
            if (!tap) {
                // Nobody listens (the tap went before the stream): drop what came in, or
                // the buffer below never empties and this loop spins with the lock held.
                pa_stream_drop(stream);
                continue;
            }
            std::size_t offset = 0;
            while (offset < bytes) {
                // With full = 2048, 1500 bytes pending and 1000 peeked, 548 bytes complete one
                // buffer and the other 452 begin the next, stamped for offset 548. Delivery
                // empties `pending`, so n is never 0 here; start() refuses a bufferFrames of 0 for
                // the same reason.
                std::size_t n = std::min(full - pendingBytes, bytes - offset);
                if (pendingBytes == 0) {
                    pendingTime = peekedAt ? std::optional(*peekedAt + std::uint64_t(double(offset) * nanosecondsPerByte))
                                           : std::nullopt;
                }
                if (in) std::memcpy(pending.data() + pendingBytes, in + offset, n);
                else std::memset(pending.data() + pendingBytes, 0, n);  // a hole is silence
                pendingBytes += n;
                offset += n;
                if (pendingBytes == full) deliverPending(false);
            }
            // Only now, since the drop ends the life of the memory that `in` points to.
            pa_stream_drop(stream);
        }
    }

    static void onRead(pa_stream*, std::size_t, void* data) { static_cast<State*>(data)->readStream(); }

    // Does not touch `running`, which is left to the callers. The callbacks are detached before
    // the disconnect, so closing is not reported as a failure, and raising `moves` voids a source
    // check still under way. A part-filled buffer is lost.
    void closeStream() {
        releaseStream(stream);
        pendingBytes = 0;
        verifying = false;
        ++moves;
    }
};

using Locked = PulseLock;

PulseAudioEngine::PulseAudioEngine(std::string server, std::chrono::milliseconds deadline)
    : state_(std::make_unique<State>()) {
    state_->server = std::move(server);
    state_->deadline = deadline;
    // Only the loop starts here; the server is first contacted by a later call. If the loop cannot
    // be created, queries return empty results and start() throws.
    state_->loop = startMainloop();
}

PulseAudioEngine::~PulseAudioEngine() {
    if (!state_->loop) return;
    {
        Locked lock(state_->loop);
        state_->closeStream();
        state_->tap = nullptr;
        if (state_->context) {
            pa_context_set_state_callback(state_->context, nullptr, nullptr);
            pa_context_set_subscribe_callback(state_->context, nullptr, nullptr);
            pa_context_disconnect(state_->context);
            pa_context_unref(state_->context);
            state_->context = nullptr;
        }
    }
    // Outside the lock's scope, because stopping waits for the loop's thread to finish and that
    // thread needs the lock. For the same reason the engine must not be destroyed from one of its
    // handlers.
    stopMainloop(state_->loop);
}

// May connect and wait for the server. An empty format stands for no loop, no server or no
// microphone alike.
AudioFormat PulseAudioEngine::inputFormat() {
    if (!state_->loop) return {};
    Locked lock(state_->loop);
    auto source = state_->defaultSource();
    if (!source.microphone()) return {};
    return formatOf(source.spec).value_or(AudioFormat{});
}

// The format is not checked until start(), which also fixes the stream to it. A tap with another
// format must therefore be installed before start(), or readStream() would cut the bytes by the
// wrong frame size.
void PulseAudioEngine::installTap(std::uint32_t bufferFrames, const AudioFormat& format, TapBlock block) {
    if (!state_->loop) return;
    Locked lock(state_->loop);
    state_->tap = std::move(block);
    state_->tapFormat = format;
    state_->bufferFrames = bufferFrames;
    state_->pending.assign(std::size_t(bufferFrames) * format.bytesPerFrame(), 0);
    state_->pendingBytes = 0;
}

// The tap is called under the loop lock, so once this returns no call is in progress and none
// follows. A running stream goes on; its frames are counted and dropped.
void PulseAudioEngine::removeTap() {
    if (!state_->loop) return;
    Locked lock(state_->loop);
    state_->tap = nullptr;
    state_->pendingBytes = 0;
}

// Connects ahead of time so that start() need not wait for it. A failure is ignored here and shows
// up in start().
void PulseAudioEngine::prepare() {
    if (!state_->loop) return;
    Locked lock(state_->loop);
    state_->connect();
}

void PulseAudioEngine::start() {
    if (!state_->loop) throw AudioEngineError("PulseAudio main loop unavailable");
    Locked lock(state_->loop);
    auto& s = *state_;
    if (s.running) return;
    if (!s.connect()) throw AudioEngineError("PulseAudio server not reachable");
    if (!s.tapFormat.usable() || s.bufferFrames == 0) throw AudioEngineError("no tap installed");
    // Pinned to the microphone that is the default now, never to a monitor.
    const auto source = s.defaultSource();
    if (!source.microphone()) throw AudioEngineError("no microphone: the default source is missing or a monitor");
    // A recording that ended by itself may have left its stream behind.
    s.closeStream();
    s.received = 0;
    pa_sample_spec spec = specOf(s.tapFormat);
    s.stream = pa_stream_new(s.context, "Dictation", &spec, nullptr);
    if (!s.stream) throw AudioEngineError("PulseAudio refused the record stream");
    pa_stream_set_state_callback(s.stream, &State::onStreamState, &s);
    pa_stream_set_read_callback(s.stream, &State::onRead, &s);
    pa_stream_set_moved_callback(s.stream, &State::onStreamMoved, &s);
    pa_buffer_attr attr;
    // All bits set is PulseAudio's mark for letting the server choose, so only fragsize is a
    // request of our own: one tap buffer, 2048 bytes for 1024 frames of 2 bytes.
    std::memset(&attr, 0xFF, sizeof attr);
    attr.fragsize = std::uint32_t(std::size_t(s.bufferFrames) * s.tapFormat.bytesPerFrame());
    // captureHostTime() relies on the two timing flags. The stream is not forbidden to move, which
    // is why onStreamMoved() has to check the new source.
    const auto flags =
        pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(s.stream, source.name.c_str(), &attr, flags) < 0) {
        s.closeStream();
        throw AudioEngineError("PulseAudio refused the record stream");
    }
    if (!waitStreamReady(s.loop, s.deadline, s.stream)) {
        s.closeStream();
        throw AudioEngineError("the PulseAudio record stream did not start");
    }
    // Timing info before the first buffer, so that it too carries its capture time.
    struct Update {
        bool finished = false;
    } update;
    // The result is ignored on purpose: without timing info captureHostTime() estimates the age
    // from the unread bytes.
    s.runOperation(
        [&] {
            return pa_stream_update_timing_info(
                s.stream, [](pa_stream*, int, void* userdata) { static_cast<Update*>(userdata)->finished = true; },
                &update);
        },
        update.finished);
    // Set last, after every step that can throw. The waits above release the lock, so the tap may
    // get its first buffers before start() returns.
    s.running = true;
}

// Calls the tap on the caller's thread with what is left, the short last buffer included, then
// with an end marker that comes even if nothing was pending. During a source check readStream()
// returns at once, so unchecked sound stays out. The stream runs on until stop().
void PulseAudioEngine::drain() {
    if (!state_->loop) return;
    Locked lock(state_->loop);
    auto& s = *state_;
    if (!s.running || !s.tap) return;
    s.readStream();
    s.deliverPending(true);
    AudioBuffer end;
    end.format = s.tapFormat;
    end.endOfStream = true;
    s.tap(end);
}

// Tells no handler. The connection is kept, both for the next start() and for news of sources.
void PulseAudioEngine::stop() {
    if (!state_->loop) return;
    Locked lock(state_->loop);
    state_->running = false;
    state_->closeStream();
}

bool PulseAudioEngine::isRunning() {
    if (!state_->loop) return false;
    Locked lock(state_->loop);
    return state_->running && state_->stream && pa_stream_get_state(state_->stream) == PA_STREAM_READY;
}

std::optional<std::uint32_t> PulseAudioEngine::activeInputID() {
    if (!state_->loop) return std::nullopt;
    Locked lock(state_->loop);
    auto& s = *state_;
    // While recording, the stream itself is asked, since the server may have moved it away from
    // the source it was opened on.
    if (s.running && s.stream && pa_stream_get_state(s.stream) == PA_STREAM_READY) {
        auto index = pa_stream_get_device_index(s.stream);
        if (index != PA_INVALID_INDEX) return index;
    }
    auto source = s.defaultSource();
    if (!source.microphone() || source.index == PA_INVALID_INDEX) return std::nullopt;
    return source.index;
}

std::optional<std::string> PulseAudioEngine::deviceName(std::uint32_t deviceID) {
    if (!state_->loop) return std::nullopt;
    Locked lock(state_->loop);
    auto& s = *state_;
    if (!s.connect()) return std::nullopt;
    State::SourceQuery q;
    s.runOperation([&] { return pa_context_get_source_info_by_index(s.context, deviceID, State::onSourceInfo, &q); },
                   q.finished);
    // A monitor gets no name, even when its index is valid.
    if (!q.microphone() || q.description.empty()) return std::nullopt;
    return q.description;
}

void PulseAudioEngine::setConfigurationChangeHandler(std::function<void()> handler) {
    // Read before the move, after which the state of `handler` is unspecified.
    const bool listening = bool(handler);
    {
        // Released before the loop lock is taken: notifyChange() locks this mutex while holding
        // the loop lock, and the opposite order here could deadlock. Removing the handler does not
        // close the connection.
        std::lock_guard guard(state_->handlerMutex);
        state_->configurationChanged = std::move(handler);
    }
    if (!listening || !state_->loop) return;
    Locked lock(state_->loop);
    state_->watch();
}

// Needs no loop lock and so works from within a handler. A handler already copied for a call may
// still run once after being replaced.
void PulseAudioEngine::setStoppedHandler(std::function<void()> handler) {
    std::lock_guard guard(state_->handlerMutex);
    state_->stoppedByItself = std::move(handler);
}

std::uint64_t PulseAudioEngine::framesReceived() const { return state_->received.load(std::memory_order_relaxed); }

// Each call sets up an engine with its own loop and connection and tears it down again.
// Connecting, the default's name and its details each have their own deadline, so a slow server
// can hold this up for about 9 s at 3000 ms.
bool PulseMicrophoneAuthorization::isAuthorized() {
    PulseAudioEngine probe(server_, deadline_);
    return probe.inputFormat().usable();
}

} // namespace Platform::Linux
