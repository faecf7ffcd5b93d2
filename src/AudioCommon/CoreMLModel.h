#pragma once
// What the compiled-model variants need of a compiled-model runtime beyond loading:
// multi-arrays read through shape, strides and storage, prediction from named
// features, stateful prediction, and the input shape constraints of a model.
//
//   MLModelConfiguration configuration{MLComputeUnits::cpuAndNeuralEngine};
//   auto model = MLModelLoading::load(runtime, folder / "encoder.mlmodelc", configuration);
//   MLMultiArray mel({1, 128, 3000}, MLMultiArrayDataType::float32);
//   MLFeatureProvider out = model->prediction({{"mel", MLFeatureValue(mel)}});
//
// No runtime reads compiled model folders on Linux: the platform's runtime refuses
// every load with MLModelUnavailableError. Multi-arrays share their storage when
// copied; a model and its states serve one caller at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AudioCommon/CoreMLLoader.h"

namespace AudioCommon {

// The platform's raw codes.
enum class MLMultiArrayDataType : int { float16 = 65552, float32 = 65568, float64 = 65600, int32 = 131104 };

std::size_t elementBytes(MLMultiArrayDataType type);
// "[1, 390, 1024]"
std::string shapeDescription(const std::vector<std::int64_t>& shape);

class MLMultiArray {
public:
    // Contiguous row-major, zero-filled. Throws std::invalid_argument for a negative
    // dimension or an unknown type.
    MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);
    // Elements at the given strides (in elements) over `storage`, which must hold the
    // last reachable element; for outputs whose rows are padded.
    MLMultiArray(std::vector<std::int64_t> shape, std::vector<std::int64_t> strides, MLMultiArrayDataType dataType,
                 std::shared_ptr<std::vector<std::byte>> storage);

    const std::vector<std::int64_t>& shape() const { return shape_; }
    const std::vector<std::int64_t>& strides() const { return strides_; }
    MLMultiArrayDataType dataType() const { return dataType_; }
    // Product of the shape.
    std::int64_t count() const;
    // Elements the storage holds (at least the last reachable one plus one).
    std::int64_t storageCount() const;
    // True while another multi-array (a model's input, a caller's copy) shares the storage.
    bool storageShared() const { return storage_.use_count() > 1; }
    void* dataPointer() { return storage_->data(); }
    const void* dataPointer() const { return storage_->data(); }
    template <class T>
    T* data() {
        return reinterpret_cast<T*>(storage_->data());
    }
    template <class T>
    const T* data() const {
        return reinterpret_cast<const T*>(storage_->data());
    }

private:
    std::vector<std::int64_t> shape_;
    std::vector<std::int64_t> strides_;
    MLMultiArrayDataType dataType_;
    std::shared_ptr<std::vector<std::byte>> storage_;
};

// One named feature: a multi-array, or a value of another kind (a text).
struct MLFeatureValue {
    MLFeatureValue() = default;
    explicit MLFeatureValue(MLMultiArray array) : multiArrayValue(std::move(array)) {}
    static MLFeatureValue text(std::string value) {
        MLFeatureValue v;
        v.stringValue = std::move(value);
        return v;
    }
    std::optional<MLMultiArray> multiArrayValue;
    std::optional<std::string> stringValue;
};

using MLFeatureProvider = std::map<std::string, MLFeatureValue>;

// The multi-array named `name`, or none when absent or of another kind.
std::optional<MLMultiArray> multiArrayFeature(const MLFeatureProvider& features, const std::string& name);

// A model's mutable state (key-value caches of a stateful model), made by the model.
class MLState {
public:
    virtual ~MLState() = default;
};

struct MLFeatureDescription {
    // The shape of a multi-array input's constraint; none for other kinds.
    std::optional<std::vector<std::int64_t>> multiArrayShape;
};

struct MLModelDescription {
    std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
};

class MLModel : public CompiledModel {
public:
    // Throws the platform's error when the prediction fails.
    virtual MLFeatureProvider prediction(const MLFeatureProvider& inputs) = 0;
    // Stateful prediction; the default refuses (a stateless model).
    virtual MLFeatureProvider prediction(const MLFeatureProvider& inputs, MLState& state);
    virtual std::shared_ptr<MLState> makeState();
    virtual MLModelDescription modelDescription() const { return {}; }
};

// The platform has no compiled-model runtime.
class MLModelUnavailableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace MLModelLoading {

// The runtime of this platform: refuses every load with MLModelUnavailableError.
std::shared_ptr<CompiledModelRuntime> platformRuntime();

// Loads `url` with the configuration's units as given (no environment override);
// `runtime` null means the platform's. Throws what the runtime throws, or
// MLModelUnavailableError for a model that cannot predict.
std::shared_ptr<MLModel> load(const std::shared_ptr<CompiledModelRuntime>& runtime, const std::filesystem::path& url,
                              const MLModelConfiguration& configuration);

// Before an online load of a compiled component: throws MLModelUnavailableError
// "Compiled Core ML models cannot run on this platform (no runtime for <component>)"
// when `runtime` cannot load models; null means the platform's.
void requireRuntime(const std::shared_ptr<CompiledModelRuntime>& runtime, const std::string& component);

} // namespace MLModelLoading

} // namespace AudioCommon
