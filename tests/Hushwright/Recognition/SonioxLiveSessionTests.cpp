/*
 * Runs SonioxLiveSession over a real WebSocket connection to a loopback server, where the path
 * given to open() selects how the server behaves. Time for the session comes from a queue moved by
 * hand, so the tests can expect exact figures although the traffic itself is real. Tests append
 * audio, call finish(), pump the queue until the outcome arrives, and then compare the result, the
 * texts shown and the timing snapshot. Some also ask the server what it received.
 */
#include "Hushwright/Recognition/SonioxLiveSession.h"

#include <gtest/gtest.h>

#include "Platform/Cancellation.h"
#include "Platform/ManualMainQueue.h"
#include "VoiceCore/CloudRecognition.h"
#include "VoiceCore/Json.h"
#include "support/AwaitFuture.h"
#include "support/LoopbackWssServer.h"

namespace {

using namespace std::chrono_literals;
using Hushwright::SonioxConnection;
using Hushwright::SonioxLiveSession;
using VoiceCore::CloudError;
using VoiceCore::RecognitionLanguage;
using VoiceCore::RecognitionLanguagePreferences;

class SonioxLiveSessionTest : public ::testing::Test {
protected:
    std::unique_ptr<SonioxLiveSession> open(const std::string& path, const std::string& model = "stt-rt-v5") {
        SonioxConnection connection;
        connection.endpoint = server().url(path);
        // The test server's own CA bundle, so that the TLS handshake can verify its certificate.
        connection.caBundlePath = server().caBundlePath();
        auto session = std::make_unique<SonioxLiveSession>("live-key", model,
                                                           RecognitionLanguagePreferences(RecognitionLanguage::japanese),
                                                           std::vector<std::string>{}, queue, connection);
        session->setOnText([this](const std::string& text) { shown.push_back(text); });
        return session;
    }

    // Runs the queue until `count` texts have been shown.
    void waitForTexts(std::size_t count) {
        // Waiting here does not move the virtual clock, so times taken afterwards stay exact. A
        // failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(queue.runUntil([&] { return shown.size() >= count; }, 10s)) << shown.size() << " texts";
    }

