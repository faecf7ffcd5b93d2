/*
 * Plays X clients that meet at the clipboard: managers that save its data and take it over, an
 * owner that leaves requests unanswered, and a watcher that records what new owners offer. Each
 * object has its own display connection, and where there is a thread, loop() has that connection
 * to itself once started. Results pass to the test through mutex_. Destructors set stopping_,
 * join, and then close the display, because the thread uses it until it ends. The loops empty
 * Xlib's queue before they poll the socket, since events already read from it would not wake
 * poll().
 */
#include "support/ClipboardOwners.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <chrono>
#include <deque>
#include <optional>
#include <vector>

namespace TestSupport {

namespace {

using Clock = std::chrono::steady_clock;

// False creates a missing atom, so names that the server has not met yet work too.
Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

std::string nameOf(Display* d, Atom a) {
    char* name = XGetAtomName(d, a);
    if (!name)
        return {};
    std::string out(name);
    XFree(name);
    return out;
}

// Tells the requestor that its conversion is done; None as the property means refused. Data must
// be written to the property before this is sent, because the requestor reads it on this event.
void reply(Display* d, const XSelectionRequestEvent& request, Atom property) {
    XEvent out{};
    out.xselection.type = SelectionNotify;
    out.xselection.display = d;
    out.xselection.requestor = request.requestor;
    out.xselection.selection = request.selection;
    out.xselection.target = request.target;
    out.xselection.property = property;
    out.xselection.time = request.time;
    XSendEvent(d, request.requestor, False, NoEventMask, &out);
    XFlush(d);
}

// Reads (and deletes) a property; its items as bytes (format 8) or atoms (format 32).
struct Read {
    // Stays 0 when there was nothing to read, so callers test for 8 or 32 before using the
    // contents.
    int format = 0;
    std::string bytes;
    std::vector<Atom> atoms;
};
// Also used on a requestor's window, to take the target list it left there.
Read readProperty(Display* d, Window w, Atom property) {
    Read r;
    Atom type;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 1 << 24 allows 64 MiB. The server deletes the property
    // only when it was read to its end. A transfer announced as INCR comes in format 32, so
    // callers that want bytes drop it.
    if (XGetWindowProperty(d, w, property, 0, 1 << 24, True, AnyPropertyType, &type, &r.format, &count, &after,
                           &data) != Success)
        return r;
    // Xlib hands format 32 items over as unsigned long, 8 bytes each on 64-bit Linux, so they are
    // read through that type and not as 32-bit words.
    if (r.format == 8)
        r.bytes.assign(reinterpret_cast<char*>(data), count);
    else if (r.format == 32)
        for (unsigned long i = 0; i < count; ++i)
            r.atoms.push_back(static_cast<Atom>(reinterpret_cast<unsigned long*>(data)[i]));
    if (data)
        XFree(data);
    return r;
}

} // namespace

// Claims CLIPBOARD_MANAGER on the caller's thread, so started_ is settled when the constructor
// returns; the thread runs only if the claim held.
ClipboardManager::ClipboardManager(const std::string& display, Answer answer, Reading reading)
    : answer_(answer), reading_(reading) {
    // Xlib wants this called before its other functions when several threads use it.
    XInitThreads();
    display_ = XOpenDisplay(display.c_str());
    if (!display_)
        return;
    // Never mapped: the window exists to own selections and to receive properties.
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    const Atom manager = atom(display_, "CLIPBOARD_MANAGER");
    XSetSelectionOwner(display_, manager, window_, CurrentTime);
    XSync(display_, False);
    // XSetSelectionOwner reports no failure, so the owner is read back.
    started_ = XGetSelectionOwner(display_, manager) == window_;
    if (started_)
        thread_ = std::thread([this] { loop(); });
}

// The loop looks at stopping_ between rounds, so the join may have to wait for a fetch in
// progress, up to 3 s for each target that gets no answer.
ClipboardManager::~ClipboardManager() {
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (display_)
        XCloseDisplay(display_);
}

std::map<std::string, std::string> ClipboardManager::saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
}

