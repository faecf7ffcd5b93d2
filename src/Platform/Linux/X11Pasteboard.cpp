#include "Platform/Linux/X11Pasteboard.h"
#include "Platform/Linux/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <poll.h>
#include <set>
#include <thread>
#include <unistd.h>
#include <utility>

namespace Platform {

namespace {
using SteadyClock = std::chrono::steady_clock;

// How long a clipboard manager asked to keep our clipboard may show no sign of life (no read, no answer).
constexpr double handOffQuietSeconds = 2.0;
// How long requests wait for the contents after the clipboard was cleared for new ones.
constexpr auto writeAwaitBound = std::chrono::milliseconds(250);

// Targets that describe the selection instead of holding its data.
bool isMetaTarget(const std::string& name) {
    static const char* meta[] = {"TARGETS",         "TIMESTAMP", "MULTIPLE",
                                 "SAVE_TARGETS",    "DELETE",    "INSERT_SELECTION",
                                 "INSERT_PROPERTY", "LENGTH",    "_MOZILLA_URL_FLAVOR"};
    return std::any_of(std::begin(meta), std::end(meta), [&](const char* m) { return name == m; });
}

} // namespace

struct X11Pasteboard::State {
    std::unique_ptr<Linux::X11Connection> connection;
    // The connection's, used on its turn: the constructor's, then the worker's alone.
    Display* display = nullptr;
    Window window = 0;
    Atom clipboard = 0, targets = 0, timestamp = 0, incr = 0, utf8 = 0, multiple = 0, readAtom = 0,
         timeProperty = 0, atomAtom = XA_ATOM;
    int fixesEvent = 0;
    double conversionTimeout = 1.0;

    // Worker-thread state.
    Linux::HeldClipboard* held = nullptr; // the board's: what we serve while owning
    Time acquiredAt = 0;

    struct Transfer { // an INCR transfer we serve
        Window requestor;
        Atom property;
        Atom target;
        Atom type;
        std::string data;
        std::size_t offset = 0;
        bool text = false;  // the plain text
    };
    std::vector<Transfer> transfers;
    std::size_t chunk = 64 * 1024;
    // The targets read in full since a hand-off to the clipboard manager began.
    std::optional<std::set<Atom>> handOffRead;
    // The windows that read the plain text of the contents in full since they were written.
    std::vector<Window> textReaders;
    // Cleared for contents that are about to be written: requests wait for them (bounded),
    // so that no reader meets an owner with nothing (a history would see an empty clipboard).
    bool awaitingWrite = false;
    SteadyClock::time_point clearedAt{};
    std::vector<XSelectionRequestEvent> deferred;

    // Cache of the foreign owner's targets, per change count.
    std::optional<std::int64_t> targetsCount;
    std::optional<std::vector<std::string>> foreignTargets;

    std::string atomName(Atom atom) {
        if (!atom)
            return {};
        char* name = XGetAtomName(display, atom);
        if (!name)
            return {};
        std::string out(name);
        XFree(name);
        return out;
    }
    Atom atom(const std::string& name) { return XInternAtom(display, name.c_str(), False); }

    bool lost() const { return connection->lost(); }

