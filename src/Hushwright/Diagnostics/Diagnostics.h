#pragma once
// The local engine check ("--diagnose"): loads the Whisper file and the
// Qwen3-ASR folder through one engine router, recognises the same raw audio
// twice with each and writes a report of timings and transcripts.
//
//   hushwright --diagnose QWEN_DIR WHISPER_FILE audio.f32 report.json
//   status = Diagnostics::runToEnd(arguments);   // 0 passed, 1 failed, 2 usage
//
// run() drives the router from `queue`'s thread; runToEnd() gives the process
// a queue of its own and returns when the check has ended.

#include <iosfwd>
#include <string>
#include <vector>

#include "Hushwright/Recognition/SpeechEngine.h"
#include "Platform/Future.h"
#include "Platform/MainQueue.h"

namespace Hushwright::Diagnostics {

struct Options {
    EngineFactory engines = makeDefaultEngine;
    std::ostream* out = nullptr;  // standard output when null
    std::ostream* err = nullptr;  // standard error when null
};

// Raw audio: 32-bit little-endian floats, 16 kHz mono, at most 120 seconds.
inline constexpr std::size_t maximumPCMBytes = 7'680'000;

// The samples of a raw audio file. Throws the system's error when it cannot be
// read, EngineError::loadFailed for a bad length or a sample that is not
// finite or outside [-1, 1].
std::vector<float> readPCM(const std::string& path);

Platform::Future<int> run(Platform::MainQueue& queue, std::vector<std::string> arguments, Options options = {});

int runToEnd(const std::vector<std::string>& arguments);

} // namespace Hushwright::Diagnostics
