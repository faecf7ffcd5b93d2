/*
 * Drives the background transfer coordinator through a scripted session, then runs the real
 * session against a loopback hub. A request on a worker thread creates tasks whose descriptions
 * carry an encoded item, and it waits while the test lands or fails them through the delegate.
 * From that description alone the coordinator finds the target, so a chunk can land with no
 * request waiting and is then held on disk for the next one. Coordinators and the session factory
 * are process-wide, so the fixture installs its factory first and uses a fresh session name.
 */
#include "AudioCommon/AudioLog.h"
#include "AudioCommon/Download/BackgroundTransferCoordinator.h"
#include "DownloadTestSupport.h"
#include "Platform/Cancellation.h"

#include <condition_variable>
#include <future>
#include <sys/stat.h>
#include <thread>

using namespace AudioCommon;
namespace HF = AudioCommon::HuggingFaceDownloader;
using namespace DownloadTest;
using namespace std::chrono_literals;

namespace {

// A session whose tasks do nothing until the test lands, fails or cancels them.
// Delegate calls run on the test's thread, one at a time.
class ScriptedTask final : public TransferTask {
public:
    explicit ScriptedTask(HubRequest r) : request(std::move(r)) {}
    std::optional<std::string> taskDescription() const override {
        // The test's thread reads descriptions while a request's thread may be setting them.
        std::lock_guard g(mutex);
        return description;
    }
    void setTaskDescription(std::string d) override {
        std::lock_guard g(mutex);
        description = std::move(d);
    }
    void setCountOfBytesClientExpectsToSend(std::int64_t b) override { expectsToSend = b; }
    void setCountOfBytesClientExpectsToReceive(std::int64_t b) override { expectsToReceive = b; }
    TransferTaskState state() const override { return taskState; }
    std::optional<HubResponse> response() const override { return answer; }
    // The state changes before the hook runs, so a thread woken by the hook already finds the task
    // running.
    void resume() override {
        taskState = TransferTaskState::running;
        if (onResume)
            onResume();
    }
    // Like a real session, a cancelled running task reports its end with the cancellation error.
    void cancel() override {
        // The exchange lets a task end once. A task that has completed or was never started
        // becomes completed without a report, and two cancels cannot both reach the delegate.
        if (taskState.exchange(TransferTaskState::completed) != TransferTaskState::running)
            return;
        cancelled = true;
        if (onCancel)
            onCancel(*this);
    }
    std::function<void(ScriptedTask&)> onCancel;
    std::function<void()> onResume;

