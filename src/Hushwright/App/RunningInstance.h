#pragma once
// One running application per user and identity: the first process listens
// on a local socket in the user's runtime folder; a later launch connects,
// sends the one message this channel knows and ends, and the running process
// opens its main window (the desktop's "reopen").
//
//   Hushwright::RunningInstance instance(RunningInstance::socketPath(identity));
//   if (instance.reachedRunning()) return 0;        // the other process answers
//   instance.listen([&] { controller.openWindow(AppController::Page::history); });
//
// The socket is the owner's alone (mode 0600 in a 0700 folder), and a peer
// whose user id differs from ours is dropped unheard. Main thread only; needs
// a QCoreApplication.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QObject>

class QLocalServer;

namespace Hushwright {

class RunningInstance final : public QObject {
public:
    // The only message: open the main window.
    static constexpr std::string_view reopenMessage = "reopen\n";

    // "<runtime folder>/hushwright-<identity>.socket"; the runtime folder is
    // $XDG_RUNTIME_DIR, else Qt's private per-user fallback. Empty when neither
    // is a folder only the user can reach.
    static std::string socketPath(std::string_view identity);

    explicit RunningInstance(std::string path);
    ~RunningInstance() override;

    // Sends the reopen message to a process listening at the path; true when it was delivered.
    bool reachedRunning(int timeoutMilliseconds = 1000) const;
    // Whether a process listens at the path; it is told nothing.
    bool running(int timeoutMilliseconds = 1000) const;
    // Listens at the path (a socket left behind by a process that is gone is
    // replaced); `reopen` runs for every well-formed message. False with
    // error() when the socket cannot be made.
    bool listen(std::function<void()> reopen);
    const std::string& error() const { return error_; }

private:
    std::string path_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> reopen_;
    std::string error_;
};

} // namespace Hushwright
