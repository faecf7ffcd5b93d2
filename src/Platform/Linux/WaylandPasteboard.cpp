#include "Platform/Linux/WaylandPasteboard.h"

#include "Platform/Linux/ClipboardTextTypes.h"
#include "Platform/Linux/ConnectionJobs.h"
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
#include <set>
#include <thread>
#include <unistd.h>

namespace Platform::Linux {

namespace {

// How long one step of a transfer (the owner's first byte, each further chunk) may take.
constexpr int transferStepMilliseconds = 2000;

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
    // Our source on the selection, and what it serves.
    zwlr_data_control_source_v1* ours = nullptr;
    bool owning = false;
    std::vector<PasteboardItem::Entry> entries;
    std::int64_t count = 0;

    std::thread thread;
    ConnectionJobs jobs;

    bool usable() const { return display && device && !lost; }

    // Runs `job` on the connection's thread and waits for its result.
    template <class F>
    auto run(F job) -> decltype(job()) {
        return jobs.run(std::move(job));
    }

    // Every event the compositor has sent so far is handled.
    void sync() {
        if (usable() && wl_display_roundtrip(display) < 0)
            lost = true;
    }

    void loop() {
        // A reader that closes its pipe early must not end the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (;;) {
            bool reading = false;
            if (!lost) {
                while (wl_display_prepare_read(display) != 0)
                    wl_display_dispatch_pending(display);
                reading = true;
                if (wl_display_flush(display) < 0 && errno != EAGAIN)
                    lost = true;
            }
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
            if (!jobs.runDue())
                return;
        }
    }

