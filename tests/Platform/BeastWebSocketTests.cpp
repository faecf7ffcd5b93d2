/*
 * Exercises the WebSocket client against a shared TLS server on loopback, whose URL path selects
 * how it behaves, and against a listener that never answers. The fixture builds requests that
 * trust that server's CA and turns a thrown WebSocketError into its kind, so most tests compare
 * one enum value. Bad URLs, headers and CA bundles must fail in openWebSocket itself, while
 * connection, TLS and upgrade failures surface from the first send or receive. Blocking calls that
 * another thread must end run in std::async and are waited for with a deadline.
 */
#include "Platform/WebSocket.h"

#include "support/LoopbackWssServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Platform::WebSocketErrorKind;
using Platform::WebSocketMessage;

class WebSocketTest : public ::testing::Test {
protected:
    // Trust points at the test server's own CA even when the URL names another port; a test that
    // wants other trust changes caBundlePath afterwards.
    static Platform::WebSocketRequest requestTo(const std::string& url, Platform::WebSocketLimits limits = {}) {
        Platform::WebSocketRequest r;
        r.url = url;
        r.caBundlePath = server().caBundlePath();
        r.limits = limits;
        return r;
    }
    static Platform::WebSocketRequest request(const std::string& path, Platform::WebSocketLimits limits = {}) {
        return requestTo(server().url(path), limits);
    }
    static std::string loopback(int port) { return "wss://127.0.0.1:" + std::to_string(port) + "/"; }

    // Only WebSocketError is caught, so another exception type leaves the helper and fails the
    // test by itself. A call that does not throw is recorded as a failure; the io returned then is
    // only a filler, which no test here expects.
    template <class F>
    static WebSocketErrorKind failureOf(F&& f) {
        try {
            f();
        } catch (const Platform::WebSocketError& e) {
            EXPECT_NE(std::string(e.what()), "");
            return e.kind();
        }
        ADD_FAILURE() << "no WebSocketError";
        return WebSocketErrorKind::io;
    }

    static TestSupport::LoopbackWssServer& server() { return TestSupport::LoopbackWssServer::shared(); }
};

// A listening TCP socket on loopback that never speaks: connects succeed, handshakes stall.
struct SilentListener {
    int fd = -1;
    int port = 0;
    SilentListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so sin_port stays 0 and the kernel picks a free port at bind.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The kernel completes up to a few connections from the backlog without accept being
        // called, which is why a client's connect succeeds here.
        listen(fd, 4);
        // bind was given port 0, so the real port has to be read back; it comes in network byte
        // order.
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~SilentListener() { close(fd); }
};

TEST_F(WebSocketTest, EchoesTextAndBinaryAndSendsHeadersAndCloseCode) {
    auto req = request("/echo");
    req.headers = {{"Authorization", "Bearer secret-key"}};
    auto ws = Platform::openWebSocket(req);
    ws->send(WebSocketMessage::text("{\"hello\":\"日本語\"}"));
    auto reply = ws->receive();
    EXPECT_EQ(reply.kind, WebSocketMessage::Kind::text);
    EXPECT_EQ(reply.data, "{\"hello\":\"日本語\"}");

    // The length is given because the data starts with a NUL: built from the bare literal, the
    // string would end before its first byte.
    std::string bytes("\x00\x01\xff\x7f", 4);
    ws->send(WebSocketMessage::binary(bytes));
    reply = ws->receive();
    EXPECT_EQ(reply.kind, WebSocketMessage::Kind::binary);
    EXPECT_EQ(reply.data, bytes);

    // An empty message is still a message: the echo must arrive as one with no data instead of
    // being skipped.
    ws->send(WebSocketMessage::text(""));
    EXPECT_EQ(ws->receive().data, "");
    ws->close(1001);
    EXPECT_EQ(failureOf([&] { ws->send(WebSocketMessage::text("late")); }), WebSocketErrorKind::closed);

    // The server notes the header and close code on its own side of the connection, so the record
    // is waited for, not read straight away.
    auto events = server().waitForEventsOf("/echo", 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["authorization"], "Bearer secret-key");
    EXPECT_EQ(events[0]["closeCode"], 1001);
}

