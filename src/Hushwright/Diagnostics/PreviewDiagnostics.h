#pragma once
// The preview benchmark ("--diagnose-preview"): for the Whisper and the small
// Qwen3-ASR engine it measures loading, partial previews, final recognition
// with automatic and fixed languages, how fast a running preview gives way to
// the final recognition, and the live preview loop over a simulated 120-second
// recording; Whisper's previews again on a second router without the GPU.
// One JSON report entry per result, the report rewritten after each.
//
//   hushwright --diagnose-preview QWEN_DIR WHISPER_FILE FIXTURES report.json
//   PAMULI_PREVIEW_CPU_ONLY=1     Whisper's CPU phases only
//   PAMULI_PREVIEW_HYBRID_ONLY=1  only hybrid(): a Whisper final router beside a Qwen preview router
//
// Everything runs on `queue`'s thread; each router serialises its own work.
// There is no accelerator here, so both routers recognise on the CPU.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Hushwright/Recognition/SpeechEngine.h"
#include "Platform/Future.h"
#include "Platform/MainQueue.h"
#include "VoiceCore/RecognitionLanguage.h"

namespace Hushwright::PreviewDiagnostics {

// The audio file could be opened but not converted to 16 kHz mono samples.
class CorruptAudioFile : public std::runtime_error {
public:
    CorruptAudioFile() : std::runtime_error("The audio file is damaged or in a form that cannot be converted") {}
};

// A fixture file as 16 kHz mono float samples (first channel, resampler
// flushed). Throws AudioCommon::AudioFileReadError when the file cannot be
// opened or read, CorruptAudioFile when it cannot be converted.
std::vector<float> loadAudio(const std::filesystem::path& file);

// User plus system CPU seconds of the process.
double cpu();

// Adds one entry to the report and rewrites the file; never fails towards its caller.
using Append = std::function<void(nlohmann::json entry)>;

// The hybrid scheduling measurement: Whisper final recognition on `router`,
// Qwen3-ASR previews on a router of its own, seven entries. Fails with the
// first error of a load, a final recognition or a partial preview; `stop`
// cuts its long recording's wait short.
Platform::Future<void> hybrid(Platform::MainQueue& queue, EngineRouter& router, std::string qwenPath,
                              std::string whisperPath, std::vector<float> ja, std::vector<float> en,
                              VoiceCore::RecognitionLanguagePreferences languages, Append append,
                              EngineFactory engines = makeDefaultEngine, std::stop_token stop = {});

struct Options {
    EngineFactory engines = makeDefaultEngine;
    // The environment's value of a variable, null when unset.
    std::function<const char*(const char*)> environment = [](const char* name) { return std::getenv(name); };
    std::ostream* out = nullptr;  // standard output when null
    std::ostream* err = nullptr;  // standard error when null
    // Ends the run early: after the entry being measured (or within the long
    // recording's wait) it fails as cancelled, its report whole on disk.
    std::stop_token stop;
};

// 0 after a complete run, 1 after a failure, 2 for a wrong argument count.
Platform::Future<int> run(Platform::MainQueue& queue, std::vector<std::string> arguments, Options options = {});

// The command-line mode: a SIGTERM stops the run as `Options::stop` does.
int runToEnd(const std::vector<std::string>& arguments, Options options = {});

} // namespace Hushwright::PreviewDiagnostics