    // Our window, atoms and selection notices; false without XFixes.
    bool setUp() {
        int error = 0;
        if (!XFixesQueryExtension(display, &fixesEvent, &error))
            return false;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(display, window, PropertyChangeMask);
        clipboard = atom("CLIPBOARD");
        targets = atom("TARGETS");
        timestamp = atom("TIMESTAMP");
        incr = atom("INCR");
        utf8 = atom("UTF8_STRING");
        multiple = atom("MULTIPLE");
        readAtom = atom("HUSHWRIGHT_CLIPBOARD");
        timeProperty = atom("HUSHWRIGHT_TIME");
        XFixesSelectSelectionInput(display, window, clipboard,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        const long maxRequest =
            XExtendedMaxRequestSize(display) ? XExtendedMaxRequestSize(display) : XMaxRequestSize(display);
        chunk = std::min<std::size_t>(static_cast<std::size_t>(maxRequest) * 4 - 1024, 256 * 1024);
        XSync(display, False);
        return true;
    }

    // The worker holds the connection's turn for its whole life.
    void loop(Linux::ConnectionJobs& commands) {
        const int fd = connection->fd();
        while (commands.runDue()) {
            // A lost server leaves the connection unusable: only commands wake the loop then.
            if (!lost())
                drain();
            pollfd fds[2] = {{lost() ? -1 : fd, POLLIN, 0}, {commands.wakeFd(), POLLIN, 0}};
            if (::poll(fds, 2, awaitingWrite ? 20 : 1000) > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
                connection->stillThere();
        }
    }

    void drain() {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            handle(event);
        }
        if (awaitingWrite && SteadyClock::now() - clearedAt > writeAwaitBound)
            serveDeferred();
    }

    // Serves the requests that waited for the contents, with what we hold now.
    void serveDeferred() {
        awaitingWrite = false;
        for (const auto& request : std::exchange(deferred, {}))
            serve(request);
    }

    // Waits for an event that `match` accepts, handling all others; false at the deadline.
    bool waitFor(const std::function<bool(const XEvent&)>& match, XEvent& out,
                 SteadyClock::time_point deadline) {
        const int fd = ConnectionNumber(display);
        while (true) {
            if (!connection->stillThere())
                return false;
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (match(event)) {
                    out = event;
                    return true;
                }
                handle(event);
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        }
    }

    void handle(const XEvent& event) {
        if (event.type == fixesEvent + XFixesSelectionNotify) {
            auto& e = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (e.selection != clipboard || e.owner == window)
                return;
            // An owner change older than our own acquisition was already superseded by it.
            if (held->owning && e.selection_timestamp < acquiredAt)
                return;
            held->owning = false;
            held->entries.clear();
            ++held->count;
            return;
        }
        switch (event.type) {
        case SelectionClear:
            if (event.xselectionclear.selection == clipboard && event.xselectionclear.time >= acquiredAt) {
                held->owning = false;
                held->entries.clear();
            }
            break;
        case SelectionRequest:
            if (awaitingWrite && event.xselectionrequest.selection == clipboard)
                deferred.push_back(event.xselectionrequest);
            else
                serve(event.xselectionrequest);
            break;
        case PropertyNotify:
            continueTransfer(event.xproperty);
            break;
        default:
            break;
        }
    }

    // Puts `target` into `property` of `requestor`; false when we do not hold it. A provider that
    // supplied data is noted in `supplied` once the reply went out.
    bool convertInto(Window requestor, Atom target, Atom property,
                     std::vector<std::pair<std::shared_ptr<PasteboardDataProvider>, std::string>>& supplied) {
        if (target == targets) {
            std::vector<Atom> list{targets, timestamp, multiple};
            for (const auto& type : held->offeredTypes())
                if (const Atom a = atom(type); std::find(list.begin(), list.end(), a) == list.end())
                    list.push_back(a);
            XChangeProperty(display, requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
            return true;
        }
        if (target == timestamp) {
            long t = static_cast<long>(acquiredAt);
            XChangeProperty(display, requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&t), 1);
            return true;
        }
        auto served = held->serve(atomName(target));
        if (!served)
            return false;
        if (served->entry->provider)
            supplied.emplace_back(served->entry->provider, served->entry->type);
        const bool text = served->entry->type == plainTextPasteboardType;
        const Atom type = atom(served->type);
        auto& bytes = served->bytes;
        if (bytes.size() > chunk) {
            // Too large for one request: INCR, one chunk per deleted property.
            XSelectInput(display, requestor, PropertyChangeMask);
            long size = static_cast<long>(bytes.size());
            XChangeProperty(display, requestor, property, incr, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            transfers.push_back({requestor, property, target, type, std::move(bytes), 0, text});
        } else {
            XChangeProperty(display, requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
            readInFull(requestor, target, text);
        }
        return true;
    }

    // MULTIPLE: the requestor's property lists (target, property) pairs; each pair we cannot
    // convert gets None as its property.
    bool convertMultiple(Window requestor, Atom property,
                         std::vector<std::pair<std::shared_ptr<PasteboardDataProvider>, std::string>>& supplied) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, requestor, property, 0, 1 << 16, False, AnyPropertyType, &type, &format,
                               &count, &after, &data) != Success ||
            format != 32 || !data) {
            if (data)
                XFree(data);
            return false;
        }
        std::vector<Atom> pairs(count);
        for (unsigned long i = 0; i < count; ++i)
            pairs[i] = static_cast<Atom>(reinterpret_cast<unsigned long*>(data)[i]);
        XFree(data);
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
            if (pairs[i] == multiple || pairs[i + 1] == None ||
                !convertInto(requestor, pairs[i], pairs[i + 1], supplied))
                pairs[i + 1] = None;
        XChangeProperty(display, requestor, property, type, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
        return true;
    }

    void serve(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        const Atom property = request.property == None ? request.target : request.property;
        std::vector<std::pair<std::shared_ptr<PasteboardDataProvider>, std::string>> supplied;
        if (held->owning && request.selection == clipboard &&
            (request.time == CurrentTime || request.time >= acquiredAt)) {
            const bool converted = request.target == multiple
                                       ? request.property != None &&
                                             convertMultiple(request.requestor, request.property, supplied)
                                       : convertInto(request.requestor, request.target, property, supplied);
            if (converted)
                reply.property = property;
        }
        XEvent out;
        out.xselection = reply;
        const Status sent = XSendEvent(display, request.requestor, False, NoEventMask, &out);
        XFlush(display);
        if (sent && reply.property != None)
            for (const auto& [provider, type] : supplied)
                provider->supplied(type);
    }

    void readInFull(Window requestor, Atom target, bool text) {
        ++held->reads;
        if (handOffRead)
            handOffRead->insert(target);
        if (text && std::find(textReaders.begin(), textReaders.end(), requestor) == textReaders.end())
            textReaders.push_back(requestor);
    }

    // The connection (client) a window belongs to, as its resource base (XRes); none when the server
    // cannot tell.
    std::optional<XID> clientOf(Window w) {
        int event = 0, error = 0;
        if (!XResQueryExtension(display, &event, &error))
            return std::nullopt;
        XResClientIdSpec spec{w, XRES_CLIENT_ID_XID_MASK};
        long count = 0;
        XResClientIdValue* ids = nullptr;
        std::optional<XID> client;
        if (XResQueryClientIds(display, 1, &spec, &count, &ids) == Success) {
            for (long i = 0; i < count; ++i)
                if (ids[i].spec.mask == XRES_CLIENT_ID_XID_MASK)
                    client = ids[i].spec.client;
            XResClientIdsDestroy(count, ids);
        }
        return client;
    }

    // Whether the connection owning `manager` read the text of what we hold: it keeps a copy already.
    bool readByManagerOf(Window manager) {
        const auto keeper = clientOf(manager);
        if (!keeper)
            return false;
        return std::any_of(textReaders.begin(), textReaders.end(), [&](Window w) { return clientOf(w) == keeper; });
    }

    // Asks the owner of CLIPBOARD_MANAGER to take over what we own, serving its reads meanwhile. The
    // manager has it once it took the clipboard or read every target, whether it answers or not (some
    // never do); one that shows no sign of life for a while counts as refusing.
    ClipboardHandOff handOff(double timeoutSeconds) {
        sync();
        if (!held->owning || held->entries.empty())
            return ClipboardHandOff::notOwned;
        const Atom manager = atom("CLIPBOARD_MANAGER");
        const Window keeper = XGetSelectionOwner(display, manager);
        if (keeper == None)
            return ClipboardHandOff::noManager;
        // A manager that read the text as it came (xfce4-clipman does, and answers no
        // SAVE_TARGETS) puts its copy back once we are gone: nothing to wait for.
        if (readByManagerOf(keeper))
            return ClipboardHandOff::accepted;
        // The targets to keep: every type we offer.
        std::vector<Atom> kept;
        for (const auto& type : held->offeredTypes())
            kept.push_back(atom(type));
        const Atom saving = atom("HUSHWRIGHT_SAVE_TARGETS");
        XChangeProperty(display, window, saving, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(kept.data()), static_cast<int>(kept.size()));
        XConvertSelection(display, manager, atom("SAVE_TARGETS"), saving, window, CurrentTime);
        XFlush(display);
        handOffRead.emplace();
        const auto start = SteadyClock::now();
        const auto seconds = [](double s) {
            return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
        };
        const auto last = start + seconds(timeoutSeconds);
        auto quietUntil = std::min(last, start + seconds(handOffQuietSeconds));
        std::size_t readSoFar = 0;
        auto result = ClipboardHandOff::refused;
        for (;;) {
            XEvent event;
            const bool answered = waitFor(
                [&](const XEvent& e) {
                    return e.type == SelectionNotify && e.xselection.requestor == window &&
                           e.xselection.selection == manager;
                },
                event, std::min(quietUntil, SteadyClock::now() + std::chrono::milliseconds(50)));
            if (answered) {
                result = event.xselection.property != None ? ClipboardHandOff::accepted : ClipboardHandOff::refused;
                break;
            }
            const bool allRead = std::all_of(kept.begin(), kept.end(),
                                             [&](Atom target) { return handOffRead->count(target) > 0; });
            if (!held->owning || allRead) {
                result = ClipboardHandOff::accepted;
                break;
            }
            const auto now = SteadyClock::now();
            if (handOffRead->size() > readSoFar) {
                readSoFar = handOffRead->size();
                quietUntil = std::min(last, now + seconds(handOffQuietSeconds));
            }
            if (now >= quietUntil || lost())
                break;
        }
        handOffRead.reset();
        XDeleteProperty(display, window, saving);
        XFlush(display);
        return result;
    }

    void continueTransfer(const XPropertyEvent& event) {
        if (event.state != PropertyDelete)
            return;
        for (auto it = transfers.begin(); it != transfers.end(); ++it) {
            if (it->requestor != event.window || it->property != event.atom)
                continue;
            const std::size_t n = std::min(chunk, it->data.size() - it->offset);
            XChangeProperty(display, it->requestor, it->property, it->type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                            static_cast<int>(n));
            it->offset += n;
            if (n == 0) {
                XSelectInput(display, it->requestor, NoEventMask);
                readInFull(it->requestor, it->target, it->text);
                transfers.erase(it);
            }
            XFlush(display);
            return;
        }
    }

    Time serverTime() {
        XChangeProperty(display, window, timeProperty, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(display);
        XEvent event;
        const bool got = waitFor(
            [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window &&
                       e.xproperty.atom == timeProperty;
            },
            event, SteadyClock::now() + std::chrono::seconds(1));
        return got ? event.xproperty.time : CurrentTime;
    }

    void sync() {
        XSync(display, False);
        drain();
    }

    // Listeners that read our targets when the selection changes hands and
    // keep what they read (XWayland's bridge to the Wayland clipboard) hear of
    // the new ones: we take it again at the time it became ours, which leaves
    // it alone if someone took it since.
    void announce() {
        if (acquiredAt == CurrentTime)
            return;
        XSetSelectionOwner(display, clipboard, window, acquiredAt);
        sync();
    }

    // Reads a property of our window (deleting it); none on failure or a format other than 8 bits unless
    // atoms.
    struct Property {
        Atom type = None;
        int format = 0;
        std::string bytes;
        std::vector<Atom> atoms;
    };
    std::optional<Property> readProperty(std::size_t limit) {
        Property p;
        long offset = 0;
        while (true) {
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, window, readAtom, offset, 1 << 20, False, AnyPropertyType, &type,
                                   &format, &count, &after, &data) != Success)
                return std::nullopt;
            p.type = type;
            p.format = format;
            if (format == 8) {
                p.bytes.append(reinterpret_cast<char*>(data), count);
                offset += static_cast<long>(count / 4);
            } else if (format == 32) {
                auto* longs = reinterpret_cast<unsigned long*>(data);
                for (unsigned long i = 0; i < count; ++i)
                    p.atoms.push_back(static_cast<Atom>(longs[i]));
                offset += static_cast<long>(count);
            } else if (format == 16) {
                p.bytes.append(reinterpret_cast<char*>(data), count * 2);
                offset += static_cast<long>(count / 2);
            }
            if (data)
                XFree(data);
            if (after == 0 || p.bytes.size() > limit)
                break;
        }
        XDeleteProperty(display, window, readAtom);
        return p;
    }

