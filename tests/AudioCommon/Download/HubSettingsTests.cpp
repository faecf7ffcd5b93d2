/*
 * Checks how downloader settings are read from environment variables, how endpoints and
 * authorization headers are formed, which errors count as network failures, and how the stall
 * guard ends a silent transfer. The settings tests are tables whose rows set a variable for one
 * loop pass and compare the result. The stall guard tests pass a body that receives a stop token
 * and a progress callback: progress keeps it running, silence or the caller's own token requests a
 * stop, and the guard waits for the body before it throws.
 */
#include "AudioCommon/AudioLog.h"
#include "DownloadTestSupport.h"
#include "Platform/Cancellation.h"

#include <atomic>
#include <thread>

using namespace AudioCommon;
namespace HF = AudioCommon::HuggingFaceDownloader;
using namespace DownloadTest;
using namespace std::chrono_literals;

namespace {

TEST(HubSettingsTest, IntegerSettingsFallBackToTheirDefaults) {
    struct Case {
        const char* variable;
        std::optional<std::string> value;
        std::int64_t expected;
    };
    // The whole text must be a positive decimal number. A leading plus is accepted, while a
    // leading blank, an exponent or a lone sign brings back the default. Twenty nines exceed a
    // 64-bit integer and also give the default instead of a wrapped value. For concurrency, 32
    // yields 16, so no more than 16 ranges are used for it.
    const Case cases[] = {
        {"HF_DOWNLOAD_STALL_TIMEOUT", "0", 300},
        {"HF_DOWNLOAD_STALL_TIMEOUT", "abc", 300},
        {"HF_DOWNLOAD_STALL_TIMEOUT", " 60", 300},
        {"HF_DOWNLOAD_STALL_TIMEOUT", "+60", 60},
        {"HF_DOWNLOAD_STALL_TIMEOUT", "", 300},
        {"HF_DOWNLOAD_STALL_TIMEOUT", std::nullopt, 300},
        {"HF_DOWNLOAD_RANGE_CONCURRENCY", "32", 16},
        {"HF_DOWNLOAD_RANGE_CONCURRENCY", "0", 16},
        {"HF_DOWNLOAD_RANGE_CONCURRENCY", "4", 4},
        {"HF_DOWNLOAD_RANGE_THRESHOLD", "-1", 8'388'608},
        {"HF_DOWNLOAD_RANGE_THRESHOLD", "99999999999999999999", 8'388'608},
        {"HF_DOWNLOAD_RANGE_THRESHOLD", "1", 1},
        {"HF_DOWNLOAD_RANGE_CHUNK", "1048576", 1'048'576},
        {"HF_DOWNLOAD_RANGE_CHUNK", "+", 8'388'608},
        {"HF_DOWNLOAD_RANGE_CHUNK", "1e6", 8'388'608},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{c.variable, c.value}};
        const std::string name = c.variable;
        // The last branch takes whatever name is left, so a row for a further variable needs its
        // own branch or it would be compared with the chunk size.
        const std::int64_t actual = name == "HF_DOWNLOAD_STALL_TIMEOUT"       ? HF::downloadStallTimeoutSeconds()
                                    : name == "HF_DOWNLOAD_RANGE_CONCURRENCY" ? HF::downloadRangeConcurrency()
                                    : name == "HF_DOWNLOAD_RANGE_THRESHOLD"   ? HF::rangedDownloadThresholdBytes()
                                                                              : HF::rangedDownloadChunkBytes();
        EXPECT_EQ(actual, c.expected) << c.variable << "=" << c.value.value_or("<unset>");
    }
}

TEST(HubSettingsTest, WatchdogInterval) {
    // A third of the timeout in whole seconds, but at least 1: 300 gives 100, 5 gives 1, and 2
    // would give 0 and is raised to 1. An interval of 0 would leave no pause between checks.
    const std::pair<int, int> cases[] = {{300, 100}, {30, 10}, {6, 2}, {5, 1}, {3, 1}, {2, 1}, {1, 1}};
    for (const auto& [timeout, interval] : cases)
        EXPECT_EQ(HF::stallWatchdogIntervalSeconds(timeout), interval) << timeout;
}

