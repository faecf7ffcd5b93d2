/*
 * Makes a running copy reachable over a local socket, so that a second start can hand it one of a
 * few fixed messages. The sending side only connects and writes; the receiving side listens, turns
 * away other users and matches the bytes against a table. Ask whether a copy is running before
 * listening: a name already in use is taken for a left-over and removed, which would cut off a
 * live copy. Messages arrive through Qt's event loop, so none is heard until it runs.
 */
#include "Hushwright/App/RunningInstance.h"

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

namespace Hushwright {

namespace {

// The kernel supplies the user id, so nothing the peer sends can affect it. A failed query counts
// as another user.
bool peerIsUs(QLocalSocket& socket) {
    struct ucred peer {};
    socklen_t size = sizeof peer;
    return ::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           peer.uid == ::getuid();
}

// A peer that says nothing is not kept waiting for.
constexpr int peerTimeoutMilliseconds = 2000;

// Every message the channel knows; what starts with none of them is dropped.
using Heard = std::pair<std::string_view, std::optional<RunningInstance::Trigger>>;
// No text may be the beginning of another, or the shorter one would be heard in its place. The
// entry without a trigger is the request to reopen.
constexpr std::array<Heard, 4> messages{{
    {RunningInstance::reopenMessage, std::nullopt},
    {RunningInstance::pressMessage, RunningInstance::Trigger::press},
    {RunningInstance::releaseMessage, RunningInstance::Trigger::release},
    {RunningInstance::toggleMessage, RunningInstance::Trigger::toggle},
}};

constexpr std::size_t longestMessage() {
    std::size_t longest = 0;
    for (const auto& [text, trigger] : messages)
        longest = std::max(longest, text.size());
    return longest;
}

} // namespace

std::string RunningInstance::socketPath(std::string_view identity) {
    std::string folder;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        folder = runtime;
    else
        folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
    return InstanceChannel::socketPathIn(folder, identity);
}

RunningInstance::RunningInstance(std::string path) : path_(std::move(path)) {}

RunningInstance::~RunningInstance() = default;

bool RunningInstance::reachedRunning(int timeoutMilliseconds) const {
    return send(reopenMessage, timeoutMilliseconds);
}

bool RunningInstance::send(std::string_view message, int timeoutMilliseconds) const {
    return InstanceChannel::send(path_, message, timeoutMilliseconds);
}

// Connects and hangs up without sending, so the listening copy runs neither of its callbacks.
bool RunningInstance::running(int timeoutMilliseconds) const {
    if (path_.empty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(path_));
    const bool connected = socket.waitForConnected(timeoutMilliseconds);
    socket.abort();
    return connected;
}

// The callbacks are stored before the server starts, ready for the first message. When this
// returns false, error_ holds the reason.
bool RunningInstance::listen(std::function<void()> reopen, std::function<void(Trigger)> trigger) {
    if (path_.empty()) {
        error_ = "no private runtime folder for the application's socket";
        return false;
    }
    reopen_ = std::move(reopen);
    trigger_ = std::move(trigger);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = QString::fromStdString(path_);
    if (!server_->listen(name)) {
        // Nobody answered there (reachedRunning came first): a left-over socket.
        QLocalServer::removeServer(name);
        if (!server_->listen(name)) {
            error_ = server_->errorString().toStdString();
            server_.reset();
            return false;
        }
    }
    ::chmod(path_.c_str(), 0600);
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            // Connected before the user check, so that a rejected socket is deleted too.
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (!peerIsUs(*socket)) {
                socket->abort();
                continue;
            }
            // The socket is the timer's context: once it is deleted the timer no longer fires, and
            // the pointer is never used stale.
            QTimer::singleShot(peerTimeoutMilliseconds, socket, [socket] { socket->abort(); });
            auto received = std::make_shared<QByteArray>();
            // One message per connection: the first whole one counts, whatever follows it.
            auto heardOne = std::make_shared<bool>(false);
            // A message may come in pieces. Buffer and flag are shared pointers because this
            // function is copied into the connection below and also called directly, and both
            // copies must see the same state.
            auto take = [this, socket, received, heardOne] {
                if (*heardOne)
                    return;
                // Reads no more than the longest message still lacks. A full buffer either matches
                // or can no longer become a match, so it never has to grow.
                received->append(socket->read(qint64(longestMessage()) - received->size()));
                const std::string_view bytes(received->constData(), std::size_t(received->size()));
                bool partial = false;
                for (const auto& [text, heard] : messages) {
                    if (bytes.starts_with(text)) {
                        *heardOne = true;
                        socket->disconnectFromServer();
                        if (!heard) {
                            if (reopen_)
                                reopen_();
                        } else if (trigger_) {
                            trigger_(*heard);
                        }
                        return;
                    }
                    // True while the bytes so far begin some known text, which means waiting for
                    // more; otherwise the connection is dropped at once.
                    partial = partial || text.starts_with(bytes);
                }
                if (!partial)
                    socket->abort();
            };
            connect(socket, &QLocalSocket::readyRead, socket, take);
            // Bytes that came before the signal was connected may bring no further signal, so they
            // are taken here.
            if (socket->bytesAvailable() > 0)
                take();
        }
    });
    return true;
}

} // namespace Hushwright
