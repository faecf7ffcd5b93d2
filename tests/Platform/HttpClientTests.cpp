/*
 * Drives the HTTP client against real loopback servers, checking both what the caller gets back
 * and what the server saw. Handlers copy request details into locals of the test, which reads them
 * after the call has returned. Any HTTP status comes back as a response, while transport failures,
 * refused requests and refused redirects arrive as an HttpError whose kind the tests compare.
 * Routes are registered before the server starts, and URLs are built from the running server
 * because they carry its port.
 */
#include "Platform/Cancellation.h"
#include "Platform/HttpClient.h"
#include "support/LoopbackHttpsServer.h"
#include "support/TestCertificates.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using Platform::HttpError;
using Platform::HttpRequest;
using Platform::RedirectPolicy;
using TestSupport::LoopbackHttpsServer;

namespace {

// Gives each test a fresh client that trusts the test CA and a server that is not yet started, so
// a test can add its routes first.
class HttpClientTest : public ::testing::Test {
protected:
    std::unique_ptr<Platform::HttpClient> client =
        Platform::makeHttpClient({.caBundle = TestSupport::TestCertificates::shared().caCertificate});
    LoopbackHttpsServer server;

    // Turns an expected failure into a value to compare. If the request succeeds, the test is
    // marked failed and the returned protocol kind merely fills the return value. Exceptions other
    // than HttpError pass through to the test.
    HttpError::Kind failureOf(const HttpRequest& request, std::stop_token stop = {}) {
        try {
            client->perform(request, stop);
        } catch (const HttpError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "request to " << request.url << " succeeded";
        return HttpError::Kind::protocol;
    }

    // The process id and test name keep parallel runs and different tests apart. Calls within one
    // test share a folder, so it may be listed twice; removing it again in TearDown is harmless
    // because remove_all accepts a missing path.
    std::filesystem::path tempFile(const std::string& name) {
        auto folder = std::filesystem::temp_directory_path() /
                      ("hushwright-http-" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        folders.push_back(folder);
        return folder / name;
    }
    void TearDown() override {
        for (const auto& f : folders)
            std::filesystem::remove_all(f);
    }
    std::vector<std::filesystem::path> folders;
};

// Binary mode keeps the bytes exact for comparison. A file that can't be opened reads as an empty
// string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(HttpClientTest, PostsTheBodyAndHeadersAsGivenAndReturnsTheAnswer) {
    std::string seenBody, seenAuth, seenType, seenExpect;
    server.routes().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
        seenBody = req.body;
        seenAuth = req.get_header_value("Authorization");
        seenType = req.get_header_value("Content-Type");
        seenExpect = req.get_header_value("Expect");
        res.status = 201;
        res.set_header("X-Reply", "yes");
        res.set_content("{\"ok\":true}", "application/json");
    });
    server.start();

    // Large enough that a client would normally ask for 100-continue first.
    std::string body(2 << 20, '\0');
    // Since 7 is odd, i * 7 cut to a byte runs through all 256 values before repeating (i = 37
    // gives 259, stored as 3). The 2 MiB body thus includes zeros and line breaks, which would
    // expose any text handling on the way.
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7);
    auto response = client->perform({.method = "POST",
                                     .url = server.url("/upload"),
                                     .headers = {{"Authorization", "Bearer k"}, {"Content-Type", "x/y"}},
                                     .body = body});
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "{\"ok\":true}");
    // Lookup ignores the case of header names: the server sent X-Reply and the test asks for
    // x-REPLY. An absent header gives an empty result that tests as false.
    EXPECT_EQ(response.header("x-REPLY"), "yes");
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_FALSE(response.header("missing"));
    EXPECT_FALSE(response.truncated);
    EXPECT_EQ(seenBody, body);
    EXPECT_EQ(seenAuth, "Bearer k");
    EXPECT_EQ(seenType, "x/y");
    // httplib returns an empty string for an absent header, so this shows that no Expect header
    // was sent.
    EXPECT_EQ(seenExpect, "");
}

