// The WebSocket client on Boost.Beast over OpenSSL. Beast is heavy to compile, so it lives in this one file.
//
// All sockets share one I/O thread (a single-threaded io_context, hence an implicit strand). The public calls
// block their caller on a future while the operation runs there. A socket is always destroyed on the I/O
// thread, after every handler holding it has run, so Beast's internal timers never race its destructor.

#include "Platform/WebSocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace Platform {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Kind = WebSocketErrorKind;

// The I/O thread's context and the work guard that keeps it running. Sockets may still be closing when the last
// user is gone, and a socket's deleter posts to this context, so it is never torn down; it is owned here, so a
// leak checker sees it reachable until the process ends.
struct IoThread {
    // One thread runs this context, so handlers never overlap and need no lock among themselves.
    // The mutexes further down only settle matters between that thread and the callers.
    net::io_context context{1};
    // Declared after the context because it is built from its executor. Without the guard, run()
    // would return as soon as no work was queued, and later posts would never execute.
    net::executor_work_guard<net::io_context::executor_type> guard{context.get_executor()};
    IoThread() {
        std::thread([this] { context.run(); }).detach();
    }
};

net::io_context& ioContext() {
    // A function-local static is initialised once even when several threads arrive together, so
    // the first caller starts the thread and the rest share it.
    static IoThread* const owner = new IoThread();
    return owner->context;
}

std::string baseDescription(Kind kind) {
    switch (kind) {
    case Kind::invalidURL: return "WebSocketの接続先が正しくありません";
    case Kind::connectFailed: return "サーバーに接続できませんでした";
    case Kind::tlsFailed: return "サーバーの証明書を確認できませんでした";
    case Kind::handshakeRejected: return "サーバーが接続を拒否しました";
    case Kind::closed: return "接続が閉じられました";
    case Kind::connectionLost: return "通信が途中で切断されました";
    case Kind::protocolViolation: return "サーバーから不正なデータを受信しました";
    case Kind::messageTooLarge: return "サーバーからの応答が大きすぎます";
    case Kind::timedOut: return "接続がタイムアウトしました";
    case Kind::cancelled: return "キャンセルされました";
    // This kind has no text of its own and leaves the switch for the general message below.
    case Kind::io: break;
    }
    return "通信エラーが発生しました";
}

// The detail goes in brackets after the base text and the status travels separately:
// handshakeRejected with "HTTP 403" and 403 gives the rejection sentence followed by " (HTTP
// 403)", with status 403.
WebSocketError makeError(Kind kind, const std::string& detail = {}, int status = 0) {
    auto text = baseDescription(kind);
    if (!detail.empty()) text += " (" + detail + ")";
    return WebSocketError(kind, text, status);
}

bool hasControlOrSpace(const std::string& s) {
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up are not negative, which
    // would put them below 0x20 and have them refused as control characters.
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f) return true;
    return false;
}

// Looser than hasControlOrSpace because header values may hold spaces. A line break would end the
// header early and let the rest of the value pass as another header.
bool hasLineBreakOrNul(const std::string& s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}

struct Endpoint {
    std::string host;    // without brackets
    std::string port;    // decimal
    std::string target;  // path and query, starting with '/'
    std::string hostHeader;
    bool hostIsAddress = false;
};

Endpoint parseWssURL(const std::string& url) {
    const std::string scheme = "wss://";
    if (url.compare(0, scheme.size(), scheme) != 0) throw makeError(Kind::invalidURL, "wss only");
    const auto rest = url.substr(scheme.size());
    const auto pathStart = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, pathStart);
    std::string target = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
    if (const auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
    if (target.empty() || target.front() != '/') target.insert(0, "/");
    if (authority.empty() || authority.find('@') != std::string::npos || hasControlOrSpace(authority) ||
        hasControlOrSpace(target))
        throw makeError(Kind::invalidURL);

    Endpoint e;
    std::string portText;
    // An IPv6 address must come in brackets, since its own colons would otherwise be taken for the
    // port's. After the closing bracket only a colon and a port may follow.
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) throw makeError(Kind::invalidURL);
        e.host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw makeError(Kind::invalidURL);
            portText = after.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        e.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    if (e.host.empty()) throw makeError(Kind::invalidURL);
    if (!portText.empty()) {
        // At most five digits get through, so stoi cannot overflow; 99999 still reaches the range
        // check and is refused there. An empty port, as in "host:", counts as none and gives 443.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            throw makeError(Kind::invalidURL);
        const int port = std::stoi(portText);
        if (port < 1 || port > 65535) throw makeError(Kind::invalidURL);
        e.port = std::to_string(port);
    } else {
        e.port = "443";
    }
    beast::error_code ec;
    // Only parses the text and looks nothing up. An error here just means the host is a name,
    // which decides how prepare() checks the certificate.
    net::ip::make_address(e.host, ec);
    e.hostIsAddress = !ec;
    // The brackets removed for resolving are needed again in the Host header, where a colon would
    // otherwise be ambiguous.
    const auto bracketed = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
    e.hostHeader = e.port == "443" ? bracketed : bracketed + ":" + e.port;
    e.target = target;
    return e;
}

