#include "Hushwright/App/RunningInstance.h"

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace Hushwright {

namespace {

bool privateFolder(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 077) == 0;
}

bool peerIsUs(QLocalSocket& socket) {
    struct ucred peer {};
    socklen_t size = sizeof peer;
    return ::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           peer.uid == ::getuid();
}

// A peer that says nothing is not kept waiting for.
constexpr int peerTimeoutMilliseconds = 2000;

} // namespace

std::string RunningInstance::socketPath(std::string_view identity) {
    std::string folder;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        folder = runtime;
    else
        folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
    if (!privateFolder(folder))
        return {};
    return folder + "/hushwright-" + std::string(identity) + ".socket";
}

RunningInstance::RunningInstance(std::string path) : path_(std::move(path)) {}

RunningInstance::~RunningInstance() = default;

bool RunningInstance::reachedRunning(int timeoutMilliseconds) const {
    if (path_.empty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(path_));
    if (!socket.waitForConnected(timeoutMilliseconds))
        return false;
    socket.write(reopenMessage.data(), qint64(reopenMessage.size()));
    const bool sent = socket.waitForBytesWritten(timeoutMilliseconds);
    socket.disconnectFromServer();
    return sent;
}

bool RunningInstance::running(int timeoutMilliseconds) const {
    if (path_.empty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(path_));
    const bool connected = socket.waitForConnected(timeoutMilliseconds);
    socket.abort();
    return connected;
}

bool RunningInstance::listen(std::function<void()> reopen) {
    if (path_.empty()) {
        error_ = "no private runtime folder for the application's socket";
        return false;
    }
    reopen_ = std::move(reopen);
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
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (!peerIsUs(*socket)) {
                socket->abort();
                continue;
            }
            QTimer::singleShot(peerTimeoutMilliseconds, socket, [socket] { socket->abort(); });
            auto received = std::make_shared<QByteArray>();
            auto take = [this, socket, received] {
                received->append(socket->read(qint64(reopenMessage.size()) - received->size()));
                const QByteArray expected(reopenMessage.data(), qsizetype(reopenMessage.size()));
                if (!expected.startsWith(*received)) {
                    socket->abort();
                } else if (*received == expected) {
                    socket->disconnectFromServer();
                    if (reopen_)
                        reopen_();
                }
            };
            connect(socket, &QLocalSocket::readyRead, socket, take);
            if (socket->bytesAvailable() > 0)
                take();
        }
    });
    return true;
}

} // namespace Hushwright