// Dictations to one endpoint ride one kept-alive connection: no new TCP and TLS
// handshake per request. Each connection shows as its own client port.
TEST_F(HttpClientTest, KeepsOneConnectionAlivePerEndpoint) {
    // Handlers may run on several server threads at once, so every access to ports takes this
    // lock, the test's own reads at the end included.
    std::mutex mutex;
    std::vector<int> ports;
    server.routes().Post("/v1/audio/transcriptions", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        ports.push_back(req.remote_port);
        res.set_content(R"({"text":"ok"})", "application/json");
    });
    server.routes().Get("/close", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        ports.push_back(req.remote_port);
        res.set_header("Connection", "close");
        res.set_content("bye", "text/plain");
    });
    server.start();
    const HttpRequest upload{.method = "POST",
                             .url = server.url("/v1/audio/transcriptions"),
                             .headers = {{"Authorization", "Bearer k"}},
                             .body = "audio"};
    // The ports fill in request order: 0 to 2 from these uploads, 3 from /close, 4 from the upload
    // after it, and 5 and 6 from the two concurrent callers, seven in all.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client->perform(upload).status, 200);
    // A server that closes the connection gets a fresh one, and the request still succeeds.
    EXPECT_EQ(client->perform({.url = server.url("/close")}).body, "bye");
    EXPECT_EQ(client->perform(upload).status, 200);
    // Two callers at once each get a connection of their own.
    std::vector<std::jthread> callers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 2; ++i)
        callers.emplace_back([&] { answered += client->perform(upload).status == 200; });
    // Destroying the jthreads joins them, so both callers have finished before answered is
    // compared and before the locals they refer to go away.
    callers.clear();
    EXPECT_EQ(answered, 2);

    std::lock_guard lock(mutex);
    ASSERT_EQ(ports.size(), 7u);
    EXPECT_EQ(ports[1], ports[0]);
    EXPECT_EQ(ports[2], ports[0]);
    // The /close request still travelled on the old connection; its reply ended that connection,
    // so the next upload has to show a different port.
    EXPECT_EQ(ports[3], ports[0]);
    EXPECT_NE(ports[4], ports[0]);
}

TEST_F(HttpClientTest, HandsBackEveryStatusWithItsBody) {
    server.routes().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        // The first capture group of the route is the status to send, so /status/503 answers 503
        // with "body 503". A 304 reply has no body in HTTP, hence the exception here and in the
        // expected text.
        res.status = std::stoi(req.matches[1]);
        if (res.status != 304)
            res.set_content("body " + std::string(req.matches[1]), "text/plain");
    });
    server.start();
    for (int status : {200, 206, 304, 401, 404, 500, 503}) {
        SCOPED_TRACE(status);
        auto response = client->perform({.url = server.url("/status/" + std::to_string(status))});
        // Error statuses such as 401 and 503 must come back as ordinary responses; a throw from
        // perform would fail the test.
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, status == 304 ? "" : "body " + std::to_string(status));
    }
}