    template <class E>
    static std::optional<E> errorOf(const Platform::Outcome<std::string>& outcome) {
        // value() rethrows the stored error. Both success and an error of another type give
        // nullopt, so a caller cannot tell those two apart.
        try {
            outcome.value();
        } catch (const E& e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }

    Platform::ManualMainQueue queue;
    std::vector<std::string> shown;
    // One server serves all these tests, so its events are looked up by path, and a test that
    // reads them uses a path no other test opens.
    static TestSupport::LoopbackWssServer& server() { return TestSupport::LoopbackWssServer::shared(); }
};

TEST_F(SonioxLiveSessionTest, StreamsChunksShowsTextsAndReturnsFinalTokens) {
    auto session = open("/live?stream");
    session->append(std::vector<float>(1600, 0.25f));  // 100 ms
    session->append(std::vector<float>(15, 0.25f));    // less than 1 ms: counts 0 ms, still a frame
    // Both replies must be in before finish() is called, because the progress they report is what
    // the at-release figures below are compared with.
    waitForTexts(2);
    queue.advance(1500ms);
    auto finished = session->finish();
    const auto outcome = TestSupport::awaitOutcome(queue, finished);
    EXPECT_EQ(outcome.value(), "f1f2END");
    // Shown in order, with the provisional token that the result leaves out.
    EXPECT_EQ(shown, (std::vector<std::string>{"f1~", "f1f2~", "f1f2END"}));

    const auto t = session->timingSnapshot();
    // 16 samples make one millisecond: 1600 give 100, and the 15 of the second chunk round down to
    // 0.
    EXPECT_EQ(t.audioSentMs, 100);
    EXPECT_EQ(t.frames, 2);
    EXPECT_EQ(t.connected, 0);
    EXPECT_EQ(t.firstResponse, 0);
    // Times are virtual milliseconds. Nothing had moved the clock when the connection and first
    // reply came, hence the zeros above; the 1500 ms advance came just before finish().
    EXPECT_EQ(t.released, 1500);
    EXPECT_EQ(t.endSent, 1500);
    EXPECT_EQ(t.finished, 1500);
    // Progress as reported before release, and the latest figures.
    EXPECT_EQ(t.serverFinalAtRelease, 200);
    EXPECT_EQ(t.serverTotalAtRelease, 250);
    EXPECT_EQ(t.serverFinalMs, 999);
    EXPECT_EQ(t.serverTotalMs, 1999);
    EXPECT_EQ(t.outcome, "ok");

    // Destroying the session closes the socket, and the server's record checked below includes
    // that close with its code, 1001 (going away).
    session.reset();
    const auto events = server().waitForEventsOf("/live?stream", 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.back()["authorization"], "Bearer live-key");
    // Sizes in bytes, at two bytes per sample: 1600 become 3200 and 15 become 30.
    EXPECT_EQ(events.back()["frames"], (std::vector<int>{3200, 30}));
    EXPECT_TRUE(events.back()["ended"].get<bool>());
    EXPECT_EQ(events.back()["closeCode"], 1001);
}

TEST_F(SonioxLiveSessionTest, EmptyModelSendsTheDefaultAndABlankModelIsSentAsIs) {
    for (const std::string model : {"", " "}) {
        auto session = open("/record?model", model);
        (void)TestSupport::awaitOutcome(queue, session->finish());
    }
    const auto events = server().waitForEventsOf("/record?model", 2);
    ASSERT_EQ(events.size(), 2u);
    std::vector<std::string> models;
    // "start" holds the session's first message as JSON text, so it has to be parsed a second
    // time.
    for (const auto& e : events) models.push_back(nlohmann::json::parse(e["start"].get<std::string>())["model"]);
    // Sorted so that the check does not depend on the order in which the server recorded the two
    // sessions; the blank sorts before "s".
    std::sort(models.begin(), models.end());
    EXPECT_EQ(models, (std::vector<std::string>{" ", "stt-rt-v5"}));
}

TEST_F(SonioxLiveSessionTest, FinishAfterTheServiceFinishedReturnsAtOnce) {
    auto session = open("/early-finish");
    waitForTexts(1);
    queue.advance(250ms);
    // Delivered without the virtual clock moving: nothing waited for the finish timeout.
    EXPECT_EQ(TestSupport::awaitOutcome(queue, session->finish()).value(), "done");
    const auto t = session->timingSnapshot();
    // The service finished before the clock moved, so `finished` may be earlier than `released`.
    EXPECT_EQ(t.finished, 0);
    EXPECT_EQ(t.released, 250);
    EXPECT_EQ(t.serverFinalAtRelease, 7);
    EXPECT_EQ(t.outcome, "ok");
}

TEST_F(SonioxLiveSessionTest, NoFinishedMessageTimesOutTwentySecondsAfterRelease) {
    auto session = open("/never");
    session->append(std::vector<float>(160, 0.f));
    auto finished = session->finish();
    // The limit is 20,000 ms from finish(): one millisecond before it the future is still open,
    // and the next one ends it.
    queue.advance(19999ms);
    EXPECT_FALSE(finished.ready());
    queue.advance(1ms);
    const auto outcome = TestSupport::awaitOutcome(queue, finished);
    EXPECT_EQ(errorOf<CloudError>(outcome), CloudError::timedOut());
    EXPECT_EQ(session->timingSnapshot().outcome, "timedOut");
}

TEST_F(SonioxLiveSessionTest, ServiceErrorMessageEndsTheSession) {
    auto session = open("/error401");
    auto outcome = TestSupport::awaitOutcome(queue, session->finish());
    const auto error = errorOf<CloudError>(outcome);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, CloudError::http(401, "Invalid API key."));
    EXPECT_EQ(error->errorDescription(), "APIキーが正しくありません（401）: Invalid API key.");
    EXPECT_EQ(session->timingSnapshot().outcome, "http(401): Invalid API key.");
    // An error message does not count as a first response.
    EXPECT_FALSE(session->timingSnapshot().firstResponse.has_value());
}

TEST_F(SonioxLiveSessionTest, BadRepliesAndClosesFailAsTheyShould) {
    struct Case {
        std::string path;
        std::optional<CloudError> expected;  // absent: a lost connection, passed on as a network failure
    };
    // Close codes 1011 and 4001 are reported as http errors carrying the code, and unusable
    // replies as malformed. A dropped connection and the ordinary codes 1000 and 1001 all count as
    // a lost connection, since they come before the service has said it is finished.
    const std::vector<Case> cases = {
        {"/close1011", CloudError::http(1011, "")},
        {"/close4001-cut", CloudError::http(4001, "")},
        {"/array", CloudError::malformedResponse()},
        {"/invalid-utf8", CloudError::malformedResponse()},
        {"/truncated", std::nullopt},
        {"/drop", std::nullopt},
        {"/close1000", std::nullopt},
        {"/close1001", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto session = open(c.path);
        const auto outcome = TestSupport::awaitOutcome(queue, session->finish());
        if (c.expected) {
            // If another type of error arrives, errorOf() gives nullopt, which does not equal the
            // expected value, so the case fails.
            EXPECT_EQ(errorOf<CloudError>(outcome), c.expected);
        } else {
            const auto lost = errorOf<Platform::WebSocketError>(outcome);
            ASSERT_TRUE(lost);
            EXPECT_EQ(lost->kind(), Platform::WebSocketErrorKind::connectionLost);
        }
    }
    // Kept out of the table because text that is not JSON ends in a decoding error, which is not a
    // CloudError.
    auto session = open("/not-json");
    EXPECT_TRUE(errorOf<VoiceCore::JsonDecodingError>(TestSupport::awaitOutcome(queue, session->finish())));
}

TEST_F(SonioxLiveSessionTest, CancelWhileFinishWaitsThrowsCancellationAndStaysCancelled) {
    auto session = open("/never");
    auto finished = session->finish();
    queue.advance(1s);
    EXPECT_FALSE(finished.ready());
    session->cancel();
    const auto outcome = TestSupport::awaitOutcome(queue, finished);
    EXPECT_TRUE(outcome.isCancellation());
    // The watchdog was stopped and a later time-out does not replace the result.
    queue.advance(30s);
    EXPECT_EQ(session->timingSnapshot().outcome, "cancelled");
    // A further finish() reports the cancellation again and does not wait.
    auto again = session->finish();
    EXPECT_TRUE(TestSupport::awaitOutcome(queue, again).isCancellation());
}

TEST_F(SonioxLiveSessionTest, AppendAfterFinishIsDropped) {
    auto session = open("/live");
    session->append(std::vector<float>(320, 0.f));
    auto finished = session->finish();
    session->append(std::vector<float>(320, 0.f));
    // The text holds "f1" but no "f2", and the frame count stays at 1: the second chunk was
    // neither sent nor counted.
    EXPECT_EQ(TestSupport::awaitOutcome(queue, finished).value(), "f1END");
    EXPECT_EQ(session->timingSnapshot().frames, 1);
}

}  // namespace