    HubRequest request;
    mutable std::mutex mutex;
    std::optional<std::string> description;
    // The -1 tells "not set" apart from an explicit 0, which the upload count is later expected to
    // be.
    std::int64_t expectsToSend = -1, expectsToReceive = -1;
    std::atomic<TransferTaskState> taskState{TransferTaskState::suspended};
    std::optional<HubResponse> answer;
    std::atomic<bool> cancelled{false};
};

class ScriptedSession final : public BackgroundTransferSession {
public:
    explicit ScriptedSession(std::shared_ptr<BackgroundTransferDelegate> d) : delegate(std::move(d)) {}
    std::shared_ptr<TransferTask> downloadTask(const HubRequest& request) override {
        auto task = std::make_shared<ScriptedTask>(request);
        // The delegate hears of the end within cancel() itself, on the cancelling thread, so the
        // coordinator is re-entered before its cancel call returns.
        task->onCancel = [this](ScriptedTask& t) {
            delegate->didComplete(*this, t, std::make_exception_ptr(Platform::CancellationError{}));
        };
        // Taking the mutex before notifying closes the gap between a waiter's check and its sleep;
        // without it awaitTasks could miss the wake-up.
        task->onResume = [this] {
            std::lock_guard g(mutex);
            changed.notify_all();
        };
        std::lock_guard g(mutex);
        tasks.push_back(task);
        return task;
    }
    void getAllTasks(std::function<void(std::vector<std::shared_ptr<TransferTask>>)> completion) override {
        std::vector<std::shared_ptr<TransferTask>> all;
        std::function<void()> hook;
        {
            std::lock_guard g(mutex);
            all.assign(tasks.begin(), tasks.end());
            // Taking the hook out while clearing it makes it fire for one listing, so later
            // listings show live tasks again.
            hook = std::exchange(afterNextListing, nullptr);
        }
        if (!hook) {
            // The answer is given with the mutex released, so the callback may use the session.
            // The counter rises after the callback returns, so a test that sees it knows the
            // answer has been handled.
            completion(all);
            ++listings;
            return;
        }
        // The answer shows the tasks as they were when listed; the hook then
        // changes them before the caller reads it.
        std::vector<std::shared_ptr<TransferTask>> listed;
        // Copies description and state by value; handing out the live tasks would let the hook's
        // change show through.
        for (const auto& task : all)
            listed.push_back(std::make_shared<Listed>(task->taskDescription(), task->state()));
        hook();
        completion(listed);
        ++listings;
    }
    std::vector<std::shared_ptr<ScriptedTask>> snapshot() {
        std::lock_guard g(mutex);
        return tasks;
    }
    // Waits until `n` tasks exist and the last one was started. The limit only
    // keeps a broken build from hanging; nothing depends on speed.
    std::vector<std::shared_ptr<ScriptedTask>> awaitTasks(std::size_t n) {
        std::unique_lock g(mutex);
        // The size test comes first and n has to be at least 1, or back() would be called on an
        // empty vector. Waiting for the last task to run matters because taskFor() finds running
        // tasks only.
        if (!changed.wait_for(g, 60s, [&] {
                return tasks.size() >= n && tasks.back()->state() == TransferTaskState::running;
            }))
            ADD_FAILURE() << "tasks were not started";
        return tasks;
    }
    // Plays a finished download in the order the coordinator relies on: response and state first,
    // then the landed file, then the completion. The file is removed as soon as
    // didFinishDownloading returns, so the delegate has to move or read it during that call.
    void land(ScriptedTask& task, long status, const std::string& body, const fs::path& scratch) {
        task.answer = HubResponse{status, "", {}};
        const fs::path file = scratch / ("landed-" + std::to_string(counter++));
        writeFile(file, body);
        task.taskState = TransferTaskState::completed;
        delegate->didFinishDownloading(*this, task, file);
        std::error_code ignored;
        fs::remove(file, ignored);
        delegate->didComplete(*this, task, nullptr);
    }
    // Reports the end without a landed file or a response, as for a transfer that broke off.
    void fail(ScriptedTask& task, std::exception_ptr error) {
        task.taskState = TransferTaskState::completed;
        delegate->didComplete(*this, task, error);
    }

    // A listed task as it stood at the listing.
    struct Listed final : TransferTask {
        // A frozen view: its setters, resume and cancel do nothing, so acting on it does not touch
        // the task it was copied from.
        Listed(std::optional<std::string> d, TransferTaskState s) : description(std::move(d)), listedState(s) {}
        std::optional<std::string> taskDescription() const override { return description; }
        void setTaskDescription(std::string) override {}
        void setCountOfBytesClientExpectsToSend(std::int64_t) override {}
        void setCountOfBytesClientExpectsToReceive(std::int64_t) override {}
        TransferTaskState state() const override { return listedState; }
        std::optional<HubResponse> response() const override { return std::nullopt; }
        void resume() override {}
        void cancel() override {}
        std::optional<std::string> description;
        TransferTaskState listedState;
    };

    std::shared_ptr<BackgroundTransferDelegate> delegate;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<ScriptedTask>> tasks;
    std::function<void()> afterNextListing;
    std::atomic<int> listings{0};  // answered getAllTasks calls
    int counter = 0;
};

// Polls a condition of the code under test; the limit only guards against a hang.
template <typename Condition>
bool eventually(Condition condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        if (condition())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    // Checks once more after the limit, so a condition that came true during the last sleep still
    // counts.
    return condition();
}

// The coordinator registry lives as long as the process: every fixture instance gets a
// session identifier of its own, so a repeated test never meets the coordinator (and the
// scripted session) of an earlier run.
std::string freshSessionName() {
    static std::atomic<int> runs{0};
    return std::string("test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
           std::to_string(++runs);
}

class CoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to precede the coordinator() call, which creates the session through this factory
        // and so fills in session and seenSettings.
        setBackgroundSessionFactory([this](const BackgroundSessionSettings& settings,
                                           std::shared_ptr<BackgroundTransferDelegate> delegate) {
            seenSettings = settings;
            session = std::make_shared<ScriptedSession>(std::move(delegate));
            return session;
        });
        coordinator = BackgroundTransferCoordinator::coordinator({.sessionIdentifier = sessionName});
        // The fixture's files live in a temporary folder, which has to be registered as a root
        // before landings there are accepted.
        BackgroundTransferCoordinator::allowTransferRoot(temp.path());
        fs::create_directories(temp / "staging");
        fs::create_directories(temp / "scratch");
    }
    // The installed factory captures this fixture, so it has to be removed before the fixture is
    // destroyed.
    void TearDown() override { setBackgroundSessionFactory({}); }

