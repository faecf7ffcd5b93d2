/*
 * Sends text rewrites to a local chat service and checks the request, the trimmed answer and the
 * errors for a range of failures. run starts a rewrite and gives a future; the request is made on
 * the network executor, while the deadline follows a main queue whose virtual clock moves when a
 * test advances it. await delivers the outcome through that queue. SetUp leaves a good reply and a
 * key in place, so a test changes just what it is about.
 */
#include "Hushwright/Recognition/CloudServiceFixture.h"
#include "Hushwright/Recognition/TextStyler.h"

#include <future>

using namespace std::chrono_literals;
using Hushwright::TextStyler::rewrite;
using Platform::HttpError;
using VoiceCore::CloudError;
using VoiceCore::CloudProvider;
using VoiceCore::WritingStyle;

namespace {

// Gives a choices array with one assistant message. dump throws on invalid UTF-8, so the case with
// a broken byte writes its JSON by hand.
std::string chatReply(const std::string& content) {
    return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

class TextStylerTest : public CloudTesting::CloudServiceFixture {
protected:
    void SetUp() override {
        serve("/v1/chat/completions");
        replyWith(200, chatReply("\n 本日はよろしくお願いいたします。 \n"));
        keys.setKey("sk-style", CloudProvider::openAICompatible);
    }
    // An empty model or base leaves the choice to the code under test: the model becomes
    // gpt-4o-mini and the base leads to the fixture's server.
    Platform::Future<std::string> run(std::string model = "", std::string base = "",
                                      std::stop_token stop = {}) {
        return rewrite(" 今日はよろしく ", WritingStyle::business, std::move(model), std::move(base),
                       services, stop);
    }
};

TEST_F(TextStylerTest, PostsTheChatRequestAndReturnsTheTrimmedContent) {
    EXPECT_EQ(await(run()).value(), "本日はよろしくお願いいたします。");
    const auto s = seen();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, "/v1/chat/completions");
    EXPECT_EQ(s.authorization, "Bearer sk-style");
    EXPECT_EQ(s.contentType, "application/json");
    EXPECT_EQ(s.body, VoiceCore::StyleRewrite::request(" 今日はよろしく ", WritingStyle::business, ""));
    EXPECT_NE(s.body.find("\"model\":\"gpt-4o-mini\""), std::string::npos);
}

TEST_F(TextStylerTest, UsesTheGivenModelAndBaseURL) {
    // A trailing slash, white space around the URL and no URL at all lead to the same path, with
    // no doubled slash.
    for (const std::string& base : {server.url("/v1/"), " " + server.url("/v1") + "\n", std::string()}) {
        ASSERT_TRUE(await(run("my-model", base)).hasValue()) << base;
        EXPECT_EQ(seen().path, "/v1/chat/completions");
        EXPECT_NE(seen().body.find("\"model\":\"my-model\""), std::string::npos);
    }
    // The key of the OpenAI-compatible provider, whatever recognised the speech.
    keys.setKey("so", CloudProvider::soniox);
    ASSERT_TRUE(await(run()).hasValue());
    EXPECT_EQ(seen().authorization, "Bearer sk-style");
}

TEST_F(TextStylerTest, RefusesBeforeConnectingWithoutKeyOrEndpoint) {
    // The key is checked first: in the first case the address is bad too, yet the missing key is
    // reported. Plain http is refused even for the loopback address.
    const std::vector<std::tuple<bool, std::string, CloudError>> cases{
        {false, "http://insecure.example/v1", CloudError::missingKey()},
        {false, "", CloudError::missingKey()},
        {true, "http://127.0.0.1/v1", CloudError::invalidEndpoint()},
        {true, "not a url", CloudError::invalidEndpoint()},
    };
    for (const auto& [withKey, base, expected] : cases) {
        SCOPED_TRACE(base);
        keys.setKey(withKey ? std::optional<std::string>("k") : std::nullopt,
                    CloudProvider::openAICompatible);
        EXPECT_EQ(errorText(await(run("", base)).error()), cloudError(expected));
    }
    EXPECT_EQ(seen().requests, 0);
}

TEST_F(TextStylerTest, ReadsBadRepliesAsCloudErrorsAtOnce) {
    struct Case {
        const char* name;
        int status;
        std::string body, type;
        CloudError expected;
    };
    // With status 200 these replies are malformed because no readable, non-blank content can be
    // taken from them, the 5 MiB one included. With 401 and 503 the status is kept, and the
    // message comes from the JSON body; plain text gives an empty message.
    const std::vector<Case> cases{
        {"empty content", 200, chatReply(""), "application/json", CloudError::malformedResponse()},
        {"blank content", 200, chatReply(" \n "), "application/json", CloudError::malformedResponse()},
        {"no choices", 200, R"({"choices":[]})", "application/json", CloudError::malformedResponse()},
        {"not JSON", 200, "<html></html>", "text/html", CloudError::malformedResponse()},
        {"not UTF-8", 200, "{\"choices\":[{\"message\":{\"content\":\"\xc3\"}}]}", "application/json",
         CloudError::malformedResponse()},
        {"huge", 200, chatReply(std::string(5 << 20, 'x')), "application/json",
         CloudError::malformedResponse()},
        {"401", 401, R"({"error":{"message":"bad key"}})", "application/json",
         CloudError::http(401, "bad key")},
        {"503 plain", 503, "busy", "text/plain", CloudError::http(503, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replyWith(c.status, c.body, c.type);
        auto f = run();
        // No virtual time passes: the answer does not wait for the deadline.
        EXPECT_EQ(errorText(await(f).error()), cloudError(c.expected));
    }
}

TEST_F(TextStylerTest, ANineSecondAnswerMissesTheEightSecondDeadline) {
    replyNever(); // answers only when the test ends, long after 9 virtual seconds
    auto f = run();
    // The request must be at the service before the clock moves, or the deadline could pass while
    // the upload has not begun.
    waitForRequests(1);
    // 7999 ms leaves the rewrite pending and one more makes exactly 8000, so the deadline falls on
    // the eighth second itself.
    queue.advance(7999ms);
    EXPECT_FALSE(f.ready());
    queue.advance(1ms);
    // The result is delivered at the deadline, while the service is still
    // holding its answer back.
    EXPECT_EQ(errorText(await(f).error()), cloudError(CloudError::timedOut()));
    // The stopped upload ends on the network thread and posts its late outcome
    // whenever that is; once it has run, nothing of the request is left.
    std::promise<void> networkIdle;
    network.post([&networkIdle] { networkIdle.set_value(); });
    ASSERT_EQ(networkIdle.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
    queue.runReady();
    EXPECT_EQ(queue.pendingCount(), 0u);
    // The late outcome does not replace the one already delivered.
    EXPECT_EQ(errorText(f.outcome().error()), cloudError(CloudError::timedOut()));
}

TEST_F(TextStylerTest, TheDeadlineHoldsBehindABusyNetworkExecutor) {
    replyWith(200, R"({"choices":[{"message":{"content":"late"}}]})");
    std::promise<void> release;
    // A shared_future can be copied into the posted job, which a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    network.post([released] { released.wait(); });  // another request holds the executor
    auto f = run();
    // No request is awaited first: the rewrite is stuck behind the blocked job, so time can move
    // at once.
    queue.advance(8s);
    // Settled at the deadline although the rewrite never started.
    ASSERT_TRUE(f.ready());
    EXPECT_EQ(errorText(f.outcome().error()), cloudError(CloudError::timedOut()));

    release.set_value();
    std::promise<void> drained;
    // Posted after the rewrite, this job runs after it, so its signal means the late job is over.
    network.post([&drained] { drained.set_value(); });
    drained.get_future().wait();
    queue.runReady();
    EXPECT_EQ(seen().requests, 0);  // the late job saw its stop and sent nothing
}

TEST_F(TextStylerTest, CancellationAndTransportFailuresPassThrough) {
    replyNever();
    std::stop_source stop;
    auto f = run("", "", stop.get_token());
    waitForRequests(1);
    stop.request_stop();
    EXPECT_EQ(errorText(await(f).error()), "cancelled");

    // The port is read while the server is still up; afterwards nothing listens on it and the
    // connection fails.
    const int port = server.port();
    server.stop();
    EXPECT_EQ(errorText(await(run("", "https://127.0.0.1:" + std::to_string(port) + "/v1")).error()),
              httpError(HttpError::Kind::connectionFailed));
}

} // namespace