    // Converts the selection to `target`; the data (INCR included), or none.
    std::optional<Property> convert(Atom target, std::size_t limit) {
        XDeleteProperty(display, window, readAtom);
        XConvertSelection(display, clipboard, target, readAtom, window, CurrentTime);
        XFlush(display);
        const auto step = std::chrono::milliseconds(static_cast<long>(conversionTimeout * 1000));
        XEvent event;
        if (!waitFor(
                [&](const XEvent& e) {
                    return e.type == SelectionNotify && e.xselection.requestor == window;
                },
                event, SteadyClock::now() + step))
            return std::nullopt;
        if (event.xselection.property == None)
            return std::nullopt;
        auto first = readProperty(limit);
        if (!first || first->type != incr)
            return first;
        // INCR: chunks until an empty one.
        Property whole;
        bool typed = false;
        while (true) {
            XEvent change;
            if (!waitFor(
                    [&](const XEvent& e) {
                        return e.type == PropertyNotify && e.xproperty.window == window &&
                               e.xproperty.atom == readAtom && e.xproperty.state == PropertyNewValue;
                    },
                    change, SteadyClock::now() + step))
                return std::nullopt;
            auto part = readProperty(limit);
            if (!part)
                return std::nullopt;
            if (!typed) {
                whole.type = part->type;
                whole.format = part->format;
                typed = true;
            }
            if (part->bytes.empty() && part->atoms.empty())
                break;
            whole.bytes += part->bytes;
            if (whole.bytes.size() > limit) {
                whole.bytes.resize(limit + 1); // the caller only needs to know it is larger
                break;
            }
        }
        return whole;
    }