    // Chunks are 4 bytes long, so three of them make the 12-byte file used throughout and plan()
    // yields the ranges 0-3, 4-7 and 8-11.
    std::shared_ptr<ChunkedFileWriter> writer(int chunks = 3) {
        return std::make_shared<ChunkedFileWriter>(staging, sidecar, chunks * 4, chunks, 4);
    }
    std::vector<DownloadChunk> plan(int chunks = 3) { return HF::makeDownloadChunks(chunks * 4, 4); }
    std::future<void> request(const std::shared_ptr<ChunkedFileWriter>& w, std::vector<DownloadChunk> chunks,
                              std::stop_token stop = {}) {
        // The arguments are captured by copy, so writer and chunks live as long as the call. The
        // future from std::async blocks in its destructor until the call returns, so a request
        // left unfinished would hang the test at the end of its scope.
        return std::async(std::launch::async, [=, this] {
            coordinator->download(chunks, "https://h/f", "o/n/f", w, staging, sidecar, 12, 3,
                                  std::make_shared<RangedDownloadProgress>(0, 12, "f", nullptr), stop);
        });
    }
    std::shared_ptr<ScriptedTask> taskFor(int slot) {
        for (auto& t : session->snapshot()) {
            // The slot is read from the description, as the coordinator does. Ended tasks are
            // skipped, so after a chunk is fetched again this returns the new task, and null means
            // that none is in flight.
            const auto item = BackgroundTransferItem::decoded(t->taskDescription());
            if (item && item->slot() == slot && t->state() == TransferTaskState::running)
                return t;
        }
        return nullptr;
    }
    void landChunk(int slot, const std::string& body, long status = 206) {
        auto task = taskFor(slot);
        // A failed assertion leaves just this helper; the calling test goes on.
        ASSERT_TRUE(task) << slot;
        session->land(*task, status, body, temp / "scratch");
    }

    const std::string sessionName = freshSessionName();
    // Declared before the paths below, whose initialisers use it.
    TempFolder temp;
    fs::path staging = temp / "staging/abc-f";
    fs::path sidecar = temp / "staging/abc-f.chunks";
    BackgroundSessionSettings seenSettings;
    std::shared_ptr<ScriptedSession> session;
    std::shared_ptr<BackgroundTransferCoordinator> coordinator;
};

TEST(BackgroundItemTest, JsonForm) {
    const BackgroundTransferItem chunk{"o/n/f", "/s", "/s.chunks", 20'000'000, 3, 2, 16'777'216, 19'999'999};
    EXPECT_EQ(chunk.encoded(), R"({"label":"o/n/f","destination":"/s","sidecar":"/s.chunks","expectedSize":20000000,)"
                               R"("chunkCount":3,"chunkIndex":2,"rangeStart":16777216,"rangeEnd":19999999})");
    // The range end is inclusive: 19,999,999 - 16,777,216 + 1 = 3,222,784.
    EXPECT_EQ(chunk.length(), 3'222'784);
    EXPECT_EQ(BackgroundTransferItem::decoded(chunk.encoded()), chunk);
    const BackgroundTransferItem whole{"o/n/g", "/d", std::nullopt, 7, 1, std::nullopt, std::nullopt, std::nullopt};
    // Absent optional fields are left out of the JSON instead of being written as null; slot()
    // then falls back to 0 and length() to the expected size.
    EXPECT_EQ(whole.encoded(), R"({"label":"o/n/g","destination":"/d","expectedSize":7,"chunkCount":1})");
    EXPECT_EQ(whole.slot(), 0);
    EXPECT_EQ(whole.length(), 7);
    // Key order and unknown keys do not matter when decoding.
    EXPECT_EQ(BackgroundTransferItem::decoded(R"({"chunkCount":1,"x":true,"expectedSize":7,"destination":"/d","label":"o/n/g"})"),
              whole);
    // Decoding gives no item for a missing description, for text that isn't JSON, for a missing
    // chunkCount and for numbers sent as strings, even in the optional chunkIndex.
    for (std::optional<std::string> bad :
         {std::optional<std::string>{}, std::optional<std::string>{"nope"},
          std::optional<std::string>{R"({"label":"l","destination":"/d","expectedSize":7})"},
          std::optional<std::string>{R"({"label":"l","destination":"/d","expectedSize":"7","chunkCount":1})"},
          std::optional<std::string>{R"({"label":"l","destination":"/d","expectedSize":7,"chunkCount":1,"chunkIndex":"2"})"}})
        EXPECT_EQ(BackgroundTransferItem::decoded(bad), std::nullopt) << bad.value_or("<none>");
}

