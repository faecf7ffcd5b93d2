#pragma once
// Loads the models of a voice pipeline in one call: the group-0 models at the same
// time (one thread each), then the others one after another, with one progress
// figure in which each model counts by its weight. The caller supplies each model's
// loading operation.
//
//   ModelSet set = ModelLoader::load({ModelSpec::vad(loadVAD), ModelSpec::stt(loadASR), ModelSpec::tts(loadTTS)},
//                                    [](double fraction, const std::string& label) { ... });
//
// The progress callback is called from the loading threads, several at once. On the
// first error the other group-0 loads are asked to stop (their stop token), awaited,
// and the error is rethrown; later models never start.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "AudioCommon/AudioModels.h"

namespace AudioCommon {

// (fraction, message or label); may be called from several threads at once.
using LoadProgress = std::function<void(double fraction, const std::string& text)>;

// A loaded model of any type, with what it is as each pipeline role.
struct AnyModel {
    std::shared_ptr<const void> object;
    std::shared_ptr<StreamingVADProvider> vad;
    std::shared_ptr<SpeechRecognitionModel> stt;
    std::shared_ptr<SpeechGenerationModel> tts;

    template <class T>
    static AnyModel of(std::shared_ptr<T> model) {
        AnyModel any;
        if constexpr (std::is_polymorphic_v<T>) {
            any.vad = std::dynamic_pointer_cast<StreamingVADProvider>(model);
            any.stt = std::dynamic_pointer_cast<SpeechRecognitionModel>(model);
            any.tts = std::dynamic_pointer_cast<SpeechGenerationModel>(model);
        }
        any.object = std::move(model);
        return any;
    }
};

struct ModelSpec {
    using Loader = std::function<AnyModel(const LoadProgress& progress, std::stop_token stop)>;
    template <class T>
    using TypedLoader = std::function<std::shared_ptr<T>(const LoadProgress& progress, std::stop_token stop)>;

    std::string name;
    double weight = 0;
    int group = 0;  // 0: concurrent with the other group-0 models; anything else: afterwards, in order
    Loader loader;

    static ModelSpec vad(TypedLoader<StreamingVADProvider> load);
    static ModelSpec stt(TypedLoader<SpeechRecognitionModel> load);
    static ModelSpec tts(TypedLoader<SpeechGenerationModel> load);
};

struct ModelSet {
    std::shared_ptr<StreamingVADProvider> vad;
    std::shared_ptr<SpeechRecognitionModel> stt;
    std::shared_ptr<SpeechGenerationModel> tts;
};

namespace ModelLoader {
ModelSet load(const std::vector<ModelSpec>& specs, const LoadProgress& onProgress);
} // namespace ModelLoader

} // namespace AudioCommon