    // --- events ---

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t) {
        auto* s = static_cast<State*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !s->seat)
            s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !s->manager)
            s->manager = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}

    static void offerType(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
        auto* s = static_cast<State*>(data);
        auto it = s->offers.find(offer);
        if (it != s->offers.end() && it->second.size() < 1024)
            it->second.emplace_back(type);
    }
    static void dataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static const zwlr_data_control_offer_v1_listener listener{&State::offerType};
        auto* s = static_cast<State*>(data);
        s->offers[offer] = {};
        zwlr_data_control_offer_v1_add_listener(offer, &listener, s);
    }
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
        if (!s->owning)
            ++s->count;
    }
    static void finished(void* data, zwlr_data_control_device_v1* device) {
        auto* s = static_cast<State*>(data);
        zwlr_data_control_device_v1_destroy(device);
        s->device = nullptr;
    }

    static void send(void* data, zwlr_data_control_source_v1* source, const char* type, std::int32_t fd) {
        auto* s = static_cast<State*>(data);
        int reader = fd;
        if (source == s->ours && s->owning)
            if (const auto* entry = s->entryFor(type)) {
                auto bytes = entry->provider ? entry->provider->provide(entry->type) : std::optional(entry->data);
                if (bytes && writeAll(reader, *bytes) && entry->provider) {
                    closeFd(reader);
                    entry->provider->supplied(entry->type);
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
    static void cancelled(void* data, zwlr_data_control_source_v1* source) {
        auto* s = static_cast<State*>(data);
        zwlr_data_control_source_v1_destroy(source);
        if (source != s->ours)
            return; // one of ours that a newer one of ours replaced
        s->ours = nullptr;
        s->owning = false;
        s->entries.clear();
        ++s->count;
    }

    const PasteboardItem::Entry* entryFor(const std::string& type) const {
        for (const auto& e : entries)
            if (e.type == type)
                return &e;
        if (isClipboardTextAlias(type))
            for (const auto& e : entries)
                if (e.type == plainTextPasteboardType)
                    return &e;
        return nullptr;
    }

    // Puts a new source of ours on the selection, offering `served`.
    void putSource(const std::vector<PasteboardItem::Entry>& served) {
        static const zwlr_data_control_source_v1_listener listener{&State::send, &State::cancelled};
        auto* source = zwlr_data_control_manager_v1_create_data_source(manager);
        zwlr_data_control_source_v1_add_listener(source, &listener, this);
        std::set<std::string> offered;
        auto offer = [&](const std::string& type) {
            if (offered.insert(type).second)
                zwlr_data_control_source_v1_offer(source, type.c_str());
        };
        for (const auto& e : served) {
            offer(e.type);
            if (e.type == plainTextPasteboardType)
                for (std::string_view alias : clipboardTextAliases)
                    offer(std::string(alias));
        }
        zwlr_data_control_device_v1_set_selection(device, source);
        ours = source;
        owning = true;
        entries = served;
    }

    std::optional<PasteboardBytes> receive(const std::string& type, std::size_t limit) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return std::nullopt;
        zwlr_data_control_offer_v1_receive(current, type.c_str(), ends[1]);
        closeFd(ends[1]);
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
    if (display.empty() || !s.jobs.open())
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
    s.thread = std::thread([&s] { s.loop(); });
}

WaylandPasteboard::~WaylandPasteboard() {
    auto& s = *state_;
    if (s.thread.joinable()) {
        s.jobs.stop();
        s.thread.join();
    }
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
        wl_display_flush(s.display);
        wl_display_disconnect(s.display);
    }
}

bool WaylandPasteboard::connected() const { return state_->thread.joinable() && state_->device; }

std::int64_t WaylandPasteboard::changeCount() {
    if (!connected())
        return 0;
    return state_->run([this] {
        state_->sync();
        return state_->count;
    });
}

std::optional<std::size_t> WaylandPasteboard::itemCount() {
    if (!connected())
        return std::nullopt;
    return state_->run([this]() -> std::optional<std::size_t> {
        auto& s = *state_;
        s.sync();
        if (!s.usable())
            return std::nullopt;
        if (s.owning)
            return s.entries.empty() ? 0 : 1;
        return s.current && !s.offers[s.current].empty() ? 1 : 0;
    });
}

std::vector<std::string> WaylandPasteboard::types() {
    if (!connected())
        return {};
    return state_->run([this] {
        auto& s = *state_;
        s.sync();
        std::vector<std::string> out;
        if (s.owning) {
            for (const auto& e : s.entries)
                out.push_back(e.type);
        } else if (s.current) {
            out = s.offers[s.current];
        }
        return out;
    });
}

std::vector<std::string> WaylandPasteboard::itemTypes(std::size_t item) {
    return item == 0 ? types() : std::vector<std::string>{};
}

std::optional<PasteboardBytes> WaylandPasteboard::data(std::size_t item, const std::string& type,
                                                       std::size_t limit) {
    if (!connected() || item != 0)
        return std::nullopt;
    return state_->run([this, &type, limit]() -> std::optional<PasteboardBytes> {
        auto& s = *state_;
        if (!s.usable())
            return std::nullopt;
        if (s.owning) {
            const auto* entry = s.entryFor(type);
            if (!entry)
                return std::nullopt;
            auto bytes = entry->provider ? entry->provider->provide(entry->type) : std::optional(entry->data);
            if (bytes && bytes->size() > limit + 1)
                bytes->resize(limit + 1);
            return bytes;
        }
        if (!s.current)
            return std::nullopt;
        const auto& listed = s.offers[s.current];
        if (std::find(listed.begin(), listed.end(), type) == listed.end())
            return std::nullopt;
        return s.receive(type, limit);
    });
}

std::int64_t WaylandPasteboard::clearContents() {
    if (!connected())
        return 0;
    return state_->run([this] {
        auto& s = *state_;
        s.sync();
        if (!s.usable())
            return s.count;
        s.putSource({});
        const auto cleared = ++s.count;
        // Someone else's selection after ours ends ours, and the count moves past it.
        s.sync();
        return cleared;
    });
}

bool WaylandPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
    if (!connected() || items.size() > 1)
        return false;
    return state_->run([this, &items] {
        auto& s = *state_;
        s.sync();
        if (!s.owning || !s.usable())
            return false;
        // A data-control source takes no type after it is on the selection: a new one replaces it.
        if (!items.empty())
            s.putSource(items[0].entries);
        s.sync();
        return s.owning;
    });
}

ClipboardHandOff WaylandPasteboard::handOffToManager(double) {
    if (!connected())
        return ClipboardHandOff::notOwned;
    return state_->run([this] { return state_->owning ? ClipboardHandOff::noManager : ClipboardHandOff::notOwned; });
}

} // namespace Platform::Linux
