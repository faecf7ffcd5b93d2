/*
 * Runs one-shot Soniox transcriptions and checks what goes over the socket and what comes back as
 * text or as an exception. transcribe connects to a shared loopback WSS server, where the URL path
 * picks the scripted reply; the failed-send test plugs in a fake socket instead. An exchange sends
 * a start message, audio slices and an end message. failureOf captures the exception of a failing
 * run and cloudErrorOf sorts it by type, so a test can tell service errors from transport and JSON
 * errors.
 */
#include "Hushwright/Recognition/SonioxTranscriber.h"

#include <gtest/gtest.h>

#include <future>

#include "Platform/Cancellation.h"
#include "VoiceCore/CloudRecognition.h"
#include "VoiceCore/Json.h"
#include "support/FakeWebSocket.h"
#include "support/LoopbackWssServer.h"

namespace {

using Hushwright::SonioxConnection;
using Hushwright::SonioxTranscriber::transcribe;
using Platform::WebSocketMessage;
using VoiceCore::CloudError;
using VoiceCore::RecognitionLanguage;
using VoiceCore::RecognitionLanguagePreferences;

const RecognitionLanguagePreferences japanese{RecognitionLanguage::japanese};

class SonioxOneShotTest : public ::testing::Test {
protected:
    // The server's own CA bundle goes in with the URL, so that the TLS check accepts its
    // certificate. A single message is capped at 65,536 bytes.
    static SonioxConnection to(const std::string& path) {
        SonioxConnection c;
        c.endpoint = server().url(path);
        c.caBundlePath = server().caBundlePath();
        c.limits.maxMessageBytes = 64 * 1024;
        return c;
    }

    // Keeps the exception as a pointer so that the caller can rethrow it and match its type. The
    // default 1600 samples are a tenth of a second at 16 kHz and fit in one slice. Null comes back
    // only after a test failure has been recorded.
    static std::exception_ptr failureOf(const std::string& path, std::size_t sampleCount = 1600) {
        try {
            transcribe(std::vector<float>(sampleCount, 0.1f), "key", "stt-rt-v5", japanese, {}, {}, to(path));
        } catch (...) {
            return std::current_exception();
        }
        ADD_FAILURE() << "no error from " << path;
        return nullptr;
    }

    // Rethrowing is the way to get at the type behind an exception_ptr. Other exception types
    // become nullopt, so a caller's ASSERT_TRUE stops the test before the value is read.
    static std::optional<CloudError> cloudErrorOf(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const CloudError& e) {
            return e;
        } catch (...) {
            return std::nullopt;
        }
    }

    static TestSupport::LoopbackWssServer& server() { return TestSupport::LoopbackWssServer::shared(); }
};

