/*
 * Runs the cloud transcription upload against a local TLS server and compares what that server
 * received, or the error the caller gets, with the expected values. SetUp prepares the path, a
 * good reply and a key; a test changes what it needs and then calls run(), which starts
 * transcribe() on the fixture's shared services. await() drives the queue until the future
 * settles, and only then does seen() describe the latest request. The transport tests replace the
 * server with peers that fail in different ways, and the last test calls multipartBody directly.
 */
#include "Hushwright/Recognition/CloudServiceFixture.h"
#include "Hushwright/Recognition/CloudTranscriber.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
using Hushwright::CloudTranscriber::multipartBody;
using Hushwright::CloudTranscriber::transcribe;
using Platform::HttpError;
using VoiceCore::CloudError;
using VoiceCore::CloudProvider;
using VoiceCore::RecognitionLanguage;
using VoiceCore::RecognitionLanguagePreferences;

namespace {

// A single language, which the upload names as "ja". With two languages the field is left out.
const RecognitionLanguagePreferences japaneseOnly{RecognitionLanguage::japanese};

class CloudTranscriberTest : public CloudTesting::CloudServiceFixture {
protected:
    // Everything a successful upload needs. Tests replace the reply or the key afterwards, before
    // they call run().
    void SetUp() override {
        serve("/v1/audio/transcriptions");
        replyWith(200, R"({"text":" こんにちは "})");
        keys.setKey("sk-test", CloudProvider::openAICompatible);
    }

    // The defaults describe a request that succeeds, so a test names only what it varies. The term
    // passed here shows up again in the Soniox test.
    Platform::Future<std::string> run(std::string model = "whisper-1", std::string base = "",
                                      RecognitionLanguagePreferences languages = japaneseOnly,
                                      CloudProvider provider = CloudProvider::openAICompatible,
                                      std::stop_token stop = {}) {
        return transcribe(samples, provider, std::move(model), std::move(base), languages, {"用語"}, services,
                          stop);
    }

