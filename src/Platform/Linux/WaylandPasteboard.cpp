/*
 * Reads and owns the Wayland clipboard through the wlr data-control protocol. The constructor
 * connects, binds a seat and the manager, fetches the current selection and then starts a worker
 * that runs State::loop(), which alternates between compositor events and queued jobs. Event
 * callbacks keep `offers` and `current` up to date for reading other clients' data, and send()
 * serves our own content out of the board's `held_`. State has no lock, so its setup is finished
 * before the worker starts, and the worker is stopped before teardown.
 */
#include "Platform/Linux/WaylandPasteboard.h"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <algorithm>
#include <thread>
#include <unistd.h>

namespace Platform::Linux {

namespace {

// How long one step of a transfer (the owner's first byte, each further chunk) may take.
constexpr int transferStepMilliseconds = 2000;

// Resets the descriptor to -1, so a second call on the same variable does nothing; send() relies
// on this.
void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Writes all of `bytes` to a reader's pipe; false when it went away or stalled.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        // The limit is for each wait and starts afresh after every chunk accepted. A reader that
        // closed its end also wakes the poll, and the write then fails.
        if (::poll(&p, 1, transferStepMilliseconds) <= 0)
            return false;
        const auto n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

struct WaylandPasteboard::State {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    bool lost = false;

    // Offers announced by the compositor, with their types; `current` is the selection.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
    zwlr_data_control_offer_v1* current = nullptr;
    // Our source on the selection; the board's `held` is what it serves.
    zwlr_data_control_source_v1* ours = nullptr;
    HeldClipboard* held = nullptr;

    // False for good once `lost` is set or finished() has cleared `device`, as neither is ever
    // restored.
    bool usable() const { return display && device && !lost; }

    // Every event the compositor has sent so far is handled.
    void sync() {
        // The roundtrip dispatches events, so the callbacks below run inside this call and may
        // change `offers`, `current` and `held` before it returns.
        if (usable() && wl_display_roundtrip(display) < 0)
            lost = true;
    }

    void loop(ConnectionJobs& jobs) {
        // A reader that closes its pipe early must not end the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (;;) {
            bool reading = false;
            if (!lost) {
                // prepare_read refuses while events are still queued, so these are dispatched
                // first. Once it succeeds, it must be matched by one read_events or cancel_read,
                // which `reading` keeps track of.
                while (wl_display_prepare_read(display) != 0)
                    wl_display_dispatch_pending(display);
                reading = true;
                // EAGAIN only means the socket is full; what is left goes out with a later flush,
                // at the latest after the poll below times out at 100 ms.
                if (wl_display_flush(display) < 0 && errno != EAGAIN)
                    lost = true;
            }
            // poll ignores a descriptor of -1 and reports no events for it. After the connection
            // is lost the loop thus goes on running jobs, and a read prepared just before a failed
            // flush is cancelled below.
            pollfd fds[2] = {{lost ? -1 : wl_display_get_fd(display), POLLIN, 0}, {jobs.wakeFd(), POLLIN, 0}};
            ::poll(fds, 2, 100);
            if (reading) {
                if (fds[0].revents & POLLIN) {
                    if (wl_display_read_events(display) < 0)
                        lost = true;
                } else {
                    wl_display_cancel_read(display);
                }
                if (!lost && wl_display_dispatch_pending(display) < 0)
                    lost = true;
            }
            // Comes after the read was finished or cancelled: a roundtrip made from a job while
            // this thread still held a prepared read would wait for itself.
            if (!jobs.runDue())
                return;
        }
    }