TEST(BackgroundItemTest, WaiterOwnership) {
    const auto a = VoiceCore::UUID::random();
    const auto b = VoiceCore::UUID::random();
    // Without a second id anyone may finish the wait; with one, the two have to match, so a
    // superseded waiter can't end its successor's wait.
    EXPECT_TRUE(BackgroundTransferWaiterOwnership::mayFinish(a, std::nullopt));
    EXPECT_TRUE(BackgroundTransferWaiterOwnership::mayFinish(a, a));
    EXPECT_FALSE(BackgroundTransferWaiterOwnership::mayFinish(a, b));
}

TEST_F(CoordinatorTest, RegistryKeepsTheFirstCoordinatorAndItsSettings) {
    ScopedEnv env{{"HF_DOWNLOAD_RANGE_CONCURRENCY", "4"}};
    // The name alone selects the coordinator: a second request with other settings gets the
    // existing one, and the new setting is ignored.
    EXPECT_EQ(BackgroundTransferCoordinator::coordinator({.sessionIdentifier = sessionName, .isDiscretionary = true}),
              coordinator);
    EXPECT_FALSE(coordinator->configuration().isDiscretionary);
    EXPECT_EQ(BackgroundTransferCoordinator::registered(sessionName), coordinator);
    // Looking up a name does not create a coordinator for it.
    EXPECT_EQ(BackgroundTransferCoordinator::registered("test.never"), nullptr);
    EXPECT_TRUE(seenSettings.sessionSendsLaunchEvents);
    EXPECT_EQ(seenSettings.identifier, sessionName);
}

TEST_F(CoordinatorTest, ChunksLandThroughTheWriter) {
    ScopedEnv env{{"HF_TOKEN", "tok"}};
    auto w = writer();
    // An empty chunk list returns straight away, and no progress object is needed.
    EXPECT_NO_THROW(coordinator->download({}, "https://h/f", "o/n/f", w, staging, sidecar, 12, 3, nullptr));
    EXPECT_TRUE(session->snapshot().empty());

    auto done = request(w, plan());
    const auto tasks = session->awaitTasks(3);
    // Tasks are created in plan order, so index 1 is the chunk of bytes 4 to 7, and the header's
    // range end is inclusive too.
    EXPECT_EQ(tasks[1]->request.header("Range"), "bytes=4-7");
    EXPECT_EQ(tasks[1]->request.header("Authorization"), "Bearer tok");
    EXPECT_EQ(tasks[1]->expectsToReceive, 4);
    EXPECT_EQ(tasks[1]->expectsToSend, 0);
    // The chunks land out of order, so the right file content below depends on each one being
    // written at its own offset.
    landChunk(2, "cccc");
    landChunk(0, "aaaa");
    // Two of three chunks are in and the request still has to wait.
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    landChunk(1, "bbbb");
    done.get();
    w->close();
    EXPECT_EQ(readFile(staging), "aaaabbbbcccc");
    // The sidecar lists the finished chunks in ascending order although they landed as 2, 0, 1.
    EXPECT_EQ(readFile(sidecar), "[0,1,2]");

    // Nothing remaining: no task, no wait.
    coordinator->download(plan(), "https://h/f", "o/n/f", writer(), staging, sidecar, 12, 3, nullptr);
    // The sidecar left by the first request marks all three chunks as done, so the task count
    // stays at 3.
    EXPECT_EQ(session->snapshot().size(), 3u);
}

