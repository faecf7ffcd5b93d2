/*
 * Keeps one PulseAudio connection, on its own loop thread, and records the monitor of the default
 * sink as float samples. The public calls take the loop lock and work on State; libpulse's
 * callbacks run on the loop thread with that lock held, so both sides share State without further
 * locking. A tap notes the sink, an IO proc supplies the block, and starting the device opens the
 * stream; each fragment read is then copied and posted to the IO queue. When the default sink
 * changes or the stream fails, the callbacks reopen the recording and tell the default-output
 * listeners.
 */
#include "Platform/Linux/PulseSystemAudioHAL.h"

#include <pulse/pulseaudio.h>

#include "Platform/Linux/PulseMainloop.h"

#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace Platform::Linux {

struct PulseSystemAudioHAL::State {
    std::string server;
    // Handed to each blocking wait on its own, so a call that makes several round trips can take
    // longer than this in total.
    std::chrono::milliseconds deadline;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::string sinkName;  // the sink whose monitor is recorded
    // Set by createProcessTap and kept when the recording follows another sink: the server
    // converts, so the IO block goes on seeing the same rate and channel count.
    pa_sample_spec spec{};

    // The queue is borrowed, not owned: it has to outlive the registration.
    struct Listener {
        bool format;
        Executor* queue;
        std::function<void()> block;
    };
    std::map<ListenerToken, Listener> listeners;  // under the loop lock
    // Starts at 1, so token 0 is not handed out.
    ListenerToken nextToken = 1;
    Executor* ioQueue = nullptr;
    IOBlock io;
    bool recording = false;  // under the loop lock: read callbacks post only while set
    bool sinkGone = false;   // the recorded sink went and no default sink is left

    template <class F>
    bool waitLocked(F done) {
        return Platform::Linux::waitLocked(loop, deadline, done);
    }

    std::int32_t error() const { return context ? pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED; }

    // Returns at once while the context is ready. A context that failed or never became ready
    // cannot be connected again in libpulse, so it is released and a new one made. Needs the loop
    // lock, and must not run on the loop's own thread, because it waits for that thread's
    // progress.
    bool connect() {
        if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Hushwright system audio");
        if (!context) return false;
        pa_context_set_subscribe_callback(context, &State::onEvent, this);
        // A null server lets libpulse choose its configured default; NOAUTOSPAWN keeps it from
        // starting a daemon when none is running.
        if (pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        if (!waitContextReady(loop, deadline, context)) return false;
        // Server events are enough here: a change of the default sink is one of them. Unref gives
        // up only our reference, and the request still goes through.
        if (auto* op = pa_context_subscribe(context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER), nullptr, nullptr))
            pa_operation_unref(op);
        return true;
    }

    // `start` issues the request and returns its pa_operation; `finished` is the flag that the
    // request's callback raises.
    template <class Start>
    bool run(Start start, bool& finished) {
        return runOperation(loop, deadline, start, finished);
    }