TEST_F(SonioxOneShotTest, SendsStartMessageOneSecondSlicesAndEndMessage) {
    struct Case {
        std::size_t samples;
        std::vector<int> frames;
    };
    // Frames are counted in bytes, two per sample, and a full slice holds 16,000 samples. So
    // 40,000 samples are 80,000 bytes, sent as 32,000 + 32,000 + 16,000. Exactly 16,000 samples
    // make one slice with no empty one after it, and no samples make no audio frame.
    const std::vector<Case> cases = {{0, {}}, {40000, {32000, 32000, 16000}}, {16000, {32000}}, {1, {2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        // The "/record" script answers with a summary of what it received as the final text.
        const auto text = transcribe(std::vector<float>(c.samples, 0.5f), "secret-key", "stt-rt-v5",
                                     RecognitionLanguagePreferences(RecognitionLanguage::japanese,
                                                                    RecognitionLanguage::english),
                                     {" Hushwright ", ""}, {}, to("/record?slices"));
        const auto summary = nlohmann::json::parse(text);
        EXPECT_EQ(summary["frames"].get<std::vector<int>>(), c.frames);
        // Compared as a string, so key order counts too. The term arrives trimmed, the empty term
        // is dropped, and the hints keep the order of the preferences.
        EXPECT_EQ(summary["start"],
                  R"({"audio_format":"pcm_s16le","context":{"terms":["Hushwright"]},"language_hints":["ja","en"],)"
                  R"("model":"stt-rt-v5","num_channels":1,"sample_rate":16000})");
    }
    // Connections end a little after the call returns; the query tells this test's records apart.
    const auto events = server().waitForEventsOf("/record?slices", cases.size());
    ASSERT_EQ(events.size(), cases.size());
    for (const auto& e : events) {
        EXPECT_EQ(e["authorization"], "Bearer secret-key");
        EXPECT_TRUE(e["ended"].get<bool>());
        // The client closes with 1001 after a successful exchange as well.
        EXPECT_EQ(e["closeCode"], 1001);
    }
}

// In the live case 40,000 samples travel as three slices, hence f1, f2 and f3 before END.
TEST_F(SonioxOneShotTest, ReturnsOnlyFinalTokensAndAcceptsBinaryReplies) {
    EXPECT_EQ(transcribe({0.f}, "k", "m", japanese, {}, {}, to("/binary-reply")), "bin");
    // The live script sends a provisional token with every frame; the result holds final tokens only.
    EXPECT_EQ(transcribe(std::vector<float>(40000, 0.f), "k", "m", japanese, {}, {}, to("/live")), "f1f2f3END");
}

TEST_F(SonioxOneShotTest, ServiceErrorsBecomeHttpErrors) {
    auto error = cloudErrorOf(failureOf("/error401"));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, CloudError::http(401, "Invalid API key."));
    EXPECT_EQ(error->errorDescription(), "APIキーが正しくありません（401）: Invalid API key.");

    // The close code counts even when the connection then ends without a TLS close.
    for (const auto& [path, code] : std::vector<std::pair<std::string, int>>{{"/close1011", 1011},
                                                                            {"/close4001-cut", 4001}}) {
        error = cloudErrorOf(failureOf(path));
        ASSERT_TRUE(error) << path;
        EXPECT_EQ(*error, CloudError::http(code, "")) << path;
    }
}

TEST_F(SonioxOneShotTest, AConnectionThatEndsBeforeFinishedIsANetworkFailure) {
    // Cut without a close frame, cut mid-message, or closed normally before the result.
    for (const std::string path : {"/drop", "/truncated", "/close1000", "/close1001"}) {
        SCOPED_TRACE(path);
        try {
            std::rethrow_exception(failureOf(path));
        } catch (const Platform::WebSocketError& e) {
            // Close codes 1000 and 1001 count as a lost connection, unlike 1011 and 4001 above,
            // which become service errors.
            EXPECT_EQ(e.kind(), Platform::WebSocketErrorKind::connectionLost);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST_F(SonioxOneShotTest, UnreadableRepliesFailCleanly) {
    for (const std::string path : {"/array", "/invalid-utf8", "/huge"}) {
        SCOPED_TRACE(path);
        auto error = cloudErrorOf(failureOf(path));
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, CloudError::malformedResponse());
        EXPECT_EQ(error->errorDescription(), "APIの応答を読み取れませんでした");
    }
    // Text that is not JSON: the JSON reader's error, passed on.
    EXPECT_THROW(std::rethrow_exception(failureOf("/not-json")), VoiceCore::JsonDecodingError);
}

TEST_F(SonioxOneShotTest, StopRequestEndsAWaitingExchangeWithCancellation) {
    // Declared before the future: the future of std::async waits for its task when destroyed, and
    // the task still uses this source.
    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] {
        transcribe(std::vector<float>(1600, 0.f), "k", "m", japanese, {}, stop.get_token(), to("/never"));
    });
    // A timeout is the wanted result here: the exchange is still waiting for an answer when the
    // stop comes.
    ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THROW(pending.get(), Platform::CancellationError);

    std::stop_source early;
    early.request_stop();
    EXPECT_THROW(transcribe({}, "k", "m", japanese, {}, early.get_token(), to("/record")), Platform::CancellationError);
}

TEST_F(SonioxOneShotTest, AFailedSendReportsTheServiceErrorThatFollowsIt) {
    const auto errorMessage = WebSocketMessage::text(R"({"error_code":401,"error_message":"bad key"})");
    struct Case {
        std::string name;
        std::vector<TestSupport::FakeWebSocket::Reply> replies;
        bool expectHttp;
    };
    // After a failed send the service's next message is still read. Only the text message with an
    // error code replaces the send error; the same JSON in a binary message does not, nor does an
    // empty token list or a closed socket.
    const std::vector<Case> cases = {
        {"error message follows", {errorMessage}, true},
        {"a harmless message follows", {WebSocketMessage::text(R"({"tokens":[]})")}, false},
        {"binary error message", {WebSocketMessage::binary(errorMessage.data)}, false},
        {"nothing follows", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<TestSupport::FakeWebSocket>();
        // Sends count from 0: the start message, the first slice, then the failing one. That is
        // why two messages are recorded below.
        fake->failSendAt = 2;  // the second audio slice
        fake->replies.assign(c.replies.begin(), c.replies.end());
        // With no reply listed, the read fails as closed; the caller still sees the send error,
        // not this one.
        if (c.replies.empty()) fake->replies.push_back(Platform::WebSocketError(Platform::WebSocketErrorKind::closed, "closed"));
        SonioxConnection connection;
        // The endpoint keeps its default, which the last check of the loop compares.
        connection.factory = fake->factory();
        try {
            transcribe(std::vector<float>(40000, 0.f), "k", "m", japanese, {}, {}, connection);
            ADD_FAILURE() << "no error";
        } catch (const CloudError& e) {
            EXPECT_TRUE(c.expectHttp);
            EXPECT_EQ(e, CloudError::http(401, "bad key"));
        } catch (const Platform::WebSocketError& e) {
            EXPECT_FALSE(c.expectHttp);
            EXPECT_STREQ(e.what(), "send failed");
        }
        EXPECT_EQ(fake->sent().size(), 2u);
        EXPECT_EQ(fake->closedWith(), std::optional<std::uint16_t>(1001));
        EXPECT_EQ(fake->request().url, VoiceCore::CloudRecognition::sonioxEndpoint);
    }
}

}  // namespace