TEST_F(CoordinatorTest, RejectedLandingFailsTheGroupAndCancelsItsTasks) {
    struct Case {
        long status;
        std::string body;
        std::string message;
    };
    // A 200 answer is refused even at the right length, because it carries the file from its start
    // and not the requested range. The second case has the right status but is one byte short.
    const Case cases[] = {
        {200, "aaaa", "Failed to download: o/n/f: expected HTTP 206, got 200"},
        {206, "aaa", "Failed to download: o/n/f: got 3 bytes, expected 4"},
    };
    for (const auto& c : cases) {
        // Tasks of earlier cases stay in the session's list, so counting starts from here: the
        // first case waits for 3 tasks, the second for 6.
        const auto before = session->snapshot().size();
        auto done = request(writer(), plan());
        session->awaitTasks(before + 3);
        ASSERT_EQ(session->snapshot().size(), before + 3);
        AudioLog::LogCapture capture;
        landChunk(0, c.body, c.status);
        try {
            done.get();
            ADD_FAILURE() << "no error";
        } catch (const DownloadError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_TRUE(taskFor(1) == nullptr && taskFor(2) == nullptr); // cancelled
        // A single line is expected; the cancellations of the two sibling tasks must not add their
        // own.
        EXPECT_EQ(capture.messages("Download"), std::vector<std::string>{"o/n/f: background transfer rejected: " + c.message});
        // The next case needs a clean start, without the staging file or the list of finished
        // chunks.
        fs::remove(staging);
        fs::remove(sidecar);
    }
}

TEST_F(CoordinatorTest, ChunkWithoutWriterIsHeldAndSplicedByTheNextRequest) {
    auto first = request(writer(), plan());
    session->awaitTasks(3);
    // The caller gives up; its tasks go on.
    std::stop_source stop;
    // A request for the same destination takes over the wait from the first one and finds the
    // three running tasks, so it starts none.
    auto second = request(writer(), plan(), stop.get_token());
    EXPECT_THROW(first.get(), Platform::CancellationError); // superseded
    EXPECT_EQ(session->snapshot().size(), 3u);             // nothing requested again
    // Stopping ends the wait but leaves the tasks running, so later landings have no writer to go
    // to.
    stop.request_stop();
    EXPECT_THROW(second.get(), Platform::CancellationError);
    EXPECT_EQ(session->snapshot().size(), 3u);

    landChunk(0, "aaaa");
    landChunk(1, "bbbb");
    EXPECT_TRUE(fs::exists(BackgroundTransferCoordinator::heldChunkPath(staging, 0)));
    EXPECT_TRUE(fs::exists(BackgroundTransferCoordinator::heldChunkPath(staging, 1)));

    // The next request splices the held chunks and leaves chunk 2, still in flight, alone.
    // Chunk 2 lands only once that request has looked at the tasks in flight twice (before
    // and after it set up its wait): a landing in between may be fetched again by design.
    auto w = writer();
    // Read before the request starts, so that the two listings counted below belong to it.
    const int listed = session->listings;
    auto third = request(w, plan());
    // Both conditions are needed: the completed set proves that the held chunks were spliced, and
    // two more listings prove that the request now waits for chunk 2.
    ASSERT_TRUE(eventually([&] { return w->completed() == std::set<int>{0, 1} && session->listings >= listed + 2; }));
    EXPECT_FALSE(fs::exists(BackgroundTransferCoordinator::heldChunkPath(staging, 0)));
    landChunk(2, "cccc");
    third.get();
    EXPECT_EQ(session->snapshot().size(), 3u);
    w->close();
    EXPECT_EQ(readFile(staging), "aaaabbbbcccc");
}

TEST_F(CoordinatorTest, HeldChunkOfTheWrongSizeStaysAndIsFetchedAgain) {
    auto w = writer();
    writeFile(BackgroundTransferCoordinator::heldChunkPath(staging, 1), "bbb");
    // Three bytes do not match the chunk's 4, so nothing is written and the held file stays where
    // it is.
    EXPECT_FALSE(BackgroundTransferCoordinator::spliceHeldChunk(staging, plan()[1], *w));
    EXPECT_TRUE(fs::exists(BackgroundTransferCoordinator::heldChunkPath(staging, 1)));
    writeFile(BackgroundTransferCoordinator::heldChunkPath(staging, 2), "cccc");
    EXPECT_TRUE(BackgroundTransferCoordinator::spliceHeldChunk(staging, plan()[2], *w));
    EXPECT_EQ(w->completed(), std::set<int>{2});
    // Removes held files by chunk number whatever their size, so the short one left above goes
    // too.
    BackgroundTransferCoordinator::discardHeldChunks(staging, plan());
    EXPECT_FALSE(fs::exists(BackgroundTransferCoordinator::heldChunkPath(staging, 1)));
}

TEST_F(CoordinatorTest, TaskEndsDecideTheGroup) {
    // A task cancelled by the system ends the group without a log line or more cancelling.
    auto done = request(writer(), plan());
    session->awaitTasks(3);
    AudioLog::LogCapture capture;
    // The caller receives the cancellation error itself, while the other two tasks remain running.
    session->fail(*taskFor(0), std::make_exception_ptr(Platform::CancellationError{}));
    EXPECT_THROW(done.get(), Platform::CancellationError);
    EXPECT_TRUE(taskFor(1) && taskFor(2));
    EXPECT_TRUE(capture.messages("Download").empty());

    // A transport failure is logged, reaches the waiter and cancels the rest.
    auto again = request(writer(), plan());
    session->awaitTasks(4); // chunks 1 and 2 are still in flight: only chunk 0 is asked for
    // The original exception type reaches the caller, and its message "late" ends up in the log
    // line.
    session->fail(*taskFor(1), std::make_exception_ptr(Platform::HttpError(Platform::HttpError::Kind::timedOut, "late")));
    EXPECT_THROW(again.get(), Platform::HttpError);
    EXPECT_FALSE(taskFor(2));
    EXPECT_EQ(capture.messages("Download"), std::vector<std::string>{"o/n/f: background transfer failed: late"});

    // A landing without a description changes nothing.
    auto stray = std::static_pointer_cast<ScriptedTask>(session->downloadTask({.url = "https://h/x"}));
    // Created directly on the session, so no coordinator has given this task an item.
    stray->resume();
    session->land(*stray, 206, "x", temp / "scratch");
    EXPECT_EQ(capture.messages("Download").back(), "background transfer finished without a description");
}

TEST_F(CoordinatorTest, InFlightTaskThatEndsBeforeTheWaitIsAskedForAgain) {
    auto first = request(writer(), plan());
    session->awaitTasks(3);
    // Superseding the first request and then stopping the second leaves three running tasks with
    // nobody waiting for them.
    std::stop_source stop;
    auto gaveUp = request(writer(), plan(), stop.get_token());
    EXPECT_THROW(first.get(), Platform::CancellationError);
    stop.request_stop();
    EXPECT_THROW(gaveUp.get(), Platform::CancellationError);

    // Chunk 1's task is listed as running, then is cancelled while no group exists to hear it.
    session->afterNextListing = [&] { session->fail(*taskFor(1), std::make_exception_ptr(Platform::CancellationError{})); };
    auto w = writer();
    auto done = request(w, plan());
    const auto tasks = session->awaitTasks(4);
    const auto again = BackgroundTransferItem::decoded(tasks.back()->taskDescription());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->slot(), 1);
    landChunk(0, "aaaa");
    // The old task for this slot has completed, so this lands the replacement.
    landChunk(1, "bbbb");
    landChunk(2, "cccc");
    done.get();
    w->close();
    EXPECT_EQ(readFile(staging), "aaaabbbbcccc");
}