    // --- events ---

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t) {
        // Takes the first seat and the first manager announced and ignores later ones. Both stay
        // null when the compositor offers none, which the constructor checks after its first
        // roundtrip.
        auto* s = static_cast<State*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !s->seat)
            s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !s->manager)
            s->manager = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}

    // The types of an offer arrive one by one between dataOffer() and selection(). Past 1024 they
    // are dropped, which bounds the memory another client can make us use.
    static void offerType(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
        auto* s = static_cast<State*>(data);
        auto it = s->offers.find(offer);
        if (it != s->offers.end() && it->second.size() < 1024)
            it->second.emplace_back(type);
    }
    // The listener is attached inside this callback because the type events follow directly. It is
    // static since libwayland keeps the pointer and does not copy the table.
    static void dataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static const zwlr_data_control_offer_v1_listener listener{&State::offerType};
        auto* s = static_cast<State*>(data);
        s->offers[offer] = {};
        zwlr_data_control_offer_v1_add_listener(offer, &listener, s);
    }
    // Makes `offer` current and destroys the rest: with A current and B just announced,
    // selection(B) frees A and keeps B. A null offer means an empty clipboard; it matches no
    // entry, so all are freed.
    static void selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* s = static_cast<State*>(data);
        for (auto it = s->offers.begin(); it != s->offers.end();) {
            if (it->first == offer) {
                ++it;
                continue;
            }
            zwlr_data_control_offer_v1_destroy(it->first);
            it = s->offers.erase(it);
        }
        s->current = offer;
        // Our own selection comes back to us too; someone else's ends ours with `cancelled`.
        if (!s->held->owning)
            ++s->held->count;
    }
    // Clearing the pointer makes usable() false and keeps the destructor from destroying the
    // device twice.
    static void finished(void* data, zwlr_data_control_device_v1* device) {
        auto* s = static_cast<State*>(data);
        zwlr_data_control_device_v1_destroy(device);
        s->device = nullptr;
    }

    // Another client wants our data as `type`, to be written to `fd`, which is ours to close. A
    // request on a source already replaced, or for a type that cannot be served, is answered by
    // closing the pipe with nothing written.
    static void send(void* data, zwlr_data_control_source_v1* source, const char* type, std::int32_t fd) {
        auto* s = static_cast<State*>(data);
        int reader = fd;
        if (source == s->ours && s->held->owning)
            if (const auto served = s->held->serve(type)) {
                const auto& entry = *served->entry;
                if (writeAll(reader, served->bytes)) {
                    ++s->held->reads;
                    // Closed before the provider is told, so that the reader sees the end of the
                    // data without waiting for supplied().
                    closeFd(reader);
                    if (entry.provider)
                        entry.provider->supplied(entry.type);
                }
            }
        closeFd(reader);
        // The SIGPIPE of a reader gone early stays blocked on this thread: take it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec none{0, 0};
        while (sigtimedwait(&pipe, nullptr, &none) > 0) {
        }
    }
    // After putSource() replaces source A with B, the compositor cancels A: it differs from
    // `ours`, so it is only destroyed and B keeps serving. Cancelling B itself means the selection
    // was taken or cleared, so the held entries go and the count moves on.
    static void cancelled(void* data, zwlr_data_control_source_v1* source) {
        auto* s = static_cast<State*>(data);
        zwlr_data_control_source_v1_destroy(source);
        if (source != s->ours)
            return; // one of ours that a newer one of ours replaced
        s->ours = nullptr;
        s->held->owning = false;
        s->held->entries.clear();
        ++s->held->count;
    }

    // Puts a new source of ours on the selection, offering what `held` holds.
    void putSource() {
        // Needs a manager and a device, so callers must have found usable() true. Types are
        // offered before set_selection because the protocol forbids adding them later. The
        // previous source is left for cancelled() to destroy. The requests are only queued here
        // and leave with the next flush.
        static const zwlr_data_control_source_v1_listener listener{&State::send, &State::cancelled};
        auto* source = zwlr_data_control_manager_v1_create_data_source(manager);
        zwlr_data_control_source_v1_add_listener(source, &listener, this);
        for (const auto& type : held->offeredTypes())
            zwlr_data_control_source_v1_offer(source, type.c_str());
        zwlr_data_control_device_v1_set_selection(device, source);
        ours = source;
        held->owning = true;
    }

    // Asks the owner of `current`, which must not be null, to write into a pipe and reads until it
    // closes. Empty content gives an empty result; nullopt stands for a failure or an owner that
    // stalled.
    std::optional<PasteboardBytes> receive(const std::string& type, std::size_t limit) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return std::nullopt;
        zwlr_data_control_offer_v1_receive(current, type.c_str(), ends[1]);
        // libwayland holds its own duplicate for sending. Ours must close, or the read below would
        // never see the end of the data.
        closeFd(ends[1]);
        // Without this flush the request could sit in our buffer while we wait for an answer to
        // it.
        if (wl_display_flush(display) < 0) {
            closeFd(ends[0]);
            return std::nullopt;
        }
        PasteboardBytes bytes;
        char chunk[65536];
        for (;;) {
            pollfd p{ends[0], POLLIN, 0};
            if (::poll(&p, 1, transferStepMilliseconds) <= 0) {
                closeFd(ends[0]);
                return std::nullopt; // the owner does not answer
            }
            const auto n = ::read(ends[0], chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                closeFd(ends[0]);
                return std::nullopt;
            }
            if (n == 0)
                break;
            bytes.append(chunk, static_cast<std::size_t>(n));
            // One byte beyond the limit is kept to mark the excess: with a limit of 10, a result
            // of 11 bytes means too large, while 10 bytes is complete.
            if (bytes.size() > limit) {
                bytes.resize(limit + 1);
                break;
            }
        }
        closeFd(ends[0]);
        return bytes;
    }
};