    // The default sink's name and format; false when the server does not answer.
    bool defaultSink(std::string& name, pa_sample_spec& sinkSpec) {
        struct Q {
            bool finished = false;
            std::string name;
        } server;
        // Two round trips: the server gives the default sink's name, then that name is looked up
        // for its format. The outputs are written only after both succeed, so a failure leaves the
        // caller's values alone.
        if (!run([&] {
                return pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* q = static_cast<Q*>(data);
                        if (info && info->default_sink_name) q->name = info->default_sink_name;
                        q->finished = true;
                    },
                    &server);
            }, server.finished) || server.name.empty())
            return false;
        struct S {
            bool finished = false, found = false;
            pa_sample_spec spec{};
        } sink;
        if (!run([&] {
                return pa_context_get_sink_info_by_name(
                    context, server.name.c_str(),
                    [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                        auto* q = static_cast<S*>(data);
                        // The callback comes once with the sink and once more with eol set. An
                        // unknown name brings only an eol (negative on error), so `found` stays
                        // false and the lookup fails.
                        if (eol) {
                            q->finished = true;
                        } else if (info) {
                            q->found = true;
                            q->spec = info->sample_spec;
                        }
                    },
                    &sink);
            }, sink.finished) || !sink.found)
            return false;
        name = server.name;
        sinkSpec = sink.spec;
        return true;
    }

    // Runs under the loop lock and only queues the blocks. Each listener stays registered and can
    // be called again.
    void post(bool format) {
        for (auto& [token, l] : listeners) {
            if (l.format == format) l.queue->post(l.block);
        }
    }

    // A server change may be a new default sink: then the recording follows it.
    static void onEvent(pa_context* c, pa_subscription_event_type_t, std::uint32_t, void* data) {
        auto* self = static_cast<State*>(data);
        if (auto* op = pa_context_get_server_info(c, &State::onServerInfo, self)) pa_operation_unref(op);
    }

    // Follows the default sink: a new one, or none at all (its sink unplugged with no
    // other left), is a device change the listeners hear of.
    static void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
        auto* self = static_cast<State*>(data);
        // An empty sinkName means there is no tap, so there is nothing to follow.
        if (!info || self->sinkName.empty()) return;
        const std::string now = info->default_sink_name ? info->default_sink_name : "";
        // Recording with no stream is the state onStreamState leaves behind. It forces a reopen
        // even if the default sink's name has not changed.
        const bool streamLost = self->recording && !self->stream;
        if (now == self->sinkName && !streamLost) return;
        // Example: recording "a", which is unplugged with no other sink left. The first answer
        // sets sinkGone and tells the listeners; a second empty answer stops here. When "b"
        // becomes the default, the name differs, so the stream is opened on "b" and sinkGone is
        // cleared.
        if (now.empty() && streamLost && self->sinkGone) return;  // told already
        // The old name is kept when no sink is left: an empty one would make later answers return
        // at the top, and the recording would not resume.
        self->sinkName = now.empty() ? self->sinkName : now;
        self->sinkGone = now.empty();
        if (self->recording) {
            self->closeStream();
            if (!now.empty()) self->openStream(false);  // on the loop's own thread: no waiting here
        }
        self->post(false);
    }

    // The monitor is pinned to its sink: when the sink goes, the stream fails rather than
    // being moved onto some other source (a microphone), and the default sink is asked again.
    static void onStreamState(pa_stream* s, void* data) {
        auto* self = static_cast<State*>(data);
        const auto state = pa_stream_get_state(s);
        if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
        // Ignores a stream that has already been replaced and one that ends because recording was
        // stopped.
        if (s != self->stream || !self->recording) return;
        self->closeStream();
        // The answer arrives in onServerInfo, which finds the recording without its stream and
        // opens a new one or reports the loss.
        if (auto* op = pa_context_get_server_info(self->context, &State::onServerInfo, self)) pa_operation_unref(op);
    }

    // Drains all fragments that are ready. Size 0 means the buffer is empty; a null pointer with a
    // size is a hole, which still has to be dropped.
    static void onRead(pa_stream* s, std::size_t, void* data) {
        auto* self = static_cast<State*>(data);
        for (;;) {
            const void* bytes = nullptr;
            std::size_t size = 0;
            if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) return;
            if (self->recording && self->io && self->ioQueue) {
                // The peeked memory is valid only until the drop below, while the block runs later
                // on another queue, so the samples are copied. At 48 kHz stereo, 10 ms is 480
                // frames, or 3840 bytes and 960 floats.
                auto copy = std::make_shared<std::vector<float>>(size / 4, 0.0f);
                if (bytes) std::memcpy(copy->data(), bytes, copy->size() * 4);  // a hole is silence
                const std::uint32_t channels = self->spec.channels;
                HALTimeStamp time;
                if (const auto at = captureHostTime(s)) time = {*at, HALTimeStamp::hostTimeValid};
                // The job holds its own copy of the block and a share of the samples, so
                // destroyIOProc can clear `io` meanwhile. The sample pointer given to the block is
                // good only while the job lives.
                self->ioQueue->post([block = self->io, copy, channels, time] {
                    block({HALAudioBuffer{channels, copy->data(), std::uint32_t(copy->size() * 4)}}, time);
                });
            }
            // Done even when nothing was posted: without it the next peek would return the same
            // fragment and the loop would not end.
            pa_stream_drop(s);
        }
    }

    // With waitReady false it returns once the connect request is issued, and a later failure
    // reaches onStreamState. A false result can leave an unconnected stream in `stream` for the
    // caller to close.
    bool openStream(bool waitReady = true) {
        pa_sample_spec floatSpec = spec;
        // Only the sample format differs from the sink's; the server converts to native-endian
        // float.
        floatSpec.format = PA_SAMPLE_FLOAT32NE;
        stream = pa_stream_new(context, "System audio", &floatSpec, nullptr);
        if (!stream) return false;
        pa_stream_set_read_callback(stream, &State::onRead, this);
        pa_stream_set_state_callback(stream, &State::onStreamState, this);
        pa_buffer_attr attr;
        // All bits set is (uint32_t)-1 in each field, which leaves the choice to the server; only
        // the fragment size is then fixed.
        std::memset(&attr, 0xFF, sizeof attr);
        attr.fragsize = std::uint32_t(pa_usec_to_bytes(10'000, &floatSpec));  // 10 ms IO cycles
        // PulseAudio names a sink's monitor source after the sink, with this suffix.
        const std::string monitor = sinkName + ".monitor";
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_INTERPOLATE_TIMING |
                                             PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_record(stream, monitor.c_str(), &attr, flags) < 0) return false;
        if (!waitReady) return true;
        return waitStreamReady(loop, deadline, stream);
    }

    void closeStream() { releaseStream(stream); }
};