// One connection, which goes from connecting to open to ended and never leaves ended. It must be
// owned by a shared_ptr, with prepare() called before start(). The connect steps run as a chain of
// handlers on the I/O thread, each holding a reference to the socket, while send() and receive()
// wait for the chain to finish and then hand their own work to the same thread.
class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
public:
    BeastWebSocket(WebSocketRequest request, Endpoint endpoint)
        : request_(std::move(request)), endpoint_(std::move(endpoint)) {}

    // Sets up TLS; throws WebSocketError(tlsFailed) when the trust store cannot be loaded.
    void prepare() {
        // With these versions switched off, TLS 1.2 is the oldest that can be negotiated.
        tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        beast::error_code ec;
        // A given bundle replaces the system's trust store instead of adding to it: the default
        // paths are then not loaded.
        if (request_.caBundlePath.empty())
            tls_.set_default_verify_paths(ec);
        else
            tls_.load_verify_file(request_.caBundlePath, ec);
        if (ec) throw makeError(Kind::tlsFailed, ec.message());
        tls_.set_verify_mode(ssl::verify_peer);

        // Built only after the context is configured, because an OpenSSL connection copies the
        // verify mode and parameters from its context when it is created.
        ws_ = std::make_unique<Stream>(ioContext(), tls_);
        SSL* ssl = ws_->next_layer().native_handle();
        // A valid chain alone only shows that some trusted authority signed the certificate.
        // Setting the expected host or address here makes the handshake also fail when the
        // certificate belongs to another. The flag refuses wildcards that cover part of a label,
        // such as "w*".
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const bool pinned = endpoint_.hostIsAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint_.host.c_str()) == 1
                                                    : X509_VERIFY_PARAM_set1_host(param, endpoint_.host.c_str(), 0) == 1;
        if (!pinned) throw makeError(Kind::tlsFailed, "host name");
        // Tells the server which name is wanted so that it can choose its certificate. TLS allows
        // only host names in this extension, not addresses.
        if (!endpoint_.hostIsAddress) SSL_set_tlsext_host_name(ssl, endpoint_.host.c_str());
    }

    // Returns at once. A failed connection is not reported here but thrown by the send() or
    // receive() that waits for it.
    void start() {
        net::post(ioContext(), [self = shared_from_this()] { self->resolve(); });
    }

    void send(WebSocketMessage message) override {
        // Held until the write has finished, because Beast allows one outstanding write per
        // stream. receive() has its own mutex, so a long wait for a message does not hold up
        // sending.
        std::lock_guard sending(sendMutex_);
        waitUntilOpen();
        const bool binary = message.kind == WebSocketMessage::Kind::binary;
        const auto ec = runOnIo([&](auto done) {
            ws_->binary(binary);
            ws_->async_write(net::buffer(message.data), [done](beast::error_code e, std::size_t) { done(e); });
        });
        if (ec) throw failureFor(ec);
    }

    WebSocketMessage receive() override {
        std::lock_guard receiving(receiveMutex_);
        waitUntilOpen();
        // Lives on this stack while the I/O thread fills it, which works because runOnIo() does
        // not return before the read is done.
        Incoming incoming;
        const auto ec = runOnIo([&](auto done) { readPart(incoming, done); });
        if (incoming.tooLarge) {
            {
                // The read itself succeeded, so ec carries no error. Recording the ending here is
                // what makes failureFor() below report messageTooLarge, unless close() or cancel()
                // recorded theirs first.
                std::lock_guard lock(mutex_);
                if (!ending_) ending_ = makeError(Kind::messageTooLarge);
                state_ = State::ended;
            }
            cv_.notify_all();
            net::post(ioContext(), [self = shared_from_this()] { self->dropSocket(); });
            throw failureFor(ec);
        }
        if (ec) throw failureFor(ec);
        auto data = beast::buffers_to_string(incoming.buffer.data());
        return incoming.text ? WebSocketMessage::text(std::move(data)) : WebSocketMessage::binary(std::move(data));
    }

    void close(std::uint16_t code) noexcept override {
        State before;
        {
            std::lock_guard lock(mutex_);
            // The state from before the change decides what the posted handler does: only an open
            // connection can say goodbye with a close frame, while one still connecting is simply
            // dropped.
            before = state_;
            if (state_ == State::ended) return;
            state_ = State::ended;
            ending_ = makeError(Kind::closed);
        }
        // Wakes callers in waitUntilOpen(). One blocked in a read or write wakes when that
        // operation fails, and failureFor() then gives it the ending set above.
        cv_.notify_all();
        net::post(ioContext(), [self = shared_from_this(), code, before] {
            if (before == State::open && self->ws_->is_open()) {
                self->ws_->async_close(websocket::close_reason(code), [self](beast::error_code) { self->dropSocket(); });
            } else {
                self->dropSocket();
            }
        });
    }

    void cancel() noexcept override {
        {
            std::lock_guard lock(mutex_);
            // An earlier ending is kept, so cancel() after close() still reports closed. The
            // socket is dropped all the same, without waiting for the closing handshake.
            if (!ending_) ending_ = makeError(Kind::cancelled);
            state_ = State::ended;
        }
        cv_.notify_all();
        net::post(ioContext(), [self = shared_from_this()] { self->dropSocket(); });
    }

    // Filled in only by readPart(), so it stays empty until a receive() has seen the peer's close.
    std::optional<std::uint16_t> closeCode() const override {
        std::lock_guard lock(mutex_);
        return closeCode_;
    }