TEST_F(HttpClientTest, RefusesWhatIsNotAVerifiedHttpsPeer) {
    // A server whose certificate comes from a CA the client does not trust.
    auto otherFolder = tempFile("x").parent_path() / "other-ca";
    // The second CA's files go below this test's temporary folder, so TearDown removes them with
    // it.
    auto otherCerts = TestSupport::TestCertificates::create(otherFolder);
    LoopbackHttpsServer stranger(otherCerts);
    stranger.routes().Get(
        "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    stranger.start();
    server.start();

    EXPECT_EQ(failureOf({.url = stranger.url("/")}), HttpError::Kind::tls);
    // The system store does not know the test CA either.
    auto systemTrust = Platform::makeHttpClient();
    EXPECT_THROW(systemTrust->perform({.url = server.url("/")}), HttpError);

    // These must fail as invalidRequest rather than connectionFailed, which means the URL is
    // turned down before any connection is tried. The last two lack a scheme or a host.
    for (const char* url : {"http://127.0.0.1:1/", "ftp://127.0.0.1/", "not a url", "", "https://"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(failureOf({.url = url}), HttpError::Kind::invalidRequest);
    }
}

TEST_F(HttpClientTest, CarriesPlainHttpOnlyWhenTheRequestAllowsIt) {
    LoopbackHttpsServer plain(LoopbackHttpsServer::plainHttp());
    plain.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
    plain.routes().Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/x"); });
    plain.start();
    // The target URL is built when the request arrives, by which time the plain server has started
    // and its port is known.
    server.routes().Get("/down", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url("/x")); });
    server.start();

    EXPECT_EQ(failureOf({.url = plain.url("/x")}), HttpError::Kind::invalidRequest);
    const auto answer = client->perform({.url = plain.url("/x"), .allowPlainHttp = true});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "plain");
    // Redirects within plain http follow; from https down to http they never do.
    const auto moved = client->perform(
        {.url = plain.url("/here"), .redirects = RedirectPolicy::httpsOnly, .allowPlainHttp = true});
    EXPECT_EQ(moved.body, "plain");
    // allowPlainHttp is set here as well, yet the step from https to http is refused: the
    // permission covers a request that starts on http, not a downgrade on the way.
    EXPECT_EQ(failureOf({.url = server.url("/down"), .redirects = RedirectPolicy::httpsOnly, .allowPlainHttp = true}),
              HttpError::Kind::redirectRefused);
    // The flag adds http alone to the accepted schemes; ftp stays invalid.
    EXPECT_EQ(failureOf({.url = "ftp://127.0.0.1/", .allowPlainHttp = true}), HttpError::Kind::invalidRequest);
}

TEST_F(HttpClientTest, RejectsHeadersThatWouldSplitTheRequest) {
    server.start();
    // A line break in a name or value would end the header line early and let the rest pass as a
    // header of its own. An empty name, a colon in a name and a NUL in a value are refused too.
    // The explicit length 3 keeps the NUL: built from the bare literal, the string would stop at
    // "v".
    for (auto header : std::vector<Platform::HttpHeader>{{"X-A", "v\r\nInjected: 1"},
                                                         {"X-A\nB", "v"},
                                                         {"", "v"},
                                                         {"X:Y", "v"},
                                                         {"X-A", std::string("v\0w", 3)}}) {
        // The server is running, so if a header were let through the request would get an ordinary
        // answer and failureOf would report it as a success.
        EXPECT_EQ(failureOf({.url = server.url("/"), .headers = {header}}), HttpError::Kind::invalidRequest)
            << header.name;
    }
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyAsThePolicyAllows) {
    // Same host but a different port, which makes it a different origin.
    LoopbackHttpsServer other;
    std::atomic<int> otherHits{0};
    // Starts as "unset" so that an empty string later proves the handler ran and found no
    // Authorization header.
    std::string otherAuth = "unset";
    other.routes().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
        ++otherHits;
        otherAuth = req.get_header_value("Authorization");
        res.set_content("other", "text/plain");
    });
    other.start();

    std::string sameAuth;
    std::string sameMethod;
    server.routes().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
        sameAuth = req.get_header_value("Authorization");
        sameMethod = req.method;
        res.set_content("same", "text/plain");
    });
    server.routes().Get("/to-same", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/landing", 302);
    });
    server.routes().Post("/post-303", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/landing", 303);
    });
    server.routes().Get("/to-other", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.url("/landing"), 307);
    });
    server.routes().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://127.0.0.1:" + std::to_string(other.port()) + "/landing", 301);
    });
    server.routes().Get(
        "/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    server.start();

    const std::vector<Platform::HttpHeader> bearer{{"Authorization", "Bearer secret"}};

    auto same = client->perform({.url = server.url("/to-same"), .headers = bearer});
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(same.body, "same");
    // The Location was the relative path /landing; the response reports the full address it was
    // resolved to, not the one first requested.
    EXPECT_EQ(same.url, server.url("/landing"));
    EXPECT_EQ(sameAuth, "Bearer secret");

    auto seeOther = client->perform({.method = "POST", .url = server.url("/post-303"), .body = "data"});
    EXPECT_EQ(seeOther.body, "same");
    // A 303 answer to a POST is followed with GET. The landing route is registered for GET alone,
    // so a repeated POST would not have reached it.
    EXPECT_EQ(sameMethod, "GET");

    auto unfollowed = client->perform({.url = server.url("/to-same"), .redirects = RedirectPolicy::none});
    // With following switched off, the redirect itself is the result, with its Location header
    // left for the caller to read.
    EXPECT_EQ(unfollowed.status, 302);
    EXPECT_EQ(unfollowed.header("location"), "/landing");

    // A bearer request never reaches another origin.
    EXPECT_EQ(failureOf({.url = server.url("/to-other"), .headers = bearer}),
              HttpError::Kind::redirectRefused);
    // Zero hits shows the redirect was refused before the other server was asked, not after its
    // answer came in.
    EXPECT_EQ(otherHits, 0);

    // A download may move to another https origin, but without the credentials.
    auto moved = client->perform(
        {.url = server.url("/to-other"), .headers = bearer, .redirects = RedirectPolicy::httpsOnly});
    EXPECT_EQ(moved.body, "other");
    EXPECT_EQ(otherHits, 1);
    EXPECT_EQ(otherAuth, "");

    for (auto policy : {RedirectPolicy::sameOrigin, RedirectPolicy::httpsOnly}) {
        EXPECT_EQ(failureOf({.url = server.url("/to-http"), .redirects = policy}),
                  HttpError::Kind::redirectRefused);
        // /loop points to itself, so the limit of 3 is what ends it. Running out of redirects is
        // reported with the same kind as a forbidden target.
        EXPECT_EQ(failureOf({.url = server.url("/loop"), .redirects = policy, .maxRedirects = 3}),
                  HttpError::Kind::redirectRefused);
    }
    EXPECT_EQ(otherHits, 1);
}