    // A tenth of a second at 16 kHz. The WAV comparison encodes these same samples again, so they
    // must not change between the upload and the check.
    std::vector<float> samples = std::vector<float>(1600, 0.25f);
};

TEST_F(CloudTranscriberTest, UploadsTheRecordingAsMultipartWav) {
    EXPECT_EQ(await(run()).value(), " こんにちは "); // as received, untrimmed

    const auto s = seen();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, "/v1/audio/transcriptions");
    EXPECT_EQ(s.authorization, "Bearer sk-test");
    std::smatch m;
    // The boundary is random, so the test checks its shape and captures it to rebuild a body of
    // the same length.
    ASSERT_TRUE(std::regex_match(
        s.contentType, m,
        std::regex("multipart/form-data; boundary=(pamuli-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                   "[0-9A-F]{4}-[0-9A-F]{12})")))
        << s.contentType;
    // Encoded by the shared wav() function: this checks that the file part carries exactly those
    // bytes, not that the encoding itself is right.
    const std::string wav = VoiceCore::CloudRecognition::wav(samples, 16000);
    EXPECT_EQ(s.contentLength,
              std::to_string(multipartBody(std::string(m[1]), "whisper-1", "ja", wav).size()));
    using CloudTesting::Part;
    // A part lists file name, content type and content. Comparing the whole map also fails on an
    // extra field, so this shows that the terms given to run() are not sent to this provider.
    EXPECT_EQ(s.parts, (std::map<std::string, Part>{{"model", {"", "", "whisper-1"}},
                                                    {"response_format", {"", "", "json"}},
                                                    {"language", {"", "", "ja"}},
                                                    {"file", {"audio.wav", "audio/wav", wav}}}));
}

// A blank model name, even one made of an ideographic space, gives way to the default, while any
// other name is sent with its spaces intact. The base URL is trimmed instead, and a slash at its
// end does not double: "/v1/" and "/v1" both reach /v1/audio/transcriptions.
TEST_F(CloudTranscriberTest, FillsInDefaultsAndLanguageAsTheSettingsSay) {
    struct Case {
        std::string model, base;
        RecognitionLanguagePreferences languages;
        std::string expectedModel;
        // Empty means that the form must have no language field at all, which is different from a
        // field with no content. Two distinct languages give that; the same language stored twice
        // counts as one and is sent.
        std::optional<std::string> expectedLanguage;
    };
    const RecognitionLanguagePreferences both{RecognitionLanguage::japanese, RecognitionLanguage::english};
    const std::vector<Case> cases{
        {"   ", "", japaneseOnly, "gpt-4o-transcribe", "ja"},
        {"\u3000\n", "", japaneseOnly, "gpt-4o-transcribe", "ja"},
        {" my-model ", "", japaneseOnly, " my-model ", "ja"},
        {"m", server.url("/v1/"), RecognitionLanguagePreferences{RecognitionLanguage::english}, "m", "en"},
        {"m", "  " + server.url("/v1") + " \n", both, "m", std::nullopt},
        {"m", "",
         RecognitionLanguagePreferences::stored(RecognitionLanguage::english, RecognitionLanguage::english),
         "m", "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " | " + c.base);
        ASSERT_TRUE(await(run(c.model, c.base, c.languages)).hasValue());
        // Read after the await, because it describes the latest request and each round replaces
        // the one before.
        const auto s = seen();
        EXPECT_EQ(s.path, "/v1/audio/transcriptions");
        ASSERT_TRUE(s.parts.count("model"));
        EXPECT_EQ(s.parts.at("model").content, c.expectedModel);
        if (c.expectedLanguage) {
            ASSERT_TRUE(s.parts.count("language"));
            EXPECT_EQ(s.parts.at("language").content, *c.expectedLanguage);
        } else {
            EXPECT_FALSE(s.parts.count("language"));
        }
    }
}

// The rest of the content type is fixed, so two different headers mean two different boundaries.
// The request count confirms that both uploads arrived and that one header was not read twice.
TEST_F(CloudTranscriberTest, EveryUploadHasItsOwnBoundary) {
    ASSERT_TRUE(await(run()).hasValue());
    const std::string first = seen().contentType;
    ASSERT_TRUE(await(run()).hasValue());
    EXPECT_NE(first, seen().contentType);
    EXPECT_EQ(seen().requests, 2);
}

// The order of the checks matters: the second row lacks a key and has a bad URL, and the missing
// key is what gets reported. With a key, plain http, an upper-case scheme and https without a host
// are all refused.
TEST_F(CloudTranscriberTest, RefusesBeforeConnectingWithoutKeyOrEndpoint) {
    const std::vector<std::tuple<bool, std::string, CloudError>> cases{
        {false, "", CloudError::missingKey()},
        {false, "http://insecure.example/v1", CloudError::missingKey()},
        {true, "   ", CloudError::invalidEndpoint()},
        {true, "http://127.0.0.1/v1", CloudError::invalidEndpoint()},
        {true, "HTTPS://127.0.0.1/v1", CloudError::invalidEndpoint()},
        {true, "https://", CloudError::invalidEndpoint()},
    };
    for (const auto& [withKey, base, expected] : cases) {
        SCOPED_TRACE(base);
        // SetUp has already stored a key, so the rows without one must take it away again.
        keys.setKey(withKey ? std::optional<std::string>("k") : std::nullopt,
                    CloudProvider::openAICompatible);
        EXPECT_EQ(errorText(await(run("m", base)).error()), cloudError(expected));
    }
    // Counted over all the rows: not one of them may have reached the server.
    EXPECT_EQ(seen().requests, 0);
}

// multipartBody writes values as they are, so a line break or quote in the name would change the
// form around it. A break at the very end is refused as well, not trimmed away.
TEST_F(CloudTranscriberTest, RefusesModelNamesThatWouldBreakTheForm) {
    keys.setKey(std::optional<std::string>("k"), CloudProvider::openAICompatible);
    for (const std::string model : {"a\r\nb", "line\n", "quo\"te"}) {
        SCOPED_TRACE(model);
        EXPECT_EQ(errorText(await(run(model)).error()),
                  std::string("other: ") + Hushwright::CloudTranscriber::unsafeModelNameMessage);
    }
    EXPECT_EQ(seen().requests, 0);
}

// A failed status keeps its number and takes its message only from the JSON error object, so the
// HTML page gives an empty one. A 200 still has to be complete JSON in valid UTF-8 with a text
// field. The huge row is well-formed, with 5 << 20 = 5242880 letters, so only its size can make it
// fail.
TEST_F(CloudTranscriberTest, TurnsBadRepliesIntoCloudErrors) {
    struct Case {
        const char* name;
        int status;
        std::string body, type;
        CloudError expected;
    };
    const std::vector<Case> cases{
        {"401 with message", 401, R"({"error":{"message":"Invalid key"}})", "application/json",
         CloudError::http(401, "Invalid key")},
        {"429 without body", 429, "", "text/plain", CloudError::http(429, "")},
        {"500 not JSON", 500, "<html>oops</html>", "text/html", CloudError::http(500, "")},
        {"200 without text", 200, R"({"result":"x"})", "application/json", CloudError::malformedResponse()},
        {"200 HTML", 200, "<html>hello</html>", "text/html", CloudError::malformedResponse()},
        {"200 truncated JSON", 200, R"({"text":"abc)", "application/json", CloudError::malformedResponse()},
        {"200 not UTF-8", 200, "{\"text\":\"\xff\xfe\"}", "application/json",
         CloudError::malformedResponse()},
        {"200 huge", 200, "{\"text\":\"" + std::string(5 << 20, 'a') + "\"}", "application/json",
         CloudError::malformedResponse()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replyWith(c.status, c.body, c.type);
        EXPECT_EQ(errorText(await(run()).error()), cloudError(c.expected));
    }
}

TEST_F(CloudTranscriberTest, AReplyCutShortReadsAsANetworkFailure) {
    setReply([](const httplib::Request&, httplib::Response& res) {
        // Promises 100 bytes and sends 4. The next call comes with offset 4 and returns false,
        // which makes httplib drop the connection with 96 bytes still owed. Truncated JSON of the
        // declared length is a malformed response instead.
        res.set_content_provider(100, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0)
                return false;
            sink.write("{\"te", 4);
            return true;
        });
    });
    EXPECT_EQ(errorText(await(run()).error()), cloudError(CloudError::timedOut()));
}

TEST_F(CloudTranscriberTest, ASilentServiceEndsAtTheSixtySecondLimit) {
    replyNever();
    auto f = run();
    // The clock may move only once the request is with the server, so that the limit is tested on
    // an upload in progress.
    waitForRequests(1);
    // The queue's clock is moved by hand, so the minute costs no real time. At 59 seconds the
    // future must still be open, and one second more has to end it.
    queue.advance(59s);
    EXPECT_FALSE(f.ready());
    queue.advance(1s);
    EXPECT_EQ(errorText(await(f).error()), cloudError(CloudError::timedOut()));
}

TEST_F(CloudTranscriberTest, TheRequestsOwnTimeoutCanEndTheUploadFirst) {
    // Limits have to be set before run() starts the request. This one passes in real time, unlike
    // the queue's 60 seconds.
    services.limits.requestTimeout = 100ms;
    replyNever();
    EXPECT_EQ(errorText(await(run()).error()), cloudError(CloudError::timedOut()));
}

// A shorter idle or connect timeout would end a slow upload before its total limit, so both must
// be at least as long, while the total must match exactly. Nothing is sent here.
TEST(CloudRequestTimeouts, NoClientDefaultEndsARequestBeforeItsOwnLimit) {
    Hushwright::CloudLimits limits;
    const auto request = Hushwright::bearerPost("https://host/v1", "k", "text/plain", "", limits);
    EXPECT_EQ(request.totalTimeout, limits.requestTimeout);
    EXPECT_GE(request.idleTimeout, limits.requestTimeout);
    EXPECT_GE(request.connectTimeout, limits.requestTimeout);
}

// Peers that fail the exchange at each step a network can, none of them off
// this machine: nothing listening, a host name that does not resolve, a certificate we do not trust,
// a peer that never speaks, one that resets the connection. The user reads the
// network text in every case, never the transport's English.
class TransportFailures : public CloudTranscriberTest {
protected:
    // A listening socket on 127.0.0.1 whose accepted connections `onAccept` handles on a thread.
    struct Peer {
        // The socket is bound and listening before the thread starts, so url() is valid at once
        // and an early connection waits in the backlog. The handler takes over the client
        // descriptor and has to close it or keep it.
        explicit Peer(std::function<void(int)> onAccept) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            socklen_t length = sizeof address;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
            port = ntohs(address.sin_port);
            ::listen(fd, 8);
            // One thread serves the connections in turn, so a handler that blocks also holds up
            // the next client.
            thread = std::thread([this, onAccept = std::move(onAccept)] {
                for (;;) {
                    const int client = ::accept(fd, nullptr, nullptr);
                    // The way out of the loop: the destructor shuts the listening socket down and
                    // accept fails.
                    if (client < 0)
                        return;
                    onAccept(client);
                }
            });
        }
        // The shutdown has to come before the join, since it wakes the thread from accept; joining
        // first would wait forever.
        ~Peer() {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            thread.join();
        }
        std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/v1"; }
        int fd = -1;
        int port = 0;
        std::thread thread;
    };

    // The port was free a moment ago and its socket never listened, so a connection to it is
    // refused.
    static int closedPort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }
};