private:
    using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    enum class State { connecting, open, ended };

    // Runs `start` on the I/O thread and blocks until it calls the callback it was given. That
    // must happen exactly once: no call leaves the caller waiting forever, and a second would
    // throw. Capturing by reference works because this frame outlives the operation. Calling this
    // from the I/O thread itself would deadlock.
    template <class Start>
    beast::error_code runOnIo(Start start) {
        std::promise<beast::error_code> promise;
        auto future = promise.get_future();
        net::post(ioContext(), [&, self = shared_from_this()] {
            start([&promise](beast::error_code ec) { promise.set_value(ec); });
        });
        return future.get();
    }

    struct Incoming {
        beast::flat_buffer buffer;
        bool text = false;
        bool tooLarge = false;
    };

    // Reads one message in parts so that its size is checked by us: Beast's own limit fails the connection
    // and then reports the TLS teardown's error instead of the cause.
    template <class Done>
    void readPart(Incoming& in, Done done) {
        const auto max = request_.limits.maxMessageBytes;
        // Asks for one byte more than still fits, so that an oversized message shows itself. With
        // a limit of 100 and 98 bytes held, room is 3: ending at 100 is accepted, reaching 101 is
        // too large. The buffer thus never grows beyond the limit by more than one byte.
        const auto room = max - std::min(max, in.buffer.size()) + 1;
        ws_->async_read_some(in.buffer, std::min<std::size_t>(room, 64 * 1024),
                             [this, &in, done](beast::error_code ec, std::size_t) {
                                 // Keep the peer's close code even when the teardown after its close frame
                                 // fails (a TLS stream ended without close_notify): it is the real cause.
                                 if (ec && (ec == websocket::error::closed ||
                                            ws_->reason().code != websocket::close_code::none)) {
                                     std::lock_guard lock(mutex_);
                                     closeCode_ = static_cast<std::uint16_t>(ws_->reason().code);
                                 }
                                 if (ec) return done(ec);
                                 // Checked before the end of the message, so that one which is
                                 // complete but a byte too long is refused too.
                                 if (in.buffer.size() > request_.limits.maxMessageBytes) {
                                     in.tooLarge = true;
                                     return done(ec);
                                 }
                                 if (ws_->is_message_done()) {
                                     in.text = ws_->got_text();
                                     return done(ec);
                                 }
                                 // The message goes on: the next part is appended to the same
                                 // buffer.
                                 readPart(in, done);
                             });
    }

    void waitUntilOpen() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return state_ != State::connecting; });
        // Whoever sets the state to ended sets ending_ under the same lock, so there is an error
        // to throw here.
        if (state_ == State::ended) throw *ending_;
    }

    // The error a failed operation reports: our own close or cancel wins over whatever the transport saw.
    WebSocketError failureFor(const beast::error_code& ec) {
        std::lock_guard lock(mutex_);
        // The order matters. After our own close or cancel the transport reports aborted
        // operations, which would hide the cause, and after the peer's close its code says more
        // than the teardown error does.
        if (state_ == State::ended && ending_) return *ending_;
        if (closeCode_) return makeError(Kind::closed, std::to_string(*closeCode_));
        // Beast fails a connection on a protocol error and then reports the error of the TLS teardown.
        if (ec.category() == net::error::get_ssl_category()) return makeError(Kind::protocolViolation);
        return translate(ec);
    }

    // upgrade() calls this directly, so there a TLS error keeps its meaning of tlsFailed;
    // failureFor() has already turned it into protocolViolation for an open connection.
    static WebSocketError translate(const beast::error_code& ec) {
        if (ec == websocket::error::closed) return makeError(Kind::closed);
        if (ec == websocket::error::buffer_overflow || ec == websocket::error::message_too_big)
            return makeError(Kind::messageTooLarge);
        // Compared with a condition, not a single error, so it matches the whole family of framing
        // errors, such as a bad opcode.
        if (ec == websocket::condition::protocol_violation) return makeError(Kind::protocolViolation, ec.message());
        if (ec == beast::error::timeout) return makeError(Kind::timedOut);
        if (ec == net::error::eof || ec == ssl::error::stream_truncated || ec == net::error::connection_reset ||
            ec == net::error::connection_aborted || ec == net::error::not_connected || ec == net::error::shut_down ||
            ec == net::error::broken_pipe || ec == http::error::end_of_stream || ec == http::error::partial_message)
            return makeError(Kind::connectionLost);
        if (ec.category() == net::error::get_ssl_category()) return makeError(Kind::tlsFailed, ec.message());
        return makeError(Kind::io, ec.message());
    }

    // Marks the connection attempt as failed, unless close() or cancel() came first.
    void failConnect(WebSocketError error) {
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::ended) return;
            state_ = State::ended;
            // The deadline makes the pending step fail by closing the socket under it, so that
            // step's own error would be misleading and is replaced by timedOut.
            ending_ = connectTimedOut_ ? makeError(Kind::timedOut) : std::move(error);
        }
        cv_.notify_all();
        dropSocket();
    }

    // Asked at the start of each connect step, since a handler that had already succeeded still
    // runs after a cancel, and the next step could open the closed socket again. The steps just
    // return: whoever ended the attempt has recorded the error and sees to the socket.
    bool connectAbandoned() {
        std::lock_guard lock(mutex_);
        return state_ == State::ended;
    }

    void resolve() {
        if (connectAbandoned()) return;
        // One deadline covers name lookup, TCP connect, TLS and upgrade together, not each of
        // them.
        deadline_.expires_after(request_.limits.handshakeTimeout);
        deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            {
                std::lock_guard lock(self->mutex_);
                if (self->state_ != State::connecting) return;
                // Set before the pending step is aborted, so that failConnect() finds it when that
                // step's handler runs.
                self->connectTimedOut_ = true;
            }
            self->resolver_.cancel();
            beast::error_code ignored;
            beast::get_lowest_layer(*self->ws_).socket().close(ignored);
        });
        resolver_.async_resolve(endpoint_.host, endpoint_.port,
                                [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                                    if (ec) return self->failConnect(makeError(Kind::connectFailed, ec.message()));
                                    self->connect(results);
                                });
    }

    void connect(const tcp::resolver::results_type& results) {
        if (connectAbandoned()) return;
        // Tries the resolved addresses in turn and fails only when none of them accepts.
        beast::get_lowest_layer(*ws_).async_connect(
            results, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
                if (ec) return self->failConnect(makeError(Kind::connectFailed, ec.message()));
                self->tlsHandshake();
            });
    }

    void tlsHandshake() {
        if (connectAbandoned()) return;
        // The chain and the host are verified in here, against what prepare() set up.
        ws_->next_layer().async_handshake(ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->failConnect(makeError(Kind::tlsFailed, ec.message()));
            self->upgrade();
        });
    }

    void upgrade() {
        if (connectAbandoned()) return;
        auto& limits = request_.limits;
        // The websocket's own timeouts take over from here; the deadline timer still bounds the upgrade.
        beast::get_lowest_layer(*ws_).expires_never();
        // The first limit also bounds the closing handshake, so close() cannot wait forever on a
        // silent peer. The last value turns on keep-alive pings, so a quiet but living connection
        // does not hit the idle limit.
        websocket::stream_base::timeout timeouts{limits.handshakeTimeout, limits.idleTimeout, true};
        ws_->set_option(timeouts);
        ws_->read_message_max(0);  // unlimited here: readPart() enforces maxMessageBytes
        // Each send() goes out as a single frame.
        ws_->auto_fragment(false);
        // The headers are copied into the decorator because it runs later, when the request is
        // built. The caller's come second and set() replaces, so a User-Agent of theirs wins over
        // the default.
        ws_->set_option(websocket::stream_base::decorator([headers = request_.headers](websocket::request_type& req) {
            req.set(http::field::user_agent, "Hushwright");
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        // The response is a member because it has to outlive this call: the handler reads the HTTP
        // status from it when the server declines.
        ws_->async_handshake(response_, endpoint_.hostHeader, endpoint_.target,
                             [self = shared_from_this()](beast::error_code ec) {
                                 if (ec == websocket::error::upgrade_declined)
                                     return self->failConnect(makeError(Kind::handshakeRejected,
                                                                        "HTTP " + std::to_string(self->response_.result_int()),
                                                                        static_cast<int>(self->response_.result_int())));
                                 if (ec) return self->failConnect(translate(ec));
                                 self->deadline_.cancel();
                                 {
                                     std::lock_guard lock(self->mutex_);
                                     // close() or cancel() may have come while the handshake was
                                     // finishing; the connection must then stay ended and not be
                                     // opened again.
                                     if (self->state_ != State::connecting) return;
                                     self->state_ = State::open;
                                 }
                                 self->cv_.notify_all();
                             });
    }

    // Runs on the I/O thread: ends everything still outstanding on this socket.
    void dropSocket() {
        deadline_.cancel();
        resolver_.cancel();
        // Errors are ignored because the socket may never have been opened or may already be
        // closed, as when cancel() follows a failure. Closing it makes outstanding operations
        // fail, which releases callers blocked in runOnIo().
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*ws_).socket().close(ignored);
    }

    WebSocketRequest request_;
    Endpoint endpoint_;
    ssl::context tls_{ssl::context::tls_client};
    // Created by prepare() on the caller's thread and, once start() has been called, used only on
    // the I/O thread.
    std::unique_ptr<Stream> ws_;
    tcp::resolver resolver_{ioContext()};
    net::steady_timer deadline_{ioContext()};
    websocket::response_type response_;

    // This and receiveMutex_ are taken before mutex_ and held through a whole operation; mutex_ is
    // held only briefly and never while waiting for the I/O thread.
    std::mutex sendMutex_;
    std::mutex receiveMutex_;
    mutable std::mutex mutex_;  // guards the fields below
    std::condition_variable cv_;
    State state_ = State::connecting;
    // The first reason for ending, set whenever state_ is ended and not replaced afterwards.
    std::optional<WebSocketError> ending_;
    std::optional<std::uint16_t> closeCode_;
    bool connectTimedOut_ = false;
};

}  // namespace

std::shared_ptr<WebSocket> openWebSocket(WebSocketRequest request) {
    // Checked before any connection is made. Names may hold no spaces or control characters,
    // values only no line break or NUL.
    for (const auto& [name, value] : request.headers)
        if (name.empty() || hasControlOrSpace(name) || hasLineBreakOrNul(value))
            throw makeError(Kind::invalidURL, "header");
    // Parsed before the request is moved into the socket, since it reads the URL from it.
    auto endpoint = parseWssURL(request.url);
    // Destroy on the I/O thread, never on the caller's, so no Beast handler can run against a dead stream.
    std::shared_ptr<BeastWebSocket> socket(new BeastWebSocket(std::move(request), std::move(endpoint)),
                                           [](BeastWebSocket* p) { net::post(ioContext(), [p] { delete p; }); });
    // May throw; the socket then goes through the same deleter, and no connection has been
    // started.
    socket->prepare();
    socket->start();
    return socket;
}

}  // namespace Platform