TEST_F(WebSocketTest, SendsAndReceivesConcurrentlyFromTwoThreads) {
    auto ws = Platform::openWebSocket(request("/echo"));
    constexpr int count = 200;
    // The reader starts before the first send, so a receive may already be waiting while this
    // thread writes on the same socket.
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::string> got;
        for (int i = 0; i < count; ++i) got.push_back(ws->receive().data);
        return got;
    });
    // Message i has 1000 + i bytes, all of value i: message 5 is 1005 bytes of 5. A lost, swapped
    // or merged message therefore shows at its index. Binary is needed because from i = 128 on
    // such a run is not valid UTF-8.
    for (int i = 0; i < count; ++i) ws->send(WebSocketMessage::binary(std::string(1000 + i, static_cast<char>(i))));
    // Joins the reader and rethrows whatever a receive threw there.
    auto got = reader.get();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(got[i], std::string(1000 + i, static_cast<char>(i)));
    ws->close(1001);
}

TEST_F(WebSocketTest, RefusesBadURLsAndHeadersBeforeConnecting) {
    // Each entry must be refused by openWebSocket itself, as no send or receive follows. The CR LF
    // in the last one would otherwise end the request line and start a header of its own.
    const std::vector<std::string> urls = {
        "ws://127.0.0.1/",          // never without TLS
        "https://127.0.0.1/",       //
        "wss://",                   // no host
        "wss:///path",              //
        "wss://user@127.0.0.1/",    // no credentials in the URL
        "wss://127.0.0.1:99999/",   // port out of range
        "wss://127.0.0.1:12x/",     //
        "wss://127.0.0.1/a b",      // no blanks in the request line
        "wss://127.0.0.1/a\r\nX: y",
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        EXPECT_EQ(failureOf([&] { Platform::openWebSocket(requestTo(url)); }), WebSocketErrorKind::invalidURL);
    }
    // The URL is good here; header faults are reported under the same invalidURL kind. A line
    // break in a value would add a second header, and a blank is not allowed in a header name.
    auto req = request("/echo");
    req.headers = {{"Authorization", "Bearer k\r\nX-Injected: 1"}};
    EXPECT_EQ(failureOf([&] { Platform::openWebSocket(req); }), WebSocketErrorKind::invalidURL);
    req.headers = {{"Bad Name", "v"}};
    EXPECT_EQ(failureOf([&] { Platform::openWebSocket(req); }), WebSocketErrorKind::invalidURL);
}

TEST_F(WebSocketTest, VerifiesTheServerCertificate) {
    // The system trust store does not know the test CA, so the header carrying the key is never sent.
    auto req = request("/echo");
    req.caBundlePath.clear();
    req.headers = {{"Authorization", "Bearer secret-key"}};
    // Opening still succeeds: the certificate is judged during the handshake, so the first send is
    // what reports it.
    auto ws = Platform::openWebSocket(req);
    EXPECT_EQ(failureOf([&] { ws->send(WebSocketMessage::text("x")); }), WebSocketErrorKind::tlsFailed);
    // A name the certificate does not carry fails even with the right CA.
    req = request("/echo");
    // The same loopback address in its IPv4-mapped IPv6 form.
    req.url = "wss://[::ffff:127.0.0.1]:" + std::to_string(server().port()) + "/echo";
    ws = Platform::openWebSocket(req);
    const auto kind = failureOf([&] { ws->receive(); });
    // Where that address cannot be reached the attempt ends before TLS begins, so connectFailed is
    // accepted too.
    EXPECT_TRUE(kind == WebSocketErrorKind::tlsFailed || kind == WebSocketErrorKind::connectFailed);
    // A CA bundle that cannot be read is refused at once.
    req = request("/echo");
    req.caBundlePath = "/nonexistent/ca.pem";
    EXPECT_EQ(failureOf([&] { Platform::openWebSocket(req); }), WebSocketErrorKind::tlsFailed);
}