TEST_F(HttpClientTest, StopsReadingAtTheByteLimit) {
    server.routes().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(4 << 20, 'x'), "application/json");
    });
    server.routes().Get("/exact", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1000, 'y'), "text/plain");
    });
    server.start();

    // The page is 4 MiB and the cap 64 KiB. Reaching the cap is not an error: the call returns
    // status 200 with the first 65,536 bytes and sets truncated.
    auto huge = client->perform({.url = server.url("/huge"), .maxResponseBytes = 64 * 1024});
    EXPECT_EQ(huge.status, 200);
    EXPECT_TRUE(huge.truncated);
    EXPECT_EQ(huge.body.size(), 64u * 1024);
    EXPECT_EQ(huge.bodyBytes, 64u * 1024);

    // A body of exactly the limit counts as complete; truncated needs at least one byte more.
    auto exact = client->perform({.url = server.url("/exact"), .maxResponseBytes = 1000});
    EXPECT_FALSE(exact.truncated);
    EXPECT_EQ(exact.body.size(), 1000u);

    auto file = tempFile("capped.bin");
    auto streamed =
        client->perform({.url = server.url("/huge"), .maxResponseBytes = 100000, .bodyFile = file});
    // The cap applies to a file in the same way: 100,000 bytes are written, and the in-memory body
    // stays empty because the data went to disk.
    EXPECT_TRUE(streamed.truncated);
    EXPECT_TRUE(streamed.body.empty());
    EXPECT_EQ(std::filesystem::file_size(file), 100000u);
}

