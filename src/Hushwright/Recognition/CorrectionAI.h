#pragma once
// Judges learned corrections with the on-device language model, one question at a time.
//
//   CorrectionAI ai(mainQueue);
//   status = co_await ai.availability();                        // one Japanese sentence
//   if (co_await ai.assess("ぱむり", "Pamuli", stop)) addEntry();  // false on any doubt or problem
//
// Thread rule: call from the main thread; results are delivered on the main queue. The model is asked on the
// assessor's own serial executor. Without an on-device model (as on Linux) every answer is false.

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Future.h"
#include "Platform/MainQueue.h"
#include "Platform/OnDeviceLanguageModel.h"
#include "Platform/SerialExecutor.h"

namespace Hushwright {

class CorrectionAI {
public:
    explicit CorrectionAI(Platform::MainQueue& mainQueue,
                          std::shared_ptr<Platform::OnDeviceLanguageModel> model = Platform::systemLanguageModel());

    // True while a model call is under way; a second assess() meanwhile is refused, not queued.
    bool isAssessing() const { return isAssessing_.load(); }

    // Whether judging is possible here, as the sentence the status line shows. Never fails.
    Platform::Future<std::string> availability();

    // True only when the model judged the pair a genuine correction of one name or term. Never fails.
    Platform::Future<bool> assess(const std::string& reading, const std::string& replacement,
                                  std::stop_token stop = {});

    // At most 64 characters and 256 UTF-8 bytes, not empty, no white space at either end, no control or
    // format character, at least one letter or mark.
    static bool isBoundedTerm(std::string_view term);
    // True when a supported language has the code "ja".
    static bool supportsJapanese(const std::vector<std::optional<std::string>>& languageCodes);
    // The model's instructions and the prompt for one pair (the pair as compact JSON). The prompt is empty when
    // the pair cannot be encoded.
    static const std::string& instructions();
    static std::string prompt(const std::string& reading, const std::string& replacement);

private:
    std::string onDeviceAvailability() const;
    bool assessOnDevice(const std::string& reading, const std::string& replacement, const std::stop_token& stop);

    Platform::MainQueue& queue_;
    std::shared_ptr<Platform::OnDeviceLanguageModel> model_;
    std::atomic<bool> isAssessing_{false};
    Platform::SerialExecutor executor_{"pamuli.correctionAI"};  // last: joined before the rest goes
};

}  // namespace Hushwright
