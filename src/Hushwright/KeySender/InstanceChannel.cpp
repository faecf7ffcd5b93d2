/*
 * Carries one fixed text message over a Unix stream socket to a listening process, and turns a
 * command word into such a message. The socket path is derived from the environment and the user's
 * identity, and it comes out empty unless its folder passes the ownership and permission test. An
 * empty path makes the send fail, so that one test guards the whole chain. The command function
 * reports the outcome as an exit status, with its reasons on standard error.
 */
#include "Hushwright/KeySender/InstanceChannel.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace Hushwright::InstanceChannel {

namespace {

// The timeout applies to each wait, not to the whole message: with 1000 ms, a message taken in
// three pieces may wait almost three seconds.
bool writeAll(int fd, std::string_view bytes, int timeoutMilliseconds) {
    while (!bytes.empty()) {
        pollfd wanted{fd, POLLOUT, 0};
        if (::poll(&wanted, 1, timeoutMilliseconds) <= 0)
            return false;
        // Without MSG_NOSIGNAL, a peer that has closed its end would kill this process with
        // SIGPIPE instead of giving an error.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // A stream socket may take only part of the data: if 8 of the 20 bytes of the press
        // message go out, the loop continues with the other 12.
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

std::string userName() {
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return {};
    // The name points into the local buffer, so it has to be copied into the returned string
    // before the buffer goes away.
    return found->pw_name;
}

void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

} // namespace

std::string_view triggerMessage(Trigger trigger) {
    switch (trigger) {
    case Trigger::press:
        return pressMessage;
    case Trigger::release:
        return releaseMessage;
    case Trigger::toggle:
        break;
    }
    return toggleMessage;
}

std::optional<Trigger> triggerNamed(std::string_view word) {
    if (word == "press")
        return Trigger::press;
    if (word == "release")
        return Trigger::release;
    if (word == "toggle")
        return Trigger::toggle;
    return std::nullopt;
}

bool privateFolder(const std::string& path) {
    struct stat info {};
    // The mask covers all group and other bits: mode 0700 passes, while 0750 leaves 050 and fails.
    // Since stat follows symbolic links, a link is judged by its target.
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 077) == 0;
}

std::string fallbackRuntimeFolder() {
    std::string temporary = "/tmp";
    if (const char* set = std::getenv("TMPDIR"); set && *set)
        temporary = set;
    // "/tmp//" becomes "/tmp", but a lone "/" survives the loop; the return below replaces it with
    // nothing, so the result starts with one slash, not two.
    while (temporary.size() > 1 && temporary.back() == '/')
        temporary.pop_back();
    return (temporary == "/" ? std::string() : temporary) + "/runtime-" + userName();
}

std::string runtimeFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return runtime;
    return fallbackRuntimeFolder();
}

std::string socketPathIn(const std::string& folder, std::string_view identity) {
    if (!privateFolder(folder))
        return {};
    return folder + "/hushwright-" + std::string(identity) + ".socket";
}

std::string socketPath(std::string_view identity) {
    return socketPathIn(runtimeFolder(), identity);
}

bool send(const std::string& path, std::string_view message, int timeoutMilliseconds) {
    sockaddr_un address{};
    // A path that fills sun_path completely is refused, because copy writes no terminator: the
    // final zero comes from the zeroed address and needs one byte left over.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    // The socket is non-blocking, so waiting happens in poll, where the timeout applies.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!connected && errno == EAGAIN) {
        // A full backlog: wait for room as long as the caller allows.
        pollfd wanted{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        connected = ::poll(&wanted, 1, timeoutMilliseconds) > 0 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    // True means the socket accepted all the bytes; no answer is read from the other side.
    const bool sent = connected && writeAll(fd, message, timeoutMilliseconds);
    ::close(fd);
    return sent;
}

int tellRecordingKey(const std::vector<std::string>& words, std::string_view identity, std::string_view usage) {
    const auto trigger = words.size() == 1 ? triggerNamed(words[0]) : std::nullopt;
    if (!trigger) {
        say(usage);
        return 2;
    }
    const std::string folder = runtimeFolder();
    struct stat info {};
    // A folder others can enter could hold anybody's socket: it is not spoken to.
    if (::stat(folder.c_str(), &info) == 0 && !privateFolder(folder)) {
        say("Hushwright: 実行時フォルダ " + folder +
            " は自分だけのフォルダではないため、録音キーを伝えませんでした。持ち主と権限 (0700) を確かめてください。");
        return 1;
    }
    // A missing folder gets past the check above because stat fails on it. The path is then empty,
    // send refuses it, and the user is told that no copy is running.
    if (!send(socketPathIn(folder, identity), triggerMessage(*trigger))) {
        say(notRunningMessage);
        return 1;
    }
    return 0;
}

} // namespace Hushwright::InstanceChannel