TEST(HubSettingsTest, EndpointAndFileURL) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> endpoint;
    };
    // Outer whitespace is trimmed but a trailing slash stays. A value needs an http or https
    // scheme and a host; otherwise there is no endpoint, and the URL builder uses its default.
    const Case cases[] = {
        {"  https://mirror.example:8443/  \n", "https://mirror.example:8443/"},
        {"http://127.0.0.1:9", "http://127.0.0.1:9"},
        {"ftp://mirror.example", std::nullopt},
        {"https://", std::nullopt},
        {"mirror.example", std::nullopt},
        {"   ", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{"HF_ENDPOINT", c.value}};
        EXPECT_EQ(HF::resolvedEndpoint(), c.endpoint) << c.value.value_or("<unset>");
    }
    ScopedEnv env{{"HF_ENDPOINT", "https://mirror.example/"}};
    // The endpoint's trailing slash is not doubled in the joined URL. The space and "#" are
    // escaped, since a raw "#" would start a fragment and cut the name short, while "/" and "+"
    // stay as they are.
    EXPECT_EQ(HF::resolveURL("o/n", "sub dir/a+b#c.json"),
              "https://mirror.example/o/n/resolve/main/sub%20dir/a+b%23c.json");
    EXPECT_EQ(downloadErrorOf([] { HF::resolveURL("o/../n", "x"); }).kind(),
              DownloadError::Kind::invalidRemoteFileName);
    ScopedEnv none{{"HF_ENDPOINT", std::nullopt}};
    EXPECT_TRUE(HF::resolveURL("o/n", "x").starts_with(std::string(HF::defaultEndpoint) + "/o/n/"));
}

TEST(HubSettingsTest, Authorization) {
    struct Case {
        std::optional<std::string> token, hubToken;
        std::string url;
        std::optional<std::string> header;
    };
    // HF_TOKEN takes precedence whenever it is set. The token is sent exactly as given, so padding
    // survives, but one with a control character is dropped, since a line feed would end the
    // header line early. Plain http gets the token only for loopback hosts, which keeps it off the
    // network in clear text.
    const Case cases[] = {
        {"abc", "other", "https://h/x", "Bearer abc"},
        {std::nullopt, "other", "https://h/x", "Bearer other"},
        {"   ", "other", "https://h/x", std::nullopt}, // a blank token set at all hides the other
        {std::nullopt, std::nullopt, "https://h/x", std::nullopt},
        {" padded ", std::nullopt, "https://h/x", "Bearer  padded "},
        {"abc", std::nullopt, "http://mirror.example/x", std::nullopt},
        {"abc", std::nullopt, "http://127.0.0.1:8080/x", "Bearer abc"},
        {"abc", std::nullopt, "http://localhost:8080/x", "Bearer abc"},
        {"ab\x01", std::nullopt, "https://h/x", std::nullopt},
        {"abc\n", std::nullopt, "https://h/x", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{"HF_TOKEN", c.token}, {"HUGGING_FACE_HUB_TOKEN", c.hubToken}};
        HubRequest request{.url = c.url};
        HF::applyHubAuth(request);
        EXPECT_EQ(request.header("Authorization"), c.header) << c.token.value_or("<unset>") << " " << c.url;
    }
}