TEST_F(HttpClientTest, StreamsSuccessfulBodiesToAFileWithProgress) {
    const std::string payload(300000, 'p');
    server.routes().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
        // A ranged request gets 206 and the first 1,000 bytes whatever range it names, which is
        // enough to check appending.
        if (req.has_header("Range")) {
            res.status = 206;
            res.set_content(payload.substr(0, 1000), "application/octet-stream");
        } else {
            res.set_content(payload, "application/octet-stream");
        }
    });
    server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    server.routes().Get("/huge-error", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        // Announces 64 MiB but builds it in blocks of at most 64 KiB as they are asked for, so the
        // client can break off early without the whole page ever being in memory.
        res.set_content_provider(64u << 20, "text/html", [](size_t, size_t length, httplib::DataSink& sink) {
            const std::string block(std::min<size_t>(length, 64 * 1024), 'e');
            return sink.write(block.data(), block.size());
        });
    });
    server.start();

    auto file = tempFile("model.partial");
    std::vector<Platform::HttpProgress> progress;
    auto whole = client->perform(
        {.url = server.url("/file"), .bodyFile = file, .onProgress = [&](const Platform::HttpProgress& p) {
             progress.push_back(p);
         }});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.bodyBytes, payload.size());
    EXPECT_EQ(readFile(file), payload);
    // Must be fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().bytesReceived, payload.size());
    EXPECT_EQ(progress.back().expectedBytes, payload.size());
    // Strictly rising counts: no report may repeat the previous total or fall below it.
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_LT(progress[i - 1].bytesReceived, progress[i].bytesReceived);

    // Appending must keep what is there: 300,000 bytes from the first download plus 1,000 from the
    // 206 reply make 301,000. A 206 counts as success here, so its body goes to the file.
    auto resumed = client->perform({.url = server.url("/file"),
                                    .headers = {{"Range", "bytes=0-999"}},
                                    .bodyFile = file,
                                    .appendToFile = true});
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(std::filesystem::file_size(file), payload.size() + 1000);

    // An error page is not a model file: it stays in memory and the file is left alone.
    auto other = tempFile("untouched.partial");
    auto missing = client->perform({.url = server.url("/missing"), .bodyFile = other});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "not here");
    EXPECT_FALSE(std::filesystem::exists(other));

    // However long the error page, only its first bytes are read, and they are
    // reported with their status so a caller can tell them from the file.
    std::vector<Platform::HttpProgress> errorProgress;
    // The caller's limit of 1 GiB exceeds the 64 MiB page, so the truncation below can only come
    // from the separate cap on error bodies, errorBodyBytes.
    auto huge = client->perform({.url = server.url("/huge-error"),
                                 .maxResponseBytes = 1u << 30,
                                 .bodyFile = other,
                                 .onProgress = [&](const Platform::HttpProgress& p) { errorProgress.push_back(p); }});
    EXPECT_EQ(huge.status, 404);
    EXPECT_TRUE(huge.truncated);
    EXPECT_EQ(huge.body.size(), Platform::errorBodyBytes);
    EXPECT_FALSE(std::filesystem::exists(other));
    ASSERT_FALSE(errorProgress.empty());
    EXPECT_EQ(errorProgress.back().status, 404);
    EXPECT_EQ(progress.back().status, 200);

    // The client does not create missing folders; a target that can't be opened is reported as a
    // file error.
    EXPECT_EQ(failureOf({.url = server.url("/file"), .bodyFile = file.parent_path() / "no-such-dir" / "x"}),
              HttpError::Kind::file);
}

