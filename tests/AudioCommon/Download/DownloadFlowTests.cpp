/*
 * Exercises the downloader from the retry loop up to its public entry points, with real files in
 * temporary folders and, for the hub tests, real requests to a loopback server. The retry tests
 * replace the listing step with a lambda that throws or returns an empty plan, and mostly replace
 * waiting with a recorder, so attempts and waits can be counted without delay. The hub tests
 * register files and faults, start the hub, call an entry point, then check the folder, the
 * progress reports, the error text and what the hub was asked for. Options without retries keep a
 * failing call to one attempt.
 */
#include "AudioCommon/AudioLog.h"
#include "DownloadTestSupport.h"
#include "Platform/Cancellation.h"

#include <netinet/in.h>
#include <sys/socket.h>

using namespace AudioCommon;
namespace HF = AudioCommon::HuggingFaceDownloader;
using namespace DownloadTest;
using TestSupport::HubFault;

namespace {

// A loopback port with nothing listening on it.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed struct leaves the port at 0, which makes the kernel pick a free one; getsockname
    // then reads back the number it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The kernel reports the port in network byte order, so it is converted before it is put into
    // a URL.
    return ntohs(address.sin_port);
}

// Stands in for the wait between attempts: it notes the requested seconds and returns at once. A
// stop request still throws, after the wait has been noted. The returned function holds a pointer
// to this object, so the object must outlive the download call that uses it.
struct RecordingSleeper {
    std::vector<int> waits;
    HF::RetrySleeper sleeper() {
        return [this](std::chrono::seconds s, std::stop_token stop) {
            waits.push_back(static_cast<int>(s.count()));
            Platform::throwIfStopRequested(stop);
        };
    }
};

