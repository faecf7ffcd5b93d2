#pragma once
// One running application per user and identity: the first process listens
// on a local socket in the user's runtime folder; a later launch connects,
// sends one of the few fixed messages this channel knows and ends. "reopen"
// opens the main window (the desktop's "reopen"); the recording-key messages
// come from `hushwright-key press|release|toggle` (or the older `hushwright
// --recording-key`), which a compositor's key binding runs where no key
// reaches us any other way. The sending half is InstanceChannel's.
//
//   Hushwright::RunningInstance instance(RunningInstance::socketPath(identity));
//   if (instance.reachedRunning()) return 0;        // the other process answers
//   instance.listen([&] { controller.openWindow(AppController::Page::history); },
//                   [&](RunningInstance::Trigger t) { controller.recordingKeyTrigger(t); });
//
// The socket is the owner's alone (mode 0600 in a 0700 folder), and a peer
// whose user id differs from ours is dropped unheard, and so is anything but
// a whole fixed message. The listener is main thread only and needs a
// QCoreApplication; send() needs neither.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QObject>

#include "Hushwright/KeySender/InstanceChannel.h"

class QLocalServer;

namespace Hushwright {

class RunningInstance final : public QObject {
public:
    static constexpr std::string_view reopenMessage = InstanceChannel::reopenMessage;
    using Trigger = InstanceChannel::Trigger;
    static constexpr std::string_view pressMessage = InstanceChannel::pressMessage;
    static constexpr std::string_view releaseMessage = InstanceChannel::releaseMessage;
    static constexpr std::string_view toggleMessage = InstanceChannel::toggleMessage;
    static std::string_view triggerMessage(Trigger trigger) { return InstanceChannel::triggerMessage(trigger); }

    // "<runtime folder>/hushwright-<identity>.socket"; the runtime folder is
    // $XDG_RUNTIME_DIR, else Qt's private per-user fallback. Empty when neither
    // is a folder only the user can reach. The fallback is made here when
    // missing (Qt makes it); InstanceChannel::socketPath names the same path.
    static std::string socketPath(std::string_view identity);

    explicit RunningInstance(std::string path);
    ~RunningInstance() override;

    // Sends the reopen message to a process listening at the path; true when it was delivered.
    bool reachedRunning(int timeoutMilliseconds = 1000) const;
    // Sends one message to a process listening at the path; true when it was delivered.
    bool send(std::string_view message, int timeoutMilliseconds = 1000) const;
    // Whether a process listens at the path; it is told nothing.
    bool running(int timeoutMilliseconds = 1000) const;
    // Listens at the path (a socket left behind by a process that is gone is
    // replaced); `reopen` runs for every reopen message, `trigger` (when set)
    // for every recording-key message. False with error() when the socket
    // cannot be made.
    bool listen(std::function<void()> reopen, std::function<void(Trigger)> trigger = {});
    const std::string& error() const { return error_; }

private:
    std::string path_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> reopen_;
    std::function<void(Trigger)> trigger_;
    std::string error_;
};

} // namespace Hushwright
