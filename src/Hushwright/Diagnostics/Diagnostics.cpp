/*
 * Checks the two local speech engines from the command line with one recording. readPCM loads and
 * validates the audio, then run takes both engines through one router, one after the other, and
 * rewrites the report after each transcription. Errors thrown on the way are gathered at one place
 * in run, which prints them and turns them into the exit status. runToEnd wraps this for a caller
 * without a queue.
 */
#include "Hushwright/Diagnostics/Diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <system_error>
#include <utility>

#include "Hushwright/Diagnostics/DiagnosticReport.h"
#include "Hushwright/Diagnostics/RunToEnd.h"
#include "VoiceCore/Json.h"
#include "VoiceCore/TextTrimming.h"

namespace Hushwright::Diagnostics {

namespace {

using VoiceCore::EngineID;

constexpr std::string_view usage =
    "Usage: Hushwright --diagnose QWEN_DIRECTORY WHISPER_FILE PCM_F32LE_16K_MONO REPORT_JSON";
constexpr std::string_view badLength = "診断PCMの長さが不正です";
constexpr std::string_view notNormalised = "診断PCMは正規化Float32である必要があります";

// Reads errno, so it has to be called straight after the failed call, before anything else can
// change the value.
[[noreturn]] void systemFailure(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Closes the file on each way out of readPCM, including the throws. It must not be copied, since
// both copies would close the same descriptor.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

// Refuses the whole file at the first bad sample, so the caller gets either all samples or an
// exception. The byte count must be a multiple of 4: 10 bytes are refused, 12 give three samples.
std::vector<float> readPCM(const std::string& path) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) systemFailure(path);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) systemFailure(path);
    // The size decides before anything is read, so a huge file is never loaded.
    if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > maximumPCMBytes)
        throw EngineError::loadFailed(std::string(badLength));

    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            systemFailure(path);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // A pipe has no useful size beforehand, so the limit is applied while reading too. At most
        // one buffer beyond it is held in memory.
        if (bytes.size() > maximumPCMBytes) break;  // not a regular file: enough to refuse it
    }
    // The size is checked again on what was really read, which also covers a regular file that
    // changed after fstat.
    if (bytes.empty() || bytes.size() % 4 != 0 || bytes.size() > maximumPCMBytes)
        throw EngineError::loadFailed(std::string(badLength));

    std::vector<float> samples(bytes.size() / 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::uint32_t word;
        // Copying the bytes avoids reading them through a float pointer, which the language's
        // aliasing and alignment rules do not allow.
        std::memcpy(&word, bytes.data() + 4 * i, 4);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
        const float sample = std::bit_cast<float>(word);
        // The finite test is needed for NaN, since NaN > 1 is false and would pass the range test.
        // Exactly 1.0 and -1.0 are accepted.
        if (!std::isfinite(sample) || std::fabs(sample) > 1.0f) throw EngineError::loadFailed(std::string(notNormalised));
        samples[i] = sample;
    }
    return samples;
}

// A coroutine, so the arguments and options are taken by value and live in its frame across each
// co_await. The queue and any streams given in the options are only referred to and must outlive
// the returned work.
Platform::Future<int> run(Platform::MainQueue& queue, std::vector<std::string> arguments, Options options) {
    std::ostream& out = options.out ? *options.out : std::cout;
    std::ostream& err = options.err ? *options.err : std::cerr;
    // The program name and the mode switch count as well, so the four values start at index 2. A
    // wrong count ends with 2 before any file is touched.
    if (arguments.size() != 6) {
        err << usage << "\n" << std::flush;
        co_return 2;
    }
    // Whisper goes first although its path is the second one on the command line, so the indices
    // are not in order.
    const std::pair<EngineID, std::string> plan[] = {{EngineID::whisperTurbo, arguments[3]},
                                                     {EngineID::qwen06, arguments[2]}};
    const VoiceCore::RecognitionLanguagePreferences japanese(VoiceCore::RecognitionLanguage::japanese, std::nullopt);
    std::exception_ptr failure;
    try {
        const auto samples = readPCM(arguments[4]);
        // 48,000 samples are 3.0 seconds.
        const double audioSeconds = static_cast<double>(samples.size()) / 16000.0;
        EngineRouter router(queue, /*whisperGPU=*/true, options.engines);
        nlohmann::json report = nlohmann::json::array();
        for (const auto& [engine, path] : plan) {
            const auto loadStart = Platform::Clock::now();
            co_await router.load(engine, path);
            const double loadSeconds = DiagnosticReport::secondsSince(loadStart);
            // The engine is loaded once for both runs, so the two entries repeat the same
            // load_seconds while inference_seconds is measured anew. A full report has four
            // entries.
            for (int runNumber = 1; runNumber <= 2; ++runNumber) {
                const auto start = Platform::Clock::now();
                std::string text = co_await router.transcribe(samples, japanese);
                // A transcript of nothing but white space counts as a failure and ends the check,
                // so the engines still to come are not tried.
                if (VoiceCore::TextTrimming::trimmed(text).empty()) throw EngineError::emptyTranscript();
                report.push_back({{"engine", std::string(VoiceCore::rawValue(engine))},
                                  {"run", runNumber},
                                  {"load_seconds", loadSeconds},
                                  {"inference_seconds", DiagnosticReport::secondsSince(start)},
                                  {"audio_seconds", audioSeconds},
                                  {"transcript", std::move(text)}});
                // Writing the growing array each time keeps the finished runs: if the second
                // engine fails to load, the report still holds the first one's two entries.
                DiagnosticReport::write(arguments[5], report);
            }
        }
        co_await router.unload();
    } catch (...) {
        // The router belongs to the try block, so it is already destroyed when the failure is
        // stored here and reported below.
        failure = std::current_exception();
    }
    if (failure) {
        err << "Local model diagnostics failed: " << DiagnosticReport::describe(failure) << "\n" << std::flush;
        co_return 1;
    }
    out << "Local model diagnostics passed; see " << arguments[5] << "\n" << std::flush;
    co_return 0;
}

// The lambda only refers to the arguments, but run copies them as it is called, before its first
// suspension.
int runToEnd(const std::vector<std::string>& arguments) {
    return DiagnosticRun::toEnd([&](Platform::MainQueue& queue) { return run(queue, arguments); });
}

} // namespace Hushwright::Diagnostics