using Locked = PulseLock;

// Starts the loop thread only. The connection is made by the first call that needs the server.
PulseSystemAudioHAL::PulseSystemAudioHAL(std::string server, std::chrono::milliseconds deadline)
    : state_(std::make_unique<State>()) {
    state_->server = std::move(server);
    state_->deadline = deadline;
    state_->loop = startMainloop();
}

PulseSystemAudioHAL::~PulseSystemAudioHAL() {
    if (!state_->loop) return;
    {
        // The lock is held only for this block: the loop thread needs it to finish, so stopping
        // the loop with it held would deadlock. The stream goes before the context it belongs to.
        Locked lock(state_->loop);
        state_->recording = false;
        state_->closeStream();
        if (state_->context) {
            pa_context_disconnect(state_->context);
            pa_context_unref(state_->context);
            state_->context = nullptr;
        }
    }
    stopMainloop(state_->loop);
}

// A pid without a sink input is not an error: the status is 0 and the object is 0.
std::int32_t PulseSystemAudioHAL::translatePid(std::int32_t pid, std::uint32_t& processObject) {
    processObject = 0;
    if (!state_->loop) return PA_ERR_INTERNAL;
    Locked lock(state_->loop);
    if (!state_->connect()) return state_->error();
    struct Q {
        bool finished = false;
        std::string pid;
        std::uint32_t index = PA_INVALID_INDEX;
    } q;
    q.pid = std::to_string(pid);
    const bool ok = state_->run([&] {
        return pa_context_get_sink_input_info_list(
            state_->context,
            [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
                auto* query = static_cast<Q*>(data);
                if (eol) {
                    query->finished = true;
                    return;
                }
                const char* owner = info ? pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
                // The property is text, so the pid is compared as text. The first match wins when
                // a process has several sink inputs.
                if (owner && query->pid == owner && query->index == PA_INVALID_INDEX) query->index = info->index;
            },
            &q);
    }, q.finished);
    if (!ok) return PA_ERR_TIMEOUT;
    // Sink input indexes start at 0, so they are shifted by one: index 0 becomes object 1, index
    // 41 becomes 42.
    if (q.index != PA_INVALID_INDEX) processObject = q.index + 1;  // 0 means none
    return 0;
}

// Creates nothing on the server: it notes the default sink and its format for startDevice. There
// is one tap, so its id is fixed at 1.
std::int32_t PulseSystemAudioHAL::createProcessTap(const ProcessTapDescription&, std::uint32_t& tapID) {
    tapID = 0;
    if (!state_->loop) return PA_ERR_INTERNAL;
    Locked lock(state_->loop);
    if (!state_->connect()) return state_->error();
    std::string name;
    pa_sample_spec spec{};
    if (!state_->defaultSink(name, spec)) return PA_ERR_NOENTITY;
    state_->sinkName = name;
    state_->sinkGone = false;
    state_->spec = spec;
    tapID = 1;
    return 0;
}

