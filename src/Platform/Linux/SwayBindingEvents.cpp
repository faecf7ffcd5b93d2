/*
 * Subscribes to sway's binding events over its Unix socket and hands the command text of each
 * binding that ran to a callback. connect() checks the path and the peer, sends the subscription
 * and starts one thread; serve() on that thread polls the socket, lets FrameReader cut the bytes
 * into messages and reads their JSON. The reply to the subscription is judged there too, so a
 * refusal arrives through the `ended` handler and not from connect(). The destructor wakes and
 * joins the thread through an eventfd before the descriptors close.
 */
#include "Platform/Linux/SwayBindingEvents.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

namespace Platform::Linux {

namespace SwayIpc {

// Length and type are copied as raw host-order bytes. Subscribing with the 11 bytes of ["binding"]
// gives 6 + 4 + 4 + 11 = 25 bytes.
std::string frame(std::uint32_t type, std::string_view payload) {
    std::string out(magic);
    const auto length = std::uint32_t(payload.size());
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
    out.append(reinterpret_cast<const char*>(&type), sizeof type);
    out.append(payload);
    return out;
}

// Input may be cut anywhere: `pending_` keeps an unfinished header or payload between calls. Given
// 20 bytes of a 25-byte frame, the first 14 complete the header and 6 payload bytes are kept; the
// next call adds the last 5 and emits the message.
bool FrameReader::take(std::string_view bytes, std::vector<Message>& out) {
    if (broken_)
        return false;
    while (!bytes.empty()) {
        if (skipping_ > 0) {
            const auto n = std::min(skipping_, bytes.size());
            skipping_ -= n;
            bytes.remove_prefix(n);
            continue;
        }
        // Never more than one header and one allowed payload is held.
        const auto wanted = pending_.size() < headerBytes ? headerBytes - pending_.size() : std::size_t(0);
        if (wanted > 0) {
            const auto n = std::min(wanted, bytes.size());
            pending_.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            if (pending_.size() < headerBytes)
                break;
            // Checked once all 14 header bytes are there and before the length is used, since a
            // length from some other protocol would mean nothing.
            if (std::string_view(pending_).substr(0, magic.size()) != magic) {
                broken_ = true;
                pending_.clear();
                return false;
            }
        }
        std::uint32_t length = 0;
        std::memcpy(&length, pending_.data() + magic.size(), sizeof length);
        if (length > maxPayloadBytes) {
            // The header is dropped and the payload counted off across calls, so the reader stays
            // aligned on the next frame: a length of 1048577, one over the limit, passes over that
            // many bytes and buffers none.
            skipping_ = length;
            ++skipped_;
            pending_.clear();
            continue;
        }
        const auto have = pending_.size() - headerBytes;
        const auto n = std::min(std::size_t(length) - have, bytes.size());
        pending_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (pending_.size() - headerBytes < length)
            break;
        Message message;
        std::memcpy(&message.type, pending_.data() + magic.size() + sizeof length, sizeof message.type);
        message.payload = pending_.substr(headerBytes);
        out.push_back(std::move(message));
        pending_.clear();
    }
    return true;
}

std::optional<std::string> ranBindingCommand(std::string_view payload) {
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // fails the next test.
    const auto json = nlohmann::json::parse(payload, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    const auto change = json.find("change");
    const auto binding = json.find("binding");
    if (change == json.end() || *change != "run" || binding == json.end() || !binding->is_object())
        return std::nullopt;
    const auto command = binding->find("command");
    if (command == binding->end() || !command->is_string())
        return std::nullopt;
    return command->get<std::string>();
}

bool subscribed(std::string_view payload) {
    const auto json = nlohmann::json::parse(payload, nullptr, false);
    if (!json.is_object())
        return false;
    const auto success = json.find("success");
    return success != json.end() && *success == true;
}

} // namespace SwayIpc

namespace {

std::string failure(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

struct SwayBindingEvents::State {
    int socket = -1;
    int wake = -1;
    Handlers handlers;
    std::atomic<bool> stopping{false};
    std::thread thread;

    ~State() {
        if (socket >= 0)
            ::close(socket);
        if (wake >= 0)
            ::close(wake);
    }

    // Quiet once `stopping` is set. serve() returns right after each call, so the handler runs at
    // most once.
    void end(const std::string& why) const {
        if (!stopping && handlers.ended)
            handlers.ended(why);
    }

    void serve() {
        SwayIpc::FrameReader reader;
        std::vector<SwayIpc::Message> messages;
        char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return end(failure("poll"));
            }
            if (stopping || fds[1].revents)
                return;
            const auto n = ::recv(socket, buffer, sizeof buffer, 0);
            if (n == 0)
                return end("sway closed its socket");
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return end(failure("recv"));
            }
            messages.clear();
            if (!reader.take(std::string_view(buffer, std::size_t(n)), messages))
                return end("the socket does not speak sway's framing");
            for (const auto& message : messages) {
                if (message.type == SwayIpc::subscribe && !SwayIpc::subscribed(message.payload))
                    return end("sway refused the subscription to binding events");
                if (message.type != SwayIpc::bindingEvent)
                    continue;
                if (auto command = SwayIpc::ranBindingCommand(message.payload); command && handlers.binding)
                    handlers.binding(*command);
            }
        }
    }
};

std::unique_ptr<SwayBindingEvents> SwayBindingEvents::connect(const std::string& path, Handlers handlers,
                                                              std::string* why) {
    auto refuse = [why](std::string text) -> std::unique_ptr<SwayBindingEvents> {
        if (why)
            *why = std::move(text);
        return nullptr;
    };
    sockaddr_un address{};
    // Leaves room for the terminating zero: sun_path has 108 bytes on Linux, so a path of 107 is
    // the longest that fits.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return refuse("no usable socket path");
    // lstat: a link to someone else's socket is not ours either.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return refuse(failure(path));
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::getuid())
        return refuse(path + " is not a socket of this user's");

    auto state = std::make_unique<State>();
    state->handlers = std::move(handlers);
    state->socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->socket < 0 || state->wake < 0)
        return refuse(failure("socket"));
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    // Non-blocking: a listener whose queue is full is one that does not answer.
    if (::connect(state->socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return refuse(failure(path));
    // The file's owner does not tell who is listening, so the kernel is asked for the peer's user
    // before anything is sent.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(state->socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid())
        return refuse(path + " is served by another user");
    const auto request = SwayIpc::frame(SwayIpc::subscribe, R"(["binding"])");
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. A partial send counts
    // as a failure too.
    if (::send(state->socket, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return refuse(failure("send"));
    // Started last, when the other fields are set. The raw pointer stays valid because State lives
    // on the heap: moving the unique_ptr into the new object does not move State itself.
    state->thread = std::thread([raw = state.get()] { raw->serve(); });
    return std::unique_ptr<SwayBindingEvents>(new SwayBindingEvents(std::move(state)));
}

SwayBindingEvents::SwayBindingEvents(std::unique_ptr<State> state) : state_(std::move(state)) {}

SwayBindingEvents::~SwayBindingEvents() {
    // Set before the write, so the woken thread sees it and end() stays quiet. The handlers run on
    // the thread joined here, so they must not destroy this object.
    state_->stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state_->wake, &one, sizeof one);
    if (state_->thread.joinable())
        state_->thread.join();
}

} // namespace Platform::Linux