TEST_F(TransportFailures, EveryKindReadsAsTheNetworkText) {
    // Declared before the peer so that it outlives the thread that appends to it.
    std::vector<int> heldOpen;
    Peer silent([&heldOpen](int client) { heldOpen.push_back(client); });  // accepted, never answered
    Peer resetting([](int client) {
        // Lingering switched on with a time of zero makes close send a reset instead of an orderly
        // end.
        const linger abort{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        // Waits for the client's first bytes, so the reset falls inside the TLS handshake and not
        // before it.
        char hello[512];
        [[maybe_unused]] auto n = ::read(client, hello, sizeof hello);
        ::close(client);  // RST in answer to the TLS hello
    });
    auto untrusting = Platform::makeHttpClient();  // the system's store: the loopback certificate is unknown
    struct Case {
        const char* what;
        std::string base;
        // Borrowed from http or untrusting, which both outlive the table. One row needs the client
        // that does not know the test authority.
        Platform::HttpClient* client;
    };
    const Case cases[] = {
        {"refused", "https://127.0.0.1:" + std::to_string(closedPort()) + "/v1", http.get()},
        // A label past DNS's 63 bytes: the resolver refuses it without sending a query.
        {"unknown host", "https://" + std::string(64, 'h') + ".invalid/v1", http.get()},
        {"untrusted certificate", server.url("/v1"), untrusting.get()},
        {"silent peer", silent.url(), http.get()},
        {"reset", resetting.url(), http.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own base URL and client but shares the stored key. Without that key
        // the call would end as a missing key before it ever connected.
        Hushwright::CloudServices peer{queue, network, *c.client, keys, c.base, nullptr};
        peer.limits.requestTimeout = 2s;  // the silent peer's wait, in real time
        const auto outcome = await(transcribe(samples, CloudProvider::openAICompatible, "m", "", japaneseOnly, {},
                                              peer, {}));
        ASSERT_FALSE(outcome.hasValue());
        EXPECT_EQ(errorText(outcome.error()), cloudError(CloudError::timedOut()));
    }
    // Closed only after the last row: closing earlier would turn the silent peer into one that
    // hangs up.
    for (int client : heldOpen)
        ::close(client);
}

TEST_F(CloudTranscriberTest, CancellingTheCallerCancelsTheUpload) {
    replyNever();
    std::stop_source stop;
    auto f = run("m", "", japaneseOnly, CloudProvider::openAICompatible, stop.get_token());
    // Stopping before the request arrives would not show that an upload already under way is
    // cancelled.
    waitForRequests(1);
    stop.request_stop();
    EXPECT_EQ(errorText(await(f).error()), "cancelled");
    EXPECT_EQ(queue.pendingCount(), 0u); // the 60-second timer went with it
}

TEST_F(CloudTranscriberTest, SonioxGoesToTheOneShotExchange) {
    keys.setKey("so-key", CloudProvider::soniox);
    struct Call {
        std::size_t samples;
        std::string key, model;
        std::vector<std::string> terms;
    };
    // Stays empty if the exchange is never called, so the check below fails cleanly before the
    // fields are read.
    std::optional<Call> call;
    services.soniox = [&](const std::vector<float>& s, const std::string& key, const std::string& model,
                          const RecognitionLanguagePreferences&, const std::vector<std::string>& terms,
                          std::stop_token) {
        // Keeps copies, since the arguments are references that need not outlive the call.
        call = Call{s.size(), key, model, terms};
        return std::string("ソニオックス");
    };
    // The base URL is not used for Soniox, not even validated.
    EXPECT_EQ(await(run(" ", "http://not-used", japaneseOnly, CloudProvider::soniox)).value(),
              "ソニオックス");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->samples, samples.size());
    EXPECT_EQ(call->key, "so-key");
    // The blank model name was replaced by this provider's own default, not by the one for
    // uploads.
    EXPECT_EQ(call->model, "stt-rt-v5");
    EXPECT_EQ(call->terms, std::vector<std::string>{"用語"});
    EXPECT_EQ(seen().requests, 0);

    // Takes the key out of the store behind the keychain's back. The next call notices, and the
    // OpenAI-compatible key from SetUp does not stand in for it.
    store.remove("pamuli.cloud", "soniox");
    EXPECT_EQ(errorText(await(run("m", "", japaneseOnly, CloudProvider::soniox)).error()),
              cloudError(CloudError::missingKey()));
}

TEST(CloudMultipart, WritesTheFieldsInOrderWithoutEscaping) {
    // The quote goes out unescaped, the absent language leaves no part behind, and the zero byte
    // in the audio survives. The explicit lengths 6 and 241 are needed because a string built from
    // a plain literal would end at that zero byte.
    EXPECT_EQ(multipartBody("B", "a\"b", std::nullopt, std::string("RIFF\0x", 6)),
              std::string("--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\na\"b\r\n"
                          "--B\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
                          "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
                          "Content-Type: audio/wav\r\n\r\nRIFF\0x\r\n--B--\r\n",
                          241));
}

} // namespace
