#pragma once
// The operating system's on-device language model, used to judge learned corrections.
//
//   auto model = Platform::systemLanguageModel();   // null where the platform has none (Linux)
//   if (model && model->availability() == Platform::OnDeviceLanguageModel::Availability::available)
//       bool yes = model->respondBoolean(instructions, prompt);
//
// Thread rule: any thread; respondBoolean() blocks for the model's answer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

class OnDeviceLanguageModel {
public:
    enum class Availability { available, deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady, unavailable };

    virtual ~OnDeviceLanguageModel() = default;
    virtual Availability availability() const = 0;
    // Language codes of the supported languages ("ja", "en", ...); a language without a code is nullopt.
    virtual std::vector<std::optional<std::string>> supportedLanguageCodes() const = 0;
    // A fresh session with `instructions`, no tools and default generation options, asked for one boolean by
    // guided generation with the schema in the prompt. Throws on any failure of the model (refusal, context).
    virtual bool respondBoolean(const std::string& instructions, const std::string& prompt) = 0;
};

// The system's model, or null when the platform has none.
std::shared_ptr<OnDeviceLanguageModel> systemLanguageModel();

}  // namespace Platform
