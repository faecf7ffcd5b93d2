/*
 * Implements the strided multi-array, the default answers of a stateless model, and model loading
 * through a runtime that may be absent. Both array constructors check their layout before the
 * object exists, so later element access can rely on shape, strides and storage agreeing. Loading
 * and the up-front availability check replace a null runtime with the same refusing platform
 * runtime.
 */
#include "AudioCommon/CoreMLModel.h"

namespace AudioCommon {

// Returns 0 for a value outside the enum, which the array constructors use as their test for an
// unknown type.
std::size_t elementBytes(MLMultiArrayDataType type) {
    switch (type) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float32: return 4;
    case MLMultiArrayDataType::float64: return 8;
    case MLMultiArrayDataType::int32: return 4;
    }
    return 0;
}

std::string shapeDescription(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

namespace {
// An empty shape gives 1, a single element; a zero dimension gives 0.
std::int64_t product(const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (const auto d : shape) n *= d;
    return n;
}
} // namespace

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), strides_(shape_.size(), 1), dataType_(dataType) {
    if (elementBytes(dataType) == 0) throw std::invalid_argument("unknown multi-array data type");
    for (const auto d : shape_) {
        if (d < 0) throw std::invalid_argument("negative multi-array dimension in " + shapeDescription(shape_));
    }
    // Each stride is the product of the dimensions to its right: shape {2, 3, 4} gives {12, 4, 1}.
    // Ranks 0 and 1 skip the loop and keep the initial strides.
    for (std::size_t i = shape_.size(); i-- > 1;) strides_[i - 1] = strides_[i] * shape_[i];
    storage_ = std::make_shared<std::vector<std::byte>>(static_cast<std::size_t>(product(shape_)) * elementBytes(dataType));
}

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, std::vector<std::int64_t> strides,
                           MLMultiArrayDataType dataType, std::shared_ptr<std::vector<std::byte>> storage)
    : shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType), storage_(std::move(storage)) {
    if (elementBytes(dataType) == 0) throw std::invalid_argument("unknown multi-array data type");
    if (strides_.size() != shape_.size() || !storage_) throw std::invalid_argument("strides do not match the shape");
    // Tracks the largest reachable element index: shape {2, 3} with strides {4, 1} gives 4 + 2 =
    // 6, so storage must hold 7 elements, 28 bytes for float32. A zero dimension makes it -1, as
    // nothing is reachable, yet later dimensions are still checked for negatives.
    std::int64_t last = 0;
    for (std::size_t i = 0; i < shape_.size(); ++i) {
        if (shape_[i] < 0 || strides_[i] < 0) throw std::invalid_argument("negative dimension or stride");
        if (shape_[i] == 0) last = -1;
        if (last >= 0) last += (shape_[i] - 1) * strides_[i];
    }
    if (last >= 0 && static_cast<std::size_t>(last + 1) * elementBytes(dataType) > storage_->size()) {
        throw std::invalid_argument("storage too small for " + shapeDescription(shape_));
    }
}

std::int64_t MLMultiArray::count() const { return product(shape_); }

std::int64_t MLMultiArray::storageCount() const {
    return static_cast<std::int64_t>(storage_->size() / elementBytes(dataType_));
}

std::optional<MLMultiArray> multiArrayFeature(const MLFeatureProvider& features, const std::string& name) {
    const auto found = features.find(name);
    if (found == features.end()) return std::nullopt;
    // The returned array is a copy that shares storage with the one in the provider.
    return found->second.multiArrayValue;
}

MLFeatureProvider MLModel::prediction(const MLFeatureProvider&, MLState&) {
    throw std::runtime_error("the model has no state");
}

std::shared_ptr<MLState> MLModel::makeState() { throw std::runtime_error("the model has no state"); }

namespace MLModelLoading {

namespace {
class UnavailableRuntime : public CompiledModelRuntime {
public:
    std::shared_ptr<CompiledModel> loadModel(const std::filesystem::path& url, const MLModelConfiguration&) override {
        throw MLModelUnavailableError("Compiled Core ML models cannot run on this platform (no runtime to load " +
                                      url.string() + ")");
    }
    bool canLoadModels() const override { return false; }
};
} // namespace

std::shared_ptr<CompiledModelRuntime> platformRuntime() {
    static const auto runtime = std::make_shared<UnavailableRuntime>();
    return runtime;
}

std::shared_ptr<MLModel> load(const std::shared_ptr<CompiledModelRuntime>& runtime, const std::filesystem::path& url,
                              const MLModelConfiguration& configuration) {
    auto loaded = (runtime ? runtime : platformRuntime())->loadModel(url, configuration);
    // The cast also yields null when the runtime returned no model at all, so both cases end in
    // the same error.
    auto model = std::dynamic_pointer_cast<MLModel>(loaded);
    if (!model) throw MLModelUnavailableError("the runtime's model at " + url.string() + " cannot predict");
    return model;
}

// Only asks the runtime and loads nothing, so a refusal comes before any download.
void requireRuntime(const std::shared_ptr<CompiledModelRuntime>& runtime, const std::string& component) {
    if (!(runtime ? runtime : platformRuntime())->canLoadModels()) {
        throw MLModelUnavailableError("Compiled Core ML models cannot run on this platform (no runtime for " +
                                      component + ")");
    }
}

} // namespace MLModelLoading

} // namespace AudioCommon