TEST_F(CoordinatorTest, WholeFiles) {
    const fs::path destination = temp / "model/config.json";
    fs::create_directories(destination.parent_path());
    // The size is 4 bytes, which the body "{ok}" matches, and no hash is given.
    const RepoFile file{"config.json", 4, std::nullopt};
    auto done = std::async(std::launch::async, [&] { coordinator->download(file, "https://h/c", "o/n/config.json", destination); });
    session->awaitTasks(1);
    EXPECT_FALSE(session->snapshot()[0]->request.header("Range"));
    // A second caller while the task runs supersedes the first and starts no second task.
    auto also = std::async(std::launch::async, [&] { coordinator->download(file, "https://h/c", "o/n/config.json", destination); });
    // The first call's error shows that the second has taken over the wait, so landing the file
    // afterwards wakes the second caller.
    EXPECT_THROW(done.get(), Platform::CancellationError);
    EXPECT_EQ(session->snapshot().size(), 1u);
    // A whole file is accepted with status 200, which a chunk is not.
    session->land(*session->snapshot()[0], 200, "{ok}", temp / "scratch");
    also.get();
    EXPECT_EQ(readFile(destination), "{ok}");
    coordinator->download(file, "https://h/c", "o/n/config.json", destination); // present: returns at once
    EXPECT_EQ(session->snapshot().size(), 1u);
}