    std::optional<std::vector<std::string>> foreignTargetList() {
        if (targetsCount == held->count)
            return foreignTargets;
        targetsCount = held->count;
        foreignTargets.reset();
        auto p = convert(targets, 1 << 20);
        if (p && p->format == 32) {
            std::vector<std::string> names;
            for (Atom a : p->atoms) {
                auto name = atomName(a);
                if (!name.empty() && !isMetaTarget(name) &&
                    std::find(names.begin(), names.end(), name) == names.end())
                    names.push_back(name);
            }
            foreignTargets = names;
        }
        return foreignTargets;
    }
};

X11Pasteboard::X11Pasteboard(std::optional<std::string> displayName) : state_(std::make_unique<State>()) {
    auto& s = *state_;
    s.held = &held_;
    held_.count = 1;
    // A requestor window that vanishes mid-transfer must not end the process
    // through Xlib's default error handler.
    s.connection = Linux::X11Connection::open(displayName.value_or(""));
    if (!s.connection)
        return;
    const bool ready = s.connection
                           ->use([this, &s](Display* display) {
                               s.display = display;
                               return s.setUp() && jobs().open();
                           })
                           .value_or(false);
    if (!ready) {
        s.connection.reset();
        s.display = nullptr;
        return;
    }
    startWorker([&s](Linux::ConnectionJobs& jobs) { s.connection->use([&](Display*) { s.loop(jobs); }); });
}

X11Pasteboard::~X11Pasteboard() { stopWorker(); }

bool X11Pasteboard::connected() const {
    return state_->connection != nullptr;
}

void X11Pasteboard::setConversionTimeout(double seconds) {
    if (!connected())
        return;
    run([this, seconds] { state_->conversionTimeout = seconds; });
}

void X11Pasteboard::sync() { state_->sync(); }

std::optional<std::vector<std::string>> X11Pasteboard::foreignTypes() {
    auto& s = *state_;
    if (XGetSelectionOwner(s.display, s.clipboard) == None)
        return std::vector<std::string>{};
    return s.foreignTargetList();
}

std::optional<PasteboardBytes> X11Pasteboard::readForeign(const std::string& type, std::size_t limit) {
    auto& s = *state_;
    auto p = s.convert(s.atom(type), limit);
    // Only byte data can be put back exactly as it was.
    if (!p || p->format != 8)
        return std::nullopt;
    return std::move(p->bytes);
}

void X11Pasteboard::claim() {
    auto& s = *state_;
    s.transfers.clear();
    s.textReaders.clear();
    // The contents follow at once (or nothing does: then the bound ends the wait).
    s.awaitingWrite = true;
    s.clearedAt = SteadyClock::now();
    if (!held_.owning) {
        const Time now = s.serverTime();
        s.acquiredAt = now;
        XSetSelectionOwner(s.display, s.clipboard, s.window, now);
        held_.owning = XGetSelectionOwner(s.display, s.clipboard) == s.window;
    } else {
        s.announce();
    }
}

void X11Pasteboard::publish() {
    auto& s = *state_;
    s.textReaders.clear();
    s.announce();
    s.serveDeferred();
}

ClipboardHandOff X11Pasteboard::handOff(double timeoutSeconds) { return state_->handOff(timeoutSeconds); }

} // namespace Platform
