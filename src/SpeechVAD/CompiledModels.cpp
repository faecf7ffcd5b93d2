#include "SpeechVAD/CompiledModels.h"

#include <stdexcept>

namespace SpeechVAD {

std::shared_ptr<AudioCommon::CompiledModel> UnavailableCompiledModelRuntime::loadModel(
    const std::filesystem::path&, const AudioCommon::MLModelConfiguration&) {
    throw std::runtime_error("no runtime");
}

std::shared_ptr<AudioCommon::CompiledModelRuntime> defaultCompiledModelRuntime() {
    static const auto runtime = std::make_shared<UnavailableCompiledModelRuntime>();
    return runtime;
}

} // namespace SpeechVAD