TEST_F(CoordinatorTest, LandingOutsideTheModelFoldersIsRefused) {
    TempFolder elsewhere;
    // Puts the cache inside the fixture's folder, so the victim's folder lies outside both the
    // cache and the root allowed in SetUp().
    ScopedEnv env{{"QWEN3_CACHE_DIR", (temp / "cache").string()}};
    const fs::path victim = elsewhere / "victim.txt";
    writeFile(victim, "keep");
    auto task = std::static_pointer_cast<ScriptedTask>(session->downloadTask({.url = "https://h/x"}));
    // Status 200 and four bytes match what the item expects, so the destination is the one thing
    // left to refuse.
    task->setTaskDescription(BackgroundTransferItem{"o/n/x", victim.string(), std::nullopt, 4, 1, {}, {}, {}}.encoded());
    task->resume();
    AudioLog::LogCapture capture;
    session->land(*task, 200, "evil", temp / "scratch");
    EXPECT_EQ(readFile(victim), "keep");
    ASSERT_EQ(capture.messages("Download").size(), 1u);
    EXPECT_NE(capture.messages("Download")[0].find("background transfer rejected"), std::string::npos);
}

TEST_F(CoordinatorTest, SessionFinishedHandlers) {
    std::promise<std::vector<int>> calls;
    auto order = std::make_shared<std::vector<int>>();
    coordinator->addSessionFinishedHandler([order] { order->push_back(1); });
    // Handlers run in the order they were added; this one fulfils the promise with both entries in
    // the list.
    coordinator->addSessionFinishedHandler([order, &calls] {
        order->push_back(2);
        calls.set_value(*order);
    });
    coordinator->didFinishEvents(*session);
    std::promise<void> later;
    // Added after the first delivery, so it has to wait for the next one instead of being called
    // at once.
    coordinator->addSessionFinishedHandler([&later] { later.set_value(); });
    EXPECT_EQ(calls.get_future().get(), (std::vector<int>{1, 2}));
    auto laterFuture = later.get_future();
    EXPECT_EQ(laterFuture.wait_for(50ms), std::future_status::timeout);
    HF::handleBackgroundSessionEvents(sessionName, [] {}); // joins the next delivery
    // The earlier handlers must not run again: a second set_value on the same promise would throw.
    coordinator->didFinishEvents(*session);
    laterFuture.get();

    bool called = false;
    // Nobody will deliver events for an unknown session, so the callback runs before the call
    // returns, and a plain bool is enough to see it.
    HF::handleBackgroundSessionEvents("test.unknown", [&] { called = true; });
    EXPECT_TRUE(called);

    // Configured but not yet attached: the events attach the coordinator, which calls back at their end.
    const std::string configured = sessionName + ".configured";
    HF::setBackgroundTransfer(BackgroundTransferConfiguration{.sessionIdentifier = configured});
    std::promise<void> attachedCall;
    HF::handleBackgroundSessionEvents(configured, [&attachedCall] { attachedCall.set_value(); });
    // The setting is process-wide and is cleared here; the coordinator attached above stays
    // registered all the same.
    HF::setBackgroundTransfer(std::nullopt);
    const auto attached = BackgroundTransferCoordinator::registered(configured);
    ASSERT_TRUE(attached);
    auto attachedFuture = attachedCall.get_future();
    EXPECT_EQ(attachedFuture.wait_for(50ms), std::future_status::timeout);
    // Attaching ran the fixture's factory again, so session now refers to the session made for
    // this coordinator.
    attached->didFinishEvents(*session);
    attachedFuture.get();
}

// The in-process service end to end: the ranged transfer handed to the
// coordinator, against the loopback hub.
class InProcessSessionTest : public HubTest {};

TEST_F(InProcessSessionTest, RangedAndWholeFilesThroughTheBackgroundSession) {
    // The 3000-byte model is above the threshold and is fetched in ranges, while the 2-byte
    // config.json is fetched whole.
    env.set("HF_DOWNLOAD_RANGE_THRESHOLD", "1000");
    env.set("HF_DOWNLOAD_RANGE_CHUNK", "256");
    env.set("QWEN3_CACHE_DIR", (temp / "cache").string());
    hub.addFile(model, "config.json", "{}");
    hub.addGeneratedFile(model, "model.safetensors", 3000);
    hub.start();
    HF::setBackgroundTransfer(BackgroundTransferConfiguration{.sessionIdentifier = "test.inprocess"});
    const fs::path folder = temp / "m";
    HF::downloadFiles(model, folder, {"config.json", "model.safetensors"}, false, {.retryDelaysSeconds = std::vector<int>{}});
    HF::setBackgroundTransfer(std::nullopt);
    EXPECT_EQ(readFile(folder / "config.json"), "{}");
    EXPECT_EQ(HF::fileSHA256(folder / "model.safetensors"), hub.sha256Of(model, "model.safetensors"));
    // 3000 bytes in chunks of 256 give 11 full chunks, 2816 bytes, and a last one of 184, so 12
    // requests with none repeated.
    EXPECT_EQ(hub.fileRequests(model, "model.safetensors"), 12);
    // The staging folder has to be gone once the files are in place.
    EXPECT_FALSE(fs::exists(folder / ".incomplete"));
}

