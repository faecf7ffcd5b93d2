/*
 * Drives RecordingPreview on a queue whose clock the test moves by hand, so ticks, runs and
 * published texts fall at exact virtual times. The fixture's snapshot callback hands out `audio`,
 * and its inference callback parks a promise in `runs` that stays open until the test settles it.
 * A typical test starts the preview, advances to a tick, resolves or rejects the run, lets the
 * queue deliver the result and then checks the text. The last two tests need no fixture: one
 * checks the tidying of text, the other destroys a preview while its run is still open.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "Hushwright/Recognition/RecordingPreview.h"
#include "Platform/ManualMainQueue.h"

using namespace std::chrono_literals;
using Hushwright::RecordingPreview;
using Platform::Promise;

namespace {

// The interval is given in nanoseconds; this value yields the ticks at 2 s, 4 s, 6 s and so on
// that the tests step to.
constexpr std::uint64_t twoSeconds = 2'000'000'000;

class RecordingPreviewTest : public ::testing::Test {
protected:
    // Declared before `preview`, which is built on it and, as members are destroyed in reverse
    // order, goes first.
    Platform::ManualMainQueue queue;
    RecordingPreview preview{queue};
    const Platform::TimePoint start = queue.now();

    // Optional so that a test can also offer no window at all, which is a different case from an
    // empty one.
    std::optional<std::vector<float>> audio = std::vector<float>(32'000, 0.1f);
    std::vector<Platform::Duration> snapshotTimes;
    std::vector<Promise<std::optional<std::string>>> runs;
    std::vector<std::stop_token> runTokens;
    std::vector<std::string> published;
    int cancelInferenceCalls = 0;

    void SetUp() override {
        preview.onText = [this](const std::string& t) { published.push_back(t); };
    }

    void startPreview() {
        preview.start(
            twoSeconds,
            [this] {
                // Recorded even when `audio` is absent, so the size of this list counts how often
                // the preview asked, not how many runs followed.
                snapshotTimes.push_back(queue.now() - start);
                return audio;
            },
            [this] { ++cancelInferenceCalls; },
            [this](std::vector<float>, std::stop_token stop) {
                // Promise and token are stored together, so runTokens[i] belongs to runs[i].
                runs.emplace_back(queue);
                runTokens.push_back(stop);
                return runs.back().future();
            });
    }
    // `t` counts from the creation of the fixture, not from the latest startPreview().
    void advanceTo(Platform::Duration t) { queue.advanceTo(start + t); }
};

}  // namespace

TEST_F(RecordingPreviewTest, FirstRunIsOneIntervalAfterStartAndItsTextIsPublished) {
    startPreview();
    EXPECT_EQ(published, std::vector<std::string>{""});  // start begins with stop
    advanceTo(1999ms);
    EXPECT_TRUE(snapshotTimes.empty());
    advanceTo(2s);
    ASSERT_EQ(runs.size(), 1u);
    // The inner newline must come out as a space and the trailing space must go.
    runs[0].resolve(std::optional<std::string>("こんにちは\n世界 "));
    queue.runReady();
    EXPECT_EQ(preview.text(), "こんにちは 世界");
    EXPECT_EQ(published.back(), "こんにちは 世界");
}

TEST_F(RecordingPreviewTest, BusyTicksAreSkippedNotQueued) {
    startPreview();
    advanceTo(2s);
    ASSERT_EQ(runs.size(), 1u);
    advanceTo(7s);  // the run takes 5 seconds: ticks at 4 and 6 do nothing
    runs[0].resolve(std::optional<std::string>("one"));
    // The run ended at 7 s, but that does not trigger a new one: ticks stay on the two-second grid
    // of the start, so the next chance is at 8 s.
    advanceTo(7500ms);
    EXPECT_EQ(runs.size(), 1u);
    advanceTo(8s);
    EXPECT_EQ(runs.size(), 2u);
    // The skipped ticks did not even take a snapshot, or 4 s and 6 s would be listed here.
    EXPECT_EQ(snapshotTimes, (std::vector<Platform::Duration>{2s, 8s}));
}

TEST_F(RecordingPreviewTest, NothingToTranscribeMeansNoRunAndNoText) {
    for (auto window : {std::optional<std::vector<float>>{}, std::optional<std::vector<float>>{std::vector<float>{}}}) {
        audio = window;
        startPreview();
        // Moves ten seconds on from wherever the clock stands: to 10 s in the first pass and to 20
        // s in the second, whose ticks fall at 12, 14, 16, 18 and 20 s.
        advanceTo(queue.now() - start + 10s);
        EXPECT_TRUE(runs.empty());
        EXPECT_EQ(preview.text(), "");
    }
    EXPECT_EQ(snapshotTimes.size(), 10u);  // five ticks each time, every one asked
}

TEST_F(RecordingPreviewTest, StopDropsTheLateResultAndCancelsTheRun) {
    startPreview();
    advanceTo(2s);
    runs[0].resolve(std::optional<std::string>("first"));
    queue.runReady();
    advanceTo(4s);
    ASSERT_EQ(runs.size(), 2u);

    // Drops the earlier texts so that the list shows just what stop() and the late result publish.
    published.clear();
    preview.stop();
    EXPECT_EQ(preview.text(), "");
    EXPECT_EQ(published, std::vector<std::string>{""});
    // The stop inside startPreview() is not counted here: no run was open then, so there was no
    // inference to cancel.
    EXPECT_EQ(cancelInferenceCalls, 1);
    EXPECT_TRUE(runTokens[1].stop_requested());

    runs[1].resolve(std::optional<std::string>("late"));
    advanceTo(20s);
    EXPECT_EQ(published, std::vector<std::string>{""});
    EXPECT_EQ(preview.text(), "");
    EXPECT_EQ(runs.size(), 2u);  // the loop ended too
}

TEST_F(RecordingPreviewTest, NewSessionWaitsForTheOldRunToFinish) {
    startPreview();
    advanceTo(2s);
    ASSERT_EQ(runs.size(), 1u);
    startPreview();  // stop + start while the old run still works
    // The old run still holds the worker although its session is over, so the new session cannot
    // start an inference beside it. Its grid begins at 2 s, and the first tick after the old run
    // settles is the one at 8 s.
    advanceTo(6s);   // ticks at 4 and 6 of the new session: still busy
    EXPECT_EQ(runs.size(), 1u);
    runs[0].resolve(std::optional<std::string>("stale"));
    queue.runReady();
    EXPECT_EQ(preview.text(), "");  // from the old session: never published
    advanceTo(8s);
    ASSERT_EQ(runs.size(), 2u);
    runs[1].resolve(std::optional<std::string>("fresh"));
    queue.runReady();
    EXPECT_EQ(preview.text(), "fresh");
}

TEST_F(RecordingPreviewTest, FailuresAndEmptyResultsKeepThePreviousText) {
    startPreview();
    advanceTo(2s);
    runs[0].resolve(std::optional<std::string>("kept"));
    queue.runReady();
    // The four ways a run can bring nothing: an error, a cancellation, no text, and text that is
    // empty once trimmed. U+3000 is the ideographic space, so trimming has to cover more than
    // ASCII blanks.
    const std::vector<std::function<void(Promise<std::optional<std::string>>&)>> outcomes{
        [](auto& p) { p.rejectWith(std::runtime_error("no model yet")); },
        [](auto& p) { p.rejectWith(Platform::CancellationError{}); },
        [](auto& p) { p.resolve(std::optional<std::string>()); },
        [](auto& p) { p.resolve(std::optional<std::string>(" \n\u3000\n ")); },
    };
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // Gives each outcome a tick of its own, at 4, 6, 8 and 10 s. The run count is i + 2
        // because the run that produced "kept" comes first.
        advanceTo(std::chrono::seconds(4 + 2 * i));
        ASSERT_EQ(runs.size(), i + 2);
        outcomes[i](runs.back());
        queue.runReady();
        EXPECT_EQ(preview.text(), "kept");
    }
    // A run without usable text also publishes nothing, neither an empty string nor "kept" a
    // second time.
    EXPECT_EQ(published, (std::vector<std::string>{"", "kept"}));
}

TEST_F(RecordingPreviewTest, ASnapshotOrInferThatThrowsIsSilentAndTheLoopGoesOn) {
    bool snapshotThrows = true;
    int inferThrowsLeft = 1;
    preview.start(
        twoSeconds,
        [&]() -> std::optional<std::vector<float>> {
            if (snapshotThrows) throw std::runtime_error("capture gone");
            return audio;
        },
        [] {},
        [&](std::vector<float>, std::stop_token stop) {
            // Throws once: the counter goes from 1 to 0 on the first call, and the second call
            // finds 0 and carries on.
            if (inferThrowsLeft-- > 0) throw std::runtime_error("engine refused");
            runs.emplace_back(queue);
            runTokens.push_back(stop);
            return runs.back().future();
        });
    advanceTo(2s);  // the snapshot throws
    snapshotThrows = false;
    advanceTo(4s);  // infer throws
    EXPECT_TRUE(runs.empty());
    advanceTo(6s);  // the worker was cleared, so this tick runs
    ASSERT_EQ(runs.size(), 1u);
    runs[0].resolve(std::optional<std::string>("back"));
    queue.runReady();
    EXPECT_EQ(preview.text(), "back");
    EXPECT_EQ(published, (std::vector<std::string>{"", "back"}));
}

TEST(RecordingPreviewTidy, FlattensTrimsAndKeepsTheLast160Characters) {
    std::string long200;
    // 40 "x" and then 160 "が", so keeping the last 160 characters removes exactly the "x" part. A
    // limit of 160 bytes would keep only 53 whole characters and cut into another.
    for (int i = 0; i < 200; ++i) long200 += (i < 40 ? "x" : "が");  // three UTF-8 bytes each
    std::string accents;
    // 170 characters are 340 scalars here. Counting scalars would keep 80 accented letters instead
    // of the 160 expected below.
    for (int i = 0; i < 170; ++i) accents += "e\u0301";  // one character, two scalars
    std::string expectedAccents;
    for (int i = 0; i < 160; ++i) expectedAccents += "e\u0301";
    std::string last160;
    for (int i = 0; i < 160; ++i) last160 += "が";

    struct Case {
        std::string in, out;
    };
    // Each newline turns into one space and runs of spaces are not merged, which is why "a\n\nb"
    // keeps two spaces between its letters.
    for (const auto& c : std::vector<Case>{
             {"hello\nworld ", "hello world"},
             {"\n a\n\nb \n", "a  b"},
             {" \n\t ", ""},
             {"", ""},
             {long200, last160},
             {accents, expectedAccents},
         }) {
        EXPECT_EQ(RecordingPreview::tidy(c.in), c.out) << c.in;
    }
}

TEST(RecordingPreviewLifetime, DestroyingThePreviewWithARunningWorkerIsSafe) {
    Platform::ManualMainQueue queue;
    Promise<std::optional<std::string>> run(queue);
    std::stop_token token;
    {
        // The inner scope destroys the preview while its run is open; the queue, the promise and
        // the copied token live on outside, so the late result can still be delivered.
        RecordingPreview preview(queue);
        preview.start(
            twoSeconds, [] { return std::optional<std::vector<float>>(std::vector<float>(10, 0.1f)); }, [] {},
            [&](std::vector<float>, std::stop_token stop) {
                token = stop;
                return run.future();
            });
        queue.advance(2s);
    }
    EXPECT_TRUE(token.stop_requested());
    run.resolve(std::optional<std::string>("late"));
    queue.advance(10s);  // nothing left to run into the destroyed preview
}