WaylandPasteboard::WaylandPasteboard(const std::string& display) : state_(std::make_unique<State>()) {
    auto& s = *state_;
    // Set before any event is dispatched, because selection() dereferences it during the second
    // roundtrip.
    s.held = &held_;
    if (display.empty() || !jobs().open())
        return;
    s.display = wl_display_connect(display.c_str());
    if (!s.display)
        return;
    static const wl_registry_listener registryListener{&State::global, &State::globalRemove};
    s.registry = wl_display_get_registry(s.display);
    wl_registry_add_listener(s.registry, &registryListener, &s);
    wl_display_roundtrip(s.display);
    if (s.seat && s.manager) {
        static const zwlr_data_control_device_v1_listener deviceListener{&State::dataOffer, &State::selection,
                                                                         &State::finished};
        s.device = zwlr_data_control_manager_v1_get_data_device(s.manager, s.seat);
        zwlr_data_control_device_v1_add_listener(s.device, &deviceListener, &s);
        // The current selection arrives now.
        if (wl_display_roundtrip(s.display) < 0)
            s.lost = true;
    }
    // Started even without a device, so that jobs are still run; the reference stays valid because
    // State is on the heap and outlives the worker.
    startWorker([&s](ConnectionJobs& jobs) { s.loop(jobs); });
}

WaylandPasteboard::~WaylandPasteboard() {
    // Must come first, since the worker uses the proxies destroyed below. They go before the
    // display they belong to, and the null tests cover a constructor that returned early.
    stopWorker();
    auto& s = *state_;
    for (auto& [offer, types] : s.offers)
        zwlr_data_control_offer_v1_destroy(offer);
    if (s.ours)
        zwlr_data_control_source_v1_destroy(s.ours);
    if (s.device)
        zwlr_data_control_device_v1_destroy(s.device);
    if (s.manager)
        zwlr_data_control_manager_v1_destroy(s.manager);
    if (s.seat)
        wl_seat_destroy(s.seat);
    if (s.registry)
        wl_registry_destroy(s.registry);
    if (s.display) {
        // Disconnecting does not send what is still queued, so the destroy requests are flushed
        // first.
        wl_display_flush(s.display);
        wl_display_disconnect(s.display);
    }
}

// A running worker is not enough, because it also runs when the compositor offers no data control.
bool WaylandPasteboard::connected() const { return workerRunning() && state_->device; }

void WaylandPasteboard::sync() { state_->sync(); }

bool WaylandPasteboard::usable() { return state_->usable(); }

std::optional<std::vector<std::string>> WaylandPasteboard::foreignTypes() {
    auto& s = *state_;
    // No selection is a known answer, an empty list, and not a failure.
    if (!s.current)
        return std::vector<std::string>{};
    return s.offers[s.current];
}

std::optional<PasteboardBytes> WaylandPasteboard::readForeign(const std::string& type, std::size_t limit) {
    auto& s = *state_;
    if (!s.current)
        return std::nullopt;
    // `current` is always a key of `offers` when not null, as selection() keeps just that entry. A
    // type the owner did not list is refused here without asking it.
    const auto& listed = s.offers[s.current];
    if (std::find(listed.begin(), listed.end(), type) == listed.end())
        return std::nullopt;
    return s.receive(type, limit);
}

void WaylandPasteboard::claim() { state_->putSource(); }

// A data-control source takes no type after it is on the selection: a new one replaces it.
void WaylandPasteboard::publish() {
    // Unlike claim(), waits for the compositor, so the cancellation of the replaced source can be
    // handled before this returns.
    state_->putSource();
    state_->sync();
}

// Nothing is handed over or waited for: send() serves the content on request, so it lasts only as
// long as this connection.
ClipboardHandOff WaylandPasteboard::handOff(double) {
    return held_.owning ? ClipboardHandOff::noManager : ClipboardHandOff::notOwned;
}

} // namespace Platform::Linux