// Serves two selections from one thread: SAVE_TARGETS requests on CLIPBOARD_MANAGER, and pastes
// from CLIPBOARD once it has been taken over. Reading the old owner's data waits for events inside
// a handler, so requests that arrive meanwhile are set aside in `deferred`.
void ClipboardManager::loop() {
    Display* d = display_;
    const Atom clipboard = atom(d, "CLIPBOARD"), manager = atom(d, "CLIPBOARD_MANAGER"),
               saveTargets = atom(d, "SAVE_TARGETS"), targets = atom(d, "TARGETS"), hold = atom(d, "HOLD");
    const Window window = static_cast<Window>(window_);
    std::deque<XEvent> deferred;
    bool owningClipboard = false;

    // The clipboard's owner converts `target` into `property` of ours; none when it does not within 3 s.
    auto fetchInto = [&](Atom target, Atom property) -> std::optional<Read> {
        // Clears what an earlier conversion left, so old data is not taken for this answer.
        XDeleteProperty(d, window, property);
        XConvertSelection(d, clipboard, target, property, window, CurrentTime);
        XFlush(d);
        for (auto deadline = Clock::now() + std::chrono::seconds(3); Clock::now() < deadline;) {
            while (XPending(d)) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type == SelectionNotify && event.xselection.requestor == window) {
                    // The owner refused this target; no need to wait out the 3 s.
                    if (event.xselection.property == None)
                        return std::nullopt;
                    return readProperty(d, window, property);
                }
                // Answering here could start a fetch inside this one, so the request waits, in
                // order of arrival, for the main loop.
                if (event.type == SelectionRequest)
                    deferred.push_back(event);
            }
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        return std::nullopt;
    };
    auto fetch = [&](Atom target) { return fetchInto(target, hold); };

    // Every wanted target in one MULTIPLE conversion: (target, property) pairs in a property of ours.
    auto fetchAll = [&](const std::vector<Atom>& wanted) {
        // Each target gets a property of its own so that the answers do not overwrite each other:
        // two targets A and B become A, HOLD_0, B, HOLD_1.
        std::vector<Atom> pairs;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            pairs.push_back(wanted[i]);
            pairs.push_back(atom(d, ("HOLD_" + std::to_string(i)).c_str()));
        }
        const Atom list = atom(d, "HOLD_PAIRS");
        std::map<Atom, Read> out;
        // The owner reads the pairs from our window, so they must be there before the conversion
        // is requested.
        XChangeProperty(d, window, list, atom(d, "ATOM_PAIR"), 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
        XConvertSelection(d, clipboard, atom(d, "MULTIPLE"), list, window, CurrentTime);
        XFlush(d);
        for (auto deadline = Clock::now() + std::chrono::seconds(3); Clock::now() < deadline;) {
            while (XPending(d)) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type == SelectionNotify && event.xselection.requestor == window) {
                    if (event.xselection.property == None)
                        return out;
                    // The owner puts None in place of the property in a pair it could not convert,
                    // so the list is read back and those pairs are skipped. The bound i + 1
                    // ignores a lone item at the end.
                    const auto answered = readProperty(d, window, list).atoms;
                    for (std::size_t i = 0; i + 1 < answered.size(); i += 2)
                        if (answered[i + 1] != None)
                            out[answered[i]] = readProperty(d, window, answered[i + 1]);
                    return out;
                }
                if (event.type == SelectionRequest)
                    deferred.push_back(event);
            }
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        return out;
    };

    // Answers one request. Staying silent is deliberate for hangs and readsWithoutAnswer; a
    // request that matches nothing is refused at the end, so its sender need not wait for a
    // timeout.
    auto handle = [&](const XSelectionRequestEvent& request) {
        if (request.selection == manager && request.target == saveTargets) {
            // Counted before the answer is chosen, so hung and refused requests count too.
            ++requests_;
            if (answer_ == Answer::hangs)
                return;
            if (answer_ == Answer::refuses) {
                reply(d, request, None);
                return;
            }
            std::vector<Atom> wanted;
            // The requestor may name its targets in a property on its window; without such a list,
            // the clipboard's owner is asked what it offers.
            if (request.property != None)
                wanted = readProperty(d, request.requestor, request.property).atoms;
            if (wanted.empty())
                if (auto listed = fetch(targets))
                    wanted = listed->atoms;
            // These describe or steer a conversion and hold no content to keep. TARGETS is built
            // afresh when someone pastes.
            std::erase_if(wanted, [&](Atom target) {
                const auto name = nameOf(d, target);
                return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS";
            });
            // Collected without the lock, because fetching can take seconds and saved() would
            // block for that long.
            std::map<std::string, std::string> kept;
            if (reading_ == Reading::multiple) {
                for (const auto& [target, data] : fetchAll(wanted))
                    if (data.format == 8)
                        kept[nameOf(d, target)] = data.bytes;
            } else {
                // One target after another through the same property, which works because each
                // answer is read before the next is requested.
                for (Atom target : wanted)
                    if (auto data = fetch(target); data && data->format == 8)
                        kept[nameOf(d, target)] = data->bytes;
            }
            {
                std::lock_guard lock(mutex_);
                // Replaces the earlier set as a whole. It is published before the takeover and the
                // reply, so a test that has seen either finds the data in saved().
                saved_ = kept;
            }
            if (answer_ == Answer::readsWithoutAnswer)
                return;
            XSetSelectionOwner(d, clipboard, window, CurrentTime);
            owningClipboard = XGetSelectionOwner(d, clipboard) == window;
            // The clipboard has changed hands before this reply, so a requestor that exits on
            // receiving it leaves the data available. A request without a property gets its
            // target's name instead, the convention for old clients.
            if (answer_ == Answer::keeps)
                reply(d, request, request.property == None ? request.target : request.property);
            return;
        }
        // Pastes are served only while we own the clipboard; after a SelectionClear they fall
        // through to the refusal.
        if (request.selection == clipboard && owningClipboard) {
            const Atom property = request.property == None ? request.target : request.property;
            const auto kept = saved();
            if (request.target == targets) {
                std::vector<Atom> list{targets};
                for (const auto& [name, data] : kept)
                    list.push_back(atom(d, name.c_str()));
                // The list can be passed as it is: Atom is an unsigned long, the item type Xlib
                // expects for format 32.
                XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
                reply(d, request, property);
                return;
            }
            if (auto it = kept.find(nameOf(d, request.target)); it != kept.end()) {
                XChangeProperty(d, request.requestor, property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(it->second.data()),
                                static_cast<int>(it->second.size()));
                reply(d, request, property);
                return;
            }
        }
        reply(d, request, None);
    };

    while (!stopping_) {
        // Deferred requests are older than those still in Xlib's queue, so they go first. The
        // event is copied and popped before handle(), which may append to the same deque.
        while (!deferred.empty()) {
            XEvent event = deferred.front();
            deferred.pop_front();
            handle(event.xselectionrequest);
        }
        while (XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == SelectionRequest)
                handle(event.xselectionrequest);
            else if (event.type == SelectionClear && event.xselectionclear.selection == clipboard)
                owningClipboard = false;
        }
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, 20);
    }
}