TEST(HubSettingsTest, NetworkFailureTest) {
    using Kind = Platform::HttpError::Kind;
    struct Case {
        std::exception_ptr error;
        bool network;
    };
    // Exception pointers let one table hold unrelated types. Timeouts, connection and TLS errors
    // count, as do the downloader's own stalled and unavailable errors. An answer that arrived but
    // was wrong, such as a bad checksum or refused redirect, does not, and neither does
    // cancellation.
    const Case cases[] = {
        {std::make_exception_ptr(Platform::HttpError(Kind::timedOut, "t")), true},
        {std::make_exception_ptr(Platform::HttpError(Kind::connectionFailed, "c")), true},
        {std::make_exception_ptr(Platform::HttpError(Kind::tls, "s")), true},
        {std::make_exception_ptr(Platform::HttpError(Kind::protocol, "p")), false},
        {std::make_exception_ptr(Platform::HttpError(Kind::redirectRefused, "r")), false},
        {std::make_exception_ptr(Platform::CancellationError{}), false},
        {std::make_exception_ptr(DownloadError::stalled("o/n", 30)), true},
        {std::make_exception_ptr(DownloadError::networkUnavailable("o/n", "d")), true},
        {std::make_exception_ptr(DownloadError::checksumMismatch("f", "a", "b")), false},
        {std::make_exception_ptr(DownloadError::failedToDownload("x")), false},
        {std::make_exception_ptr(std::runtime_error("x")), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HF::isLikelyNetworkFailure(c.error), c.network) << localizedDescription(c.error);
}

TEST(StallGuardTest, ReportingBodyRunsToTheEnd) {
    bool finished = false;
    HF::withDownloadStallGuard(
        "o/n", 1, 150ms, 50ms,
        [&](std::stop_token stop, const FractionProgressHandler& progress) {
            // Ten rounds of 40 ms last about 400 ms, well past the 150 ms limit, yet each gap
            // stays below it. The body can therefore finish only if a report restarts the stall
            // clock.
            for (int i = 0; i < 10 && !stop.stop_requested(); ++i) {
                progress(0.1 * i);
                std::this_thread::sleep_for(40ms);
            }
            finished = !stop.stop_requested();
        },
        {});
    EXPECT_TRUE(finished);
}

TEST(StallGuardTest, SilentBodyIsStoppedAndAwaitedBeforeTheError) {
    // Atomic, so that the flag is valid even if the body runs on a thread other than the test's.
    std::atomic<bool> bodyEnded{false};
    const auto started = std::chrono::steady_clock::now();
    const auto e = downloadErrorOf([&] {
        HF::withDownloadStallGuard(
            "o/n", 30, 150ms, 50ms,
            [&](std::stop_token stop, const FractionProgressHandler& progress) {
                progress(0.5);
                while (!stop.stop_requested())
                    std::this_thread::sleep_for(5ms);
                // The delay after the stop request makes waiting visible: a guard that threw at
                // once would leave the flag false. The body's own cancellation error must not
                // replace the stall error.
                std::this_thread::sleep_for(20ms);
                bodyEnded = true;
                throw Platform::CancellationError{};
            },
            {});
    });
    EXPECT_TRUE(bodyEnded);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    EXPECT_EQ(std::string(e.what()), "Download stalled for o/n: no progress in 30s");
}

TEST(StallGuardTest, BodyErrorAndCallerCancellationPassThrough) {
    const auto e = downloadErrorOf([] {
        HF::withDownloadStallGuard(
            "o/n", 1, 1s, 1s,
            [](std::stop_token, const FractionProgressHandler&) { throw DownloadError::failedToDownload("x"); }, {});
    });
    EXPECT_EQ(e, DownloadError::failedToDownload("x"));

    // The 300 s limit cannot pass during the test, so only the caller's token can end the body.
    // The body returns normally here, and the guard itself must turn that into a cancellation
    // error.
    std::stop_source caller;
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        caller.request_stop();
    });
    EXPECT_THROW(HF::withDownloadStallGuard(
                     "o/n", 300, 300s, 100s,
                     [](std::stop_token stop, const FractionProgressHandler&) {
                         while (!stop.stop_requested())
                             std::this_thread::sleep_for(5ms);
                     },
                     caller.get_token()),
                 Platform::CancellationError);
    // EXPECT_THROW catches whatever the guard throws, so this join is reached; destroying a
    // joinable thread would terminate the process.
    canceller.join();
}

TEST(StallGuardTest, BackgroundConfigurationRunsTheBodyWithoutWatchdog) {
    ScopedEnv env{{"HF_DOWNLOAD_STALL_TIMEOUT", "1"}};
    // This setting outlives the call, so it is reset after the guarded body. Left in place, later
    // tests would run without the watchdog too.
    HF::setBackgroundTransfer(BackgroundTransferConfiguration{.sessionIdentifier = "s"});
    bool ran = false;
    HF::withDownloadStallGuardIfInProcess("o/n", [&](std::stop_token, const FractionProgressHandler&) {
        std::this_thread::sleep_for(1200ms); // longer than the stall timeout
        ran = true;
    });
    HF::setBackgroundTransfer(std::nullopt);
    EXPECT_TRUE(ran);
}

} // namespace