TEST_F(HttpClientTest, EndsPromptlyWhenCancelledOrTimedOut) {
    server.routes().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
        // Holds the request open without sending a byte until the server stops, then returns so
        // that the handler's thread can end.
        server.waitForStop();
        res.set_content("late", "text/plain");
    });
    server.routes().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
            // Either the server stops within 30 ms and the stream ends, or one more byte goes out,
            // giving a slow but steady reply.
            if (server.waitForStop(30ms))
                return false;
            sink.write("x", 1);
            return true;
        });
    });
    server.start();

    // Cancelled from another thread while waiting for an answer, and while reading one.
    for (const char* path : {"/silent", "/trickle"}) {
        SCOPED_TRACE(path);
        // Made anew for each path, since a stop request can't be taken back and would cancel the
        // second call before it began.
        std::stop_source stop;
        std::jthread canceller([&] {
            std::this_thread::sleep_for(100ms);
            stop.request_stop();
        });
        // Zero switches a time limit off, so only the stop request after about 100 ms can end
        // these calls.
        EXPECT_THROW(client->perform({.url = server.url(path), .totalTimeout = 0ms, .idleTimeout = 0ms},
                                     stop.get_token()),
                     Platform::CancellationError);
    }
    std::stop_source already;
    already.request_stop();
    // With the stop requested beforehand, the call has to throw although the server is ready to
    // answer.
    EXPECT_THROW(client->perform({.url = server.url("/trickle")}, already.get_token()),
                 Platform::CancellationError);

    // No byte for a while ends the call; a steady trickle only ends at the total limit.
    EXPECT_EQ(failureOf({.url = server.url("/silent"), .totalTimeout = 0ms, .idleTimeout = 150ms}),
              HttpError::Kind::timedOut);
    // Bytes arrive about every 30 ms, well inside the 200 ms idle limit, so it is the 300 ms total
    // that ends this call. The silent request above is the reverse: no total limit, ended by 150
    // ms without data.
    EXPECT_EQ(failureOf({.url = server.url("/trickle"), .totalTimeout = 300ms, .idleTimeout = 200ms}),
              HttpError::Kind::timedOut);
}

TEST_F(HttpClientTest, ReportsAConnectionClosedMidMessage) {
    server.routes().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        // Promises 1,000 bytes but sends 9: the first call, at offset 0, writes the opening of a
        // JSON object, and the next returns false, which drops the connection. The partial body
        // must surface as a failure, not as a short response.
        res.set_content_provider(1000, "application/json",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0)
                                         return false;
                                     sink.write("{\"text\":\"", 9);
                                     return true;
                                 });
    });
    server.start();
    EXPECT_EQ(failureOf({.url = server.url("/cut")}), HttpError::Kind::connectionFailed);

    // The port is saved before the stop, so the second request goes to an address where the server
    // no longer listens.
    const int port = server.port();
    server.stop();
    EXPECT_EQ(failureOf({.url = "https://127.0.0.1:" + std::to_string(port) + "/"}),
              HttpError::Kind::connectionFailed);
}

TEST_F(HttpClientTest, SaysSoWhenTheReplyHeadersAreTooLarge) {
    server.routes().Get("/fat", [](const httplib::Request&, httplib::Response& res) {
        // 200 KiB in a single header, while the body is tiny, so the size of the headers alone
        // causes the failure.
        res.set_header("X-Padding", std::string(200 * 1024, 'h'));
        res.set_content("{}", "application/json");
    });
    server.start();
    // Written out instead of using failureOf because the message is checked as well as the kind.
    try {
        client->perform({.url = server.url("/fat")});
        ADD_FAILURE() << "an oversized header was accepted";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::protocol);
        EXPECT_STREQ(e.what(), "the reply's headers were too large");
    }
}

TEST(HttpOrigin, NormalisesSchemeHostAndPort) {
    // The origin is the lower-cased scheme and host plus an explicit port, 443 for https and 80
    // for http when none is given; path and query are dropped. So an address with :443 and one
    // without compare equal, while :8443 stays distinct. Input without scheme and host gives an
    // empty string.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://Example.COM/v1/x", "https://example.com:443"},
        {"https://example.com:443/", "https://example.com:443"},
        {"https://example.com:8443/a?b", "https://example.com:8443"},
        {"http://example.com/", "http://example.com:80"},
        {"https://127.0.0.1:5000", "https://127.0.0.1:5000"},
        {"/relative/path", ""},
        {"", ""},
    };
    for (const auto& [url, origin] : cases)
        EXPECT_EQ(Platform::httpOrigin(url), origin) << url;
}

} // namespace