// Claims no selection at the start; the loop takes the clipboard only once it holds a text and
// finds no owner.
PollingClipboardManager::PollingClipboardManager(const std::string& display) {
    XInitThreads();
    display_ = XOpenDisplay(display.c_str());
    if (display_)
        thread_ = std::thread([this] { loop(); });
}

PollingClipboardManager::~PollingClipboardManager() {
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (display_)
        XCloseDisplay(display_);
}

std::string PollingClipboardManager::last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

// Every 200 ms looks at who owns the clipboard: another owner's text is copied, and a clipboard
// without an owner is taken over with the last text. Between polls it serves that text to whoever
// asks.
void PollingClipboardManager::loop() {
    Display* d = display_;
    const Atom clipboard = atom(d, "CLIPBOARD"), utf8 = atom(d, "UTF8_STRING"), hold = atom(d, "HOLD"),
               targets = atom(d, "TARGETS");
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSync(d, False);
    std::optional<Clock::time_point> awaited; // since when a conversion of ours is in flight
    auto nextPoll = Clock::now();
    while (!stopping_) {
        while (XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == SelectionNotify && event.xselection.requestor == window) {
                // Reset on a refusal too, so that the next poll can ask again.
                awaited.reset();
                if (event.xselection.property != None) {
                    auto text = readProperty(d, window, hold);
                    // A refusal or an answer that is not bytes leaves the previous text in place.
                    if (text.format == 8) {
                        std::lock_guard lock(mutex_);
                        last_ = text.bytes;
                    }
                }
            } else if (event.type == SelectionRequest) {
                const auto& request = event.xselectionrequest;
                const Atom property = request.property == None ? request.target : request.property;
                const auto text = last();
                if (request.selection == clipboard && request.target == targets) {
                    // The two targets that this manager can answer; others are refused below.
                    Atom list[] = {targets, utf8};
                    XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(list), 2);
                    reply(d, request, property);
                } else if (request.selection == clipboard && request.target == utf8) {
                    XChangeProperty(d, request.requestor, property, utf8, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
                    reply(d, request, property);
                } else {
                    reply(d, request, None);
                }
            }
        }
        if (awaited && Clock::now() - *awaited > std::chrono::seconds(3))
            awaited.reset(); // an owner that does not answer
        if (Clock::now() >= nextPoll) {
            // Counted from now, not from the planned time, so a late round is not followed by a
            // burst of polls.
            nextPoll = Clock::now() + std::chrono::milliseconds(200);
            const Window owner = XGetSelectionOwner(d, clipboard);
            // With no text to offer, the clipboard stays without an owner. When we own it
            // ourselves neither branch runs, and `awaited` allows one conversion at a time because
            // they share the `hold` property.
            if (owner == None && !last().empty()) {
                XSetSelectionOwner(d, clipboard, window, CurrentTime);
                XFlush(d);
            } else if (owner != None && owner != window && !awaited) {
                XConvertSelection(d, clipboard, utf8, hold, window, CurrentTime);
                XFlush(d);
                awaited = Clock::now();
            }
        }
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, 20);
    }
}