TEST_F(InProcessSessionTest, TasksOutliveTheSessionAndResumeInTheNext) {
    env.set("QWEN3_CACHE_DIR", (temp / "cache").string());
    env.set("HF_TOKEN", "secret-token");
    hub.addFile(model, "config.json", "{}");
    // One stalled answer keeps the first request unfinished until its session is destroyed; the
    // resumed request is then answered normally.
    hub.setFault(model, "config.json", TestSupport::HubFault::stall, 1);
    hub.start();

    struct Recorder : BackgroundTransferDelegate {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> landed;
        bool finished = false;
        // The file is read within the callback, and the lock is needed because the session may
        // call from a thread other than the test's.
        void didFinishDownloading(BackgroundTransferSession&, TransferTask& task, const fs::path& location) override {
            std::lock_guard g(mutex);
            landed.push_back(task.taskDescription().value_or("") + "=" + readFile(location));
        }
        void didWriteData(BackgroundTransferSession&, TransferTask&, std::int64_t, std::int64_t, std::int64_t) override {}
        void didComplete(BackgroundTransferSession&, TransferTask&, std::exception_ptr) override {}
        void didFinishEvents(BackgroundTransferSession&) override {
            std::lock_guard g(mutex);
            finished = true;
            changed.notify_all();
        }
    };
    const BackgroundSessionSettings settings{.identifier = "test.relaunch"};
    // The session keeps a file here for each unfinished task, in a folder named after its
    // identifier; the next session with that identifier picks the tasks up from it.
    const fs::path records = temp / "cache/sorvelin/.transfers/test.relaunch";
    {
        auto first = std::make_shared<Recorder>();
        auto session = makeBackgroundTransferSession(settings, first);
        HubRequest request{.url = hub.endpoint() + "/" + model + "/resolve/main/config.json"};
        // Puts the token into the request header, so the check on the record below has something
        // to find if headers were written out.
        HF::applyHubAuth(request);
        auto task = session->downloadTask(request);
        task->setTaskDescription("{\"label\":\"x\"}");
        task->resume();
        // The first request must have reached the hub (which holds its answer back) before
        // the "process" ends: else the stall is still armed and meets the resumed request.
        ASSERT_TRUE(eventually([&] { return hub.fileRequests(model, "config.json") == 1; }));
        ASSERT_EQ(std::distance(fs::directory_iterator(records), fs::directory_iterator()), 1);
        const auto record = fs::directory_iterator(records)->path();
        struct stat info{};
        ASSERT_EQ(::stat(record.c_str(), &info), 0);
        // The record may be read and written by its owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(readFile(record).find("secret-token"), std::string::npos);
        {
            std::lock_guard landedLock(first->mutex);
            EXPECT_TRUE(first->landed.empty());
        }
    } // the "process" ends here
    auto second = std::make_shared<Recorder>();
    // No task is requested from this session; what it delivers has to come from the record on
    // disk.
    auto session = makeBackgroundTransferSession(settings, second);
    // Declared after the session, so the mutex is released before the session is destroyed and a
    // delegate call still under way can't block on it.
    std::unique_lock g(second->mutex);
    ASSERT_TRUE(second->changed.wait_for(g, 60s, [&] { return second->finished; }));  // only against a hang
    // The description survives the restart, which is what lets a coordinator recognise a task it
    // did not start itself.
    EXPECT_EQ(second->landed, std::vector<std::string>{"{\"label\":\"x\"}={}"});
    // The record holds no token, so the resumed request has to get it anew; HF_TOKEN is still set
    // at this point.
    EXPECT_EQ(hub.authorizationHeaders().back(), "Bearer secret-token");
    // A finished task's record is removed, or the next session would fetch the file again.
    EXPECT_TRUE(fs::is_empty(records));
}

} // namespace