std::int32_t PulseSystemAudioHAL::destroyProcessTap(std::uint32_t) {
    Locked lock(state_->loop);
    // Without a name startDevice refuses to start and onServerInfo ignores server changes.
    state_->sinkName.clear();
    return 0;
}

// Asks the server for the present default sink instead of using the stored spec.
std::int32_t PulseSystemAudioHAL::readTapSampleRate(std::uint32_t, double& sampleRate) {
    Locked lock(state_->loop);
    if (!state_->connect()) return state_->error();
    std::string name;
    pa_sample_spec spec{};
    if (!state_->defaultSink(name, spec)) return PA_ERR_NOENTITY;
    sampleRate = spec.rate;
    return 0;
}

// A monitor is recorded directly, with no device to build, so a fixed id is enough.
std::int32_t PulseSystemAudioHAL::createAggregateDevice(const nlohmann::json&, std::uint32_t& deviceID) {
    deviceID = 1;
    return 0;
}

std::int32_t PulseSystemAudioHAL::destroyAggregateDevice(std::uint32_t) { return 0; }

std::int32_t PulseSystemAudioHAL::addTapFormatListener(std::uint32_t, Executor& queue, std::function<void()> listener,
                                                       ListenerToken& token) {
    Locked lock(state_->loop);
    token = state_->nextToken++;
    state_->listeners[token] = {true, &queue, std::move(listener)};
    return 0;
}

// onServerInfo posts this block, which takes a connection and a tap: changes before
// createProcessTap go unreported.
std::int32_t PulseSystemAudioHAL::addDefaultOutputListener(Executor& queue, std::function<void()> listener,
                                                           ListenerToken& token) {
    Locked lock(state_->loop);
    token = state_->nextToken++;
    state_->listeners[token] = {false, &queue, std::move(listener)};
    return 0;
}

// Stops later posts only; a block already on its queue is not called back.
std::int32_t PulseSystemAudioHAL::removeListener(ListenerToken token) {
    Locked lock(state_->loop);
    state_->listeners.erase(token);
    return 0;
}

// There is one IO proc, and a second call replaces the first. The queue is borrowed and has to
// outlive its use here.
std::int32_t PulseSystemAudioHAL::createIOProc(std::uint32_t, Executor& queue, IOBlock block,
                                               std::optional<std::uint64_t>& procID) {
    Locked lock(state_->loop);
    state_->ioQueue = &queue;
    state_->io = std::move(block);
    procID = 1;
    return 0;
}

// Under the lock onRead sees the block and queue both set or both cleared. Jobs already posted
// still run.
std::int32_t PulseSystemAudioHAL::destroyIOProc(std::uint32_t, std::uint64_t) {
    Locked lock(state_->loop);
    state_->io = nullptr;
    state_->ioQueue = nullptr;
    return 0;
}

std::int32_t PulseSystemAudioHAL::startDevice(std::uint32_t, std::uint64_t) {
    Locked lock(state_->loop);
    if (!state_->connect()) return state_->error();
    if (state_->sinkName.empty()) return PA_ERR_NOENTITY;
    // Set before the stream opens, because fragments can arrive during the wait for it and onRead
    // posts only while this is true.
    state_->recording = true;
    if (!state_->openStream()) {
        state_->recording = false;
        // Read before the close, so that the close cannot replace the error. A status of 0 means
        // that no error was recorded, and the start is reported as timed out.
        const auto status = state_->error();
        state_->closeStream();
        return status ? status : PA_ERR_TIMEOUT;
    }
    return 0;
}

std::int32_t PulseSystemAudioHAL::stopDevice(std::uint32_t, std::uint64_t) {
    Locked lock(state_->loop);
    // Cleared first, so that the stream's end is not taken for a lost sink and reopened.
    state_->recording = false;
    state_->closeStream();
    return 0;
}

} // namespace Platform::Linux