// Owns the clipboard but has no loop that reads events, so requests to it go unanswered and the
// asker runs into its own timeout.
SilentClipboardOwner::SilentClipboardOwner(const std::string& display) {
    XInitThreads();
    display_ = XOpenDisplay(display.c_str());
    if (!display_)
        return;
    const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
    const Atom clipboard = atom(display_, "CLIPBOARD");
    XSetSelectionOwner(display_, clipboard, window, CurrentTime);
    XSync(display_, False);
    owning_ = XGetSelectionOwner(display_, clipboard) == window;
}

// Closing the connection destroys the window, and the server then drops its ownership.
SilentClipboardOwner::~SilentClipboardOwner() {
    if (display_)
        XCloseDisplay(display_);
}

ClipboardWatcher::ClipboardWatcher(const std::string& display) {
    XInitThreads();
    display_ = XOpenDisplay(display.c_str());
    if (!display_)
        return;
    int errors = 0;
    // Extension events are numbered from a base that the server assigns; it is kept in
    // fixesEvents_ for loop() to recognise them.
    started_ = XFixesQueryExtension(display_, &fixesEvents_, &errors);
    if (started_)
        thread_ = std::thread([this] { loop(); });
}

ClipboardWatcher::~ClipboardWatcher() {
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (display_)
        XCloseDisplay(display_);
}

// One entry per read, oldest first. An empty entry stands for an owner that refused, did not
// answer or listed nothing.
std::vector<std::vector<std::string>> ClipboardWatcher::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

// A read in flight at this moment still adds its entry afterwards.
void ClipboardWatcher::forget() {
    std::lock_guard lock(mutex_);
    seen_.clear();
}

// Counts changes of owner as they are announced and asks for the targets one read at a time, since
// the reads share one property.
void ClipboardWatcher::loop() {
    Display* d = display_;
    const Atom clipboard = atom(d, "CLIPBOARD"), targets = atom(d, "TARGETS"), hold = atom(d, "HOLD");
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    // Reports changes from here on; an owner already in place adds no entry.
    XFixesSelectSelectionInput(d, window, clipboard, XFixesSetSelectionOwnerNotifyMask);
    XSync(d, False);
    int owners = 0;                            // new owners not read yet
    bool awaiting = false;                     // a read of ours is in flight
    Clock::time_point asked{};
    while (!stopping_) {
        while (XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == fixesEvents_ + XFixesSelectionNotify) {
                const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
                // An owner of None means the clipboard was given up, so there is nobody to ask.
                if (notify.owner != None && notify.owner != window)
                    ++owners;
            } else if (event.type == SelectionNotify && event.xselection.requestor == window) {
                awaiting = false;
                std::vector<std::string> offered;
                if (event.xselection.property != None)
                    for (Atom a : readProperty(d, window, hold).atoms)
                        offered.push_back(nameOf(d, a));
                // Taken only after the names are resolved, so seen() does not wait on the X
                // server.
                std::lock_guard lock(mutex_);
                seen_.push_back(offered);
            }
        }
        if (awaiting && Clock::now() - asked > std::chrono::seconds(3)) {
            awaiting = false;  // an owner that does not answer offers nothing
            std::lock_guard lock(mutex_);
            seen_.push_back({});
        }
        if (!awaiting && owners > 0) {
            // One read an owner: owners that came and went while we read are counted once.
            owners = 0;
            // Asks for the list of formats, not the content. The answer comes from whoever owns
            // the clipboard when the request reaches the server.
            XConvertSelection(d, clipboard, targets, hold, window, CurrentTime);
            XFlush(d);
            awaiting = true;
            asked = Clock::now();
        }
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, 10);
    }
}

} // namespace TestSupport