TEST_F(WebSocketTest, ReportsConnectionFailures) {
    int closedPort;
    {
        // Borrowed only for its port number: the socket closes at the end of this block, and the
        // connect below finds nobody listening.
        SilentListener gone;
        closedPort = gone.port;
    }
    auto ws = Platform::openWebSocket(requestTo(loopback(closedPort)));
    EXPECT_EQ(failureOf([&] { ws->receive(); }), WebSocketErrorKind::connectFailed);

    SilentListener silent;
    Platform::WebSocketLimits limits;
    // The TCP connect succeeds, so only this limit can end the attempt.
    limits.handshakeTimeout = std::chrono::milliseconds(100);
    ws = Platform::openWebSocket(requestTo(loopback(silent.port), limits));
    EXPECT_EQ(failureOf([&] { ws->send(WebSocketMessage::text("x")); }), WebSocketErrorKind::timedOut);

    ws = Platform::openWebSocket(request("/reject"));
    // Caught by hand because failureOf would drop the HTTP status.
    try {
        ws->receive();
        ADD_FAILURE() << "upgrade accepted";
    } catch (const Platform::WebSocketError& e) {
        EXPECT_EQ(e.kind(), WebSocketErrorKind::handshakeRejected);
        EXPECT_EQ(e.status(), 403);
    }
}

TEST_F(WebSocketTest, ReportsWhatTheServerDidWrong) {
    Platform::WebSocketLimits small;
    // 65536 bytes, the cap that the message from /huge has to exceed.
    small.maxMessageBytes = 64 * 1024;
    struct Case {
        std::string path;
        WebSocketErrorKind kind;
        // Stays empty unless the server's close frame gave a code, so the failures without one
        // must report none.
        std::optional<std::uint16_t> closeCode{};
    };
    const std::vector<Case> cases = {
        {"/huge", WebSocketErrorKind::messageTooLarge},
        {"/invalid-utf8", WebSocketErrorKind::protocolViolation},
        {"/truncated", WebSocketErrorKind::connectionLost},
        {"/drop", WebSocketErrorKind::connectionLost},
        {"/close1011", WebSocketErrorKind::closed, 1011},
        // The close frame is kept although the TLS stream then ends without close_notify.
        {"/close4001-cut", WebSocketErrorKind::closed, 4001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto ws = Platform::openWebSocket(request(c.path, small));
        // This send has to succeed for each script; only the second may find the connection
        // already gone.
        ws->send(WebSocketMessage::text("{}"));
        try {
            ws->send(WebSocketMessage::text(""));  // the end of audio, which some scripts wait for
        } catch (const Platform::WebSocketError&) {
            // a script that already dropped the connection
        }
        EXPECT_EQ(failureOf([&] { ws->receive(); }), c.kind);
        EXPECT_EQ(ws->closeCode(), c.closeCode);
        // Closing after a failure must not throw, or the case would fail here.
        ws->close(1001);
    }
}

TEST_F(WebSocketTest, CancelAndCloseUnblockAPendingReceive) {
    for (const bool useCancel : {true, false}) {
        SCOPED_TRACE(useCancel ? "cancel" : "close");
        auto ws = Platform::openWebSocket(request("/never"));
        ws->send(WebSocketMessage::text("{}"));
        // Declared after ws, so it is destroyed first: the future of std::async waits for its
        // thread, which still uses the socket.
        auto pending = std::async(std::launch::async, [&] { return failureOf([&] { ws->receive(); }); });
        // Still waiting after 50 ms shows that the receive is blocked, not already failed, before
        // it is interrupted.
        ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        if (useCancel)
            ws->cancel();
        else
            ws->close(1001);
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(pending.get(), useCancel ? WebSocketErrorKind::cancelled : WebSocketErrorKind::closed);
        // Idempotent, and later calls fail the same way.
        ws->cancel();
        ws->close(1001);
        // The first ending wins: close after cancel still reports cancelled, and cancel after
        // close still reports closed.
        EXPECT_EQ(failureOf([&] { ws->receive(); }), useCancel ? WebSocketErrorKind::cancelled : WebSocketErrorKind::closed);
    }
}

TEST_F(WebSocketTest, CancelBeforeTheConnectionIsUpEndsTheAttempt) {
    SilentListener silent;
    auto ws = Platform::openWebSocket(requestTo(loopback(silent.port)));
    auto pending = std::async(std::launch::async, [&] { return failureOf([&] { ws->send(WebSocketMessage::text("x")); }); });
    // This may run before or after the send has begun on the other thread; both orders must end in
    // cancelled.
    ws->cancel();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pending.get(), WebSocketErrorKind::cancelled);
}

}  // namespace