// A list of n delays allows n + 1 attempts, and the error thrown after the last one depends on the
// cause. Ordinary failures are wrapped with the attempt count and target folder; timeouts and
// stalls become a network error that carries neither.
TEST(RetryTest, AttemptsWaitsAndTheFinalError) {
    TempFolder temp;
    struct Case {
        // No value selects the default delays, here 5, 15, 30 and 60 seconds, while an empty list
        // means no retry at all.
        std::optional<std::vector<int>> delays;
        std::exception_ptr error;
        std::vector<int> waits;
        std::string message;
    };
    // Exception pointers let one table hold both DownloadError and HttpError and rethrow each with
    // its own type on every attempt.
    const auto failure = std::make_exception_ptr(DownloadError::failedToDownload("boom"));
    const auto timeout = std::make_exception_ptr(Platform::HttpError(Platform::HttpError::Kind::timedOut, "timed out"));
    const auto stall = std::make_exception_ptr(DownloadError::stalled("o/n", 300));
    const std::string target = " (target: " + temp.path().string() + "): ";
    // In the third case the delay of -3 reaches the sleeper as 0, so negative delays are clamped,
    // not skipped: two delays still give three attempts.
    const Case cases[] = {
        {std::nullopt, failure, {5, 15, 30, 60}, "Failed to download: o/n after 5 attempts" + target + "Failed to download: boom"},
        {std::vector<int>{}, failure, {}, "Failed to download: o/n after 1 attempt" + target + "Failed to download: boom"},
        {std::vector<int>{0, -3}, timeout, {0, 0}, "Network unavailable while fetching o/n: timed out"},
        {std::vector<int>{1}, stall, {1},
         "Network unavailable while fetching o/n: Download stalled for o/n: no progress in 300s"},
    };
    for (const auto& c : cases) {
        RecordingSleeper sleeper;
        int attempts = 0;
        const auto e = downloadErrorOf([&] {
            HF::performDownload(
                "o/n", temp.path(), c.delays, {},
                [&](std::stop_token) -> std::vector<RepoFile> {
                    ++attempts;
                    std::rethrow_exception(c.error);
                },
                {}, sleeper.sleeper());
        });
        EXPECT_EQ(sleeper.waits, c.waits);
        // No wait follows the final attempt, so the default case records 4 waits for 5 attempts.
        EXPECT_EQ(attempts, static_cast<int>(c.waits.size()) + 1);
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

TEST(RetryTest, SecondAttemptSucceedsAndCancelledWaitEndsTheCall) {
    TempFolder temp;
    RecordingSleeper sleeper;
    int attempts = 0;
    std::vector<double> fractions;
    HF::performDownload(
        "o/n", temp.path(), std::vector<int>{7, 7}, [&](double f, auto, auto, const std::string&) { fractions.push_back(f); },
        [&](std::stop_token) -> std::vector<RepoFile> {
            if (++attempts == 1)
                throw DownloadError::failedToDownload("first");
            return {};
        },
        {}, sleeper.sleeper());
    EXPECT_EQ(attempts, 2);
    // Two delays were on offer, but success on the second attempt leaves the other 7 unused.
    EXPECT_EQ(sleeper.waits, std::vector<int>{7});
    EXPECT_EQ(fractions, std::vector<double>{1.0}); // an empty plan reports completion

    // The stop is requested inside the failing attempt and no recording sleeper is passed. The 60
    // second wait must therefore end early, and the call must throw the cancellation, not the
    // download error "x".
    std::stop_source stop;
    EXPECT_THROW(HF::performDownload(
                     "o/n", temp.path(), std::vector<int>{60}, {},
                     [&](std::stop_token) -> std::vector<RepoFile> {
                         stop.request_stop();
                         throw DownloadError::failedToDownload("x");
                     },
                     stop.get_token()),
                 Platform::CancellationError);
}

TEST(FolderCheckTest, PatternsAgainstTheFolder) {
    TempFolder temp;
    // Patterns are checked in list order and the first one without a match is returned, so an
    // empty folder yields the first entry.
    EXPECT_EQ(HF::firstUnsatisfiedPattern({"config.json", "*.safetensors"}, temp.path()), "config.json");
    // The name ends in .safetensors, but files under .incomplete are partial transfers: they
    // satisfy no pattern and are left out of the local paths.
    writeFile(temp / ".incomplete/abc-model.safetensors", "w");
    writeFile(temp / "config.json", "{}");
    EXPECT_EQ(HF::firstUnsatisfiedPattern({"config.json", "*.safetensors"}, temp.path()), "*.safetensors");
    EXPECT_EQ(HF::localRelativePaths(temp.path()), std::vector<std::string>{"config.json"});
    // One nested file settles two patterns: the star matches across the slash and the leading dot,
    // and a bare "sub" is met by a file below that folder.
    writeFile(temp / "sub/.w.safetensors", "w");
    EXPECT_EQ(HF::firstUnsatisfiedPattern({"config.json", "*.safetensors", "sub"}, temp.path()), std::nullopt);
    EXPECT_EQ(HF::firstUnsatisfiedPattern({}, temp.path()), std::nullopt);
    // A folder that does not exist behaves like an empty one and does not throw.
    EXPECT_EQ(HF::firstUnsatisfiedPattern({"*.json"}, temp / "missing"), "*.json");

    // The index pattern has no file here, so for a weights request the answer must agree with
    // weightsExist. A missing config.json, in contrast, makes the bundle unsatisfied.
    TempFolder weights;
    writeFile(weights / "model.safetensors", "w");
    EXPECT_EQ(HF::cachedBundleSatisfies({"*.safetensors", "model.safetensors.index.json"}, weights.path()),
              HF::weightsExist(weights.path()));
    EXPECT_FALSE(HF::cachedBundleSatisfies({"config.json", "*.safetensors"}, weights.path()));
    EXPECT_FALSE(HF::cachedBundleSatisfies({"config.json"}, temp.path())); // no top-level weights
}

TEST(EntryPointTest, WeightGlobs) {
    using V = std::vector<std::string>;
    EXPECT_EQ(HF::weightGlobs({}), (V{"config.json", "*.safetensors", "model.safetensors.index.json"}));
    // Extra names are appended after the defaults, and config.json is not repeated.
    EXPECT_EQ(HF::weightGlobs({"tokenizer.json", "config.json"}),
              (V{"config.json", "*.safetensors", "model.safetensors.index.json", "tokenizer.json"}));
    // Naming a weight file replaces both the general weight pattern and the index, so only that
    // file is fetched beside config.json.
    EXPECT_EQ(HF::weightGlobs({"encoder.safetensors"}), (V{"config.json", "encoder.safetensors"}));
}

class EntryPointHubTest : public HubTest {
protected:
    // The list is empty on purpose: leaving it unset would bring back the default delays and make
    // failing tests wait.
    HF::DownloadOptions noRetries{.retryDelaysSeconds = std::vector<int>{}};
};

// Builds the start of a safetensors file: the header length as eight little-endian bytes, then the
// JSON header. For {"a":{},"b":{}}, 15 characters long, the first byte is 0x0F and the other seven
// are zero.
std::string safetensors(const std::string& header) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
    return out + header;
}

// The hub offers the same tensors twice, as one consolidated file and as two shards with an index.
// The shards must win: the consolidated file is never requested, and the local copy is removed
// because the index covers both its tensors, a and b.
TEST_F(EntryPointHubTest, WeightsOfAShardedRepository) {
    const std::string index = R"({"weight_map":{"a":"model-00001-of-00002.safetensors","b":"model-00002-of-00002.safetensors"}})";
    hub.addFile(model, "config.json", "{}");
    hub.addFile(model, "model.safetensors", safetensors(R"({"a":{},"b":{}})"));
    hub.addFile(model, "model-00001-of-00002.safetensors", "shard1");
    hub.addFile(model, "model-00002-of-00002.safetensors", "shard2");
    hub.addFile(model, "model.safetensors.index.json", index);
    hub.addFile(model, "tokenizer.json", "{}");
    hub.addFile(model, "README.md", "hi");
    hub.start();
    const fs::path folder = temp / "m";
    // A consolidated file left from an earlier layout and covered by the shards goes.
    writeFile(folder / "model.safetensors", safetensors(R"({"a":{},"b":{}})"));
    std::vector<double> fractions;
    HF::downloadWeights(model, folder, {"tokenizer.json"}, false, noRetries, [&](double f) { fractions.push_back(f); });
    EXPECT_EQ(hub.fileRequests(model, "model.safetensors"), 0);
    EXPECT_FALSE(fs::exists(folder / "model.safetensors"));
    EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
    // README.md matches neither the weight patterns nor the extra names, so it stays on the hub.
    EXPECT_FALSE(fs::exists(folder / "README.md"));
    EXPECT_TRUE(HF::weightsExist(folder));
    EXPECT_EQ(fractions.back(), 1.0);
}

TEST_F(EntryPointHubTest, UnreachableHostAcceptsOnlyACompleteFolder) {
    // The fixture's hub is not started; the endpoint points to a port without a listener, so
    // connections are refused.
    env.set("HF_ENDPOINT", "https://127.0.0.1:" + std::to_string(closedPort()));
    const fs::path folder = temp / "m";
    writeFile(folder / "model.safetensors", "w");
    writeFile(folder / "config.json", "{}");
    // One extra file missing: the network failure stands.
    EXPECT_EQ(downloadErrorOf([&] { HF::downloadWeights(model, folder, {"tokenizer.json"}, false, noRetries); }).kind(),
              DownloadError::Kind::networkUnavailable);
    // With the last requested file in place, the same call succeeds from disk, reports 1.0 once
    // and logs that the hub was unreachable.
    writeFile(folder / "tokenizer.json", "{}");
    AudioLog::LogCapture capture;
    std::vector<double> fractions;
    HF::downloadWeights(model, folder, {"tokenizer.json"}, false, noRetries, [&](double f) { fractions.push_back(f); });
    EXPECT_EQ(fractions, std::vector<double>{1.0});
    EXPECT_EQ(capture.messages("Download"),
              std::vector<std::string>{model + ": Hub unreachable, using the complete cache in " + folder.string()});

    // The other two entry points fall back in the same way, each judged by its own file list:
    // vocab.json is not in the folder, so that call still fails.
    HF::downloadFiles(model, folder, {"tokenizer.json"}, false, noRetries);
    HF::downloadFilesByteWeighted(model, folder, {"config.json"}, std::nullopt, false, noRetries);
    EXPECT_EQ(downloadErrorOf([&] { HF::downloadFiles(model, folder, {"vocab.json"}, false, noRetries); }).kind(),
              DownloadError::Kind::networkUnavailable);
}

// A listing the disk cannot hold is refused before the first attempt's transfers, and
// no retry is made: another attempt cannot make room, it would only wait and ask again.
TEST_F(EntryPointHubTest, AListingBeyondTheFreeSpaceIsRefusedWithoutRetries) {
    hub.addFile(model, "config.json", "{}");
    // 1 << 50 is 1125899906842624 bytes, the figure expected in the message below.
    hub.addGeneratedFile(model, "model.safetensors", std::int64_t{1} << 50, false); // listed only
    hub.start();
    const fs::path folder = temp / "m";
    RecordingSleeper sleeper;
    // Two retries are available, so an empty list of waits shows that the refusal bypassed them.
    const HF::DownloadOptions retries{.retryDelaysSeconds = std::vector<int>{0, 0}, .sleep = sleeper.sleeper()};
    const auto e = downloadErrorOf([&] { HF::downloadWeights(model, folder, {}, false, retries); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::failedToDownload);
    const std::string text = e.what();
    // Only the beginning of the text is compared, because the free space that follows differs
    // between machines.
    EXPECT_TRUE(text.starts_with("Failed to download: " + model + "/model.safetensors: 1125899906842624 bytes listed, "
                                 "more than the "))
        << text;
    EXPECT_EQ(text.find(" attempt"), std::string::npos) << text;
    EXPECT_EQ(hub.listingRequests(), 1);
    EXPECT_TRUE(sleeper.waits.empty());
    // Even the small config.json is not fetched, since the check covers the whole listing before
    // any transfer starts.
    EXPECT_EQ(hub.fileRequests(model, "config.json"), 0);
}

TEST_F(EntryPointHubTest, NamedFilesAndExactPaths) {
    hub.addFile(model, "tokenizer.json", "{\"t\":1}");
    hub.addFile(model, "sub/vocab.json", "{}");
    hub.start();
    const fs::path folder = temp / "m";

    std::vector<double> fractions;
    // The true argument means offline. With nothing requested, the call completes without creating
    // the target folder.
    HF::downloadFiles(model, temp / "never", {}, true, {}, [&](double f) { fractions.push_back(f); });
    EXPECT_EQ(fractions, std::vector<double>{1.0});
    EXPECT_FALSE(fs::exists(temp / "never"));
    EXPECT_EQ(downloadErrorOf([&] { HF::downloadFiles(model, folder, {"tokenizer.json"}, true); }).subject(),
              model + " offline cache miss: nothing matching tokenizer.json in " + folder.string());

    // The star also reaches into sub/. This call puts tokenizer.json in the folder, which the
    // offline byte-weighted call below depends on.
    HF::downloadFiles(model, folder, {"*.json"}, false, noRetries);
    EXPECT_EQ(readFile(folder / "sub/vocab.json"), "{}");

    std::vector<std::pair<double, std::string>> reports;
    const DownloadProgressHandler record = [&](double f, std::int64_t, std::int64_t, const std::string& p) {
        reports.emplace_back(f, p);
    };
    HF::downloadFilesByteWeighted(model, folder, {"tokenizer.json"}, std::nullopt, true, {}, record);
    EXPECT_EQ(reports.back(), (std::pair<double, std::string>{1.0, ""}));
    EXPECT_EQ(downloadErrorOf([&] {
                  // A path leading out of the folder is rejected by name, although the other
                  // requested file is present.
                  HF::downloadFilesByteWeighted(model, folder, {"tokenizer.json", "../x"}, std::nullopt, true);
              }).subject(),
              "../x");
    // Exact paths must exist in the repository, unlike patterns, and the error is wrapped by the
    // retry loop even after a single attempt.
    const auto e = downloadErrorOf([&] {
        HF::downloadFilesByteWeighted(model, folder, {"missing.bin"}, std::nullopt, false, noRetries);
    });
    EXPECT_EQ(std::string(e.what()), "Failed to download: " + model + " after 1 attempt (target: " + folder.string() +
                                         "): Failed to download: " + model + "/missing.bin: not present in repository");
}

TEST_F(EntryPointHubTest, DownloadsFromAPlainHttpLoopbackHub) {
    // An http endpoint is a valid setting: listing, whole files and ranges go over it, and
    // the token goes along only because the host is the loopback one.
    TestSupport::LoopbackModelHub plain(TestSupport::LoopbackHttpsServer::plainHttp());
    plain.addFile(model, "config.json", "{}");
    plain.addGeneratedFile(model, "model.safetensors", 5000);
    plain.start();
    ASSERT_TRUE(plain.endpoint().starts_with("http://127.0.0.1:"));
    env.set("HF_TOKEN", "hf_secret");
    env.set("HF_DOWNLOAD_RANGE_THRESHOLD", "1000");
    env.set("HF_DOWNLOAD_RANGE_CHUNK", "700");
    const fs::path folder = temp / "m";
    HF::downloadFiles(model, folder, {"config.json", "model.safetensors"}, false, noRetries);
    EXPECT_EQ(readFile(folder / "config.json"), "{}");
    EXPECT_EQ(HF::fileSHA256(folder / "model.safetensors"), plain.sha256Of(model, "model.safetensors"));
    // 5000 bytes in ranges of 700 make seven full ranges and a last one of 100, so at least 8
    // requests carry a range header. The size is above the threshold of 1000, while config.json is
    // far below it.
    EXPECT_GE(plain.rangeHeaders(model, "model.safetensors").size(), 8u);
    const auto tokens = plain.authorizationHeaders();
    // Without this check, the loop would pass when no request carried a token.
    ASSERT_FALSE(tokens.empty());
    for (const auto& t : tokens) EXPECT_EQ(t, "Bearer hf_secret");
}

TEST_F(EntryPointHubTest, StalledTransferIsRetriedAndReportedAsNetworkFailure) {
    env.set("HF_DOWNLOAD_STALL_TIMEOUT", "1");
    hub.addGeneratedFile(model, "model.safetensors", 4000);
    // The fault applies to one transfer only, so the retry gets the full file.
    hub.setFault(model, "model.safetensors", HubFault::stall, 1);
    hub.start();
    const fs::path folder = temp / "m";
    // First attempt stalls and is stopped by the watchdog; the second completes.
    HF::downloadFiles(model, folder, {"model.safetensors"}, false, {.retryDelaysSeconds = std::vector<int>{0}});
    EXPECT_EQ(HF::fileSHA256(folder / "model.safetensors"), hub.sha256Of(model, "model.safetensors"));

    hub.setFault(model, "model.safetensors", HubFault::stall);
    // A fresh folder is used because the file completed above would satisfy the request without a
    // transfer.
    const auto e = downloadErrorOf(
        [&] { HF::downloadFiles(model, temp / "other", {"model.safetensors"}, false, noRetries); });
    EXPECT_EQ(std::string(e.what()),
              "Network unavailable while fetching " + model + ": Download stalled for " + model + ": no progress in 1s");
}

} // namespace
