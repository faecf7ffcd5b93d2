// Multi-arrays (shape, strides, storage checks) and the platform's missing runtime.
#include "AudioCommon/CoreMLModel.h"

#include <gtest/gtest.h>

#include "support/ErrorText.h"

using namespace AudioCommon;

TEST(MLMultiArray, LaysOutRowMajorAndChecksCustomStrides) {
    const MLMultiArray a({2, 3, 4}, MLMultiArrayDataType::float16);
    // Strides build up from the right: 1 for the last axis, then 4, then 3 * 4 = 12.
    EXPECT_EQ(a.strides(), (std::vector<std::int64_t>{12, 4, 1}));
    EXPECT_EQ(a.count(), 24);
    EXPECT_EQ(a.storageCount(), 24);
    // A zero dimension is a valid empty array, while a negative one is rejected.
    EXPECT_EQ(MLMultiArray({0, 5}, MLMultiArrayDataType::int32).count(), 0);
    EXPECT_THROW(MLMultiArray({-1}, MLMultiArrayDataType::float32), std::invalid_argument);

    // Padded rows: the storage must reach the last element the strides address.
    auto storage = std::make_shared<std::vector<std::byte>>(((2 - 1) * 8 + 3 + 1) * 4);
    // The storage has 48 bytes, or 12 floats. Shape {2, 4} ends at index 8 + 3 = 11 and just fits.
    EXPECT_NO_THROW(MLMultiArray({2, 4}, {8, 1}, MLMultiArrayDataType::float32, storage));
    // A fifth column reaches index 8 + 4 = 12, one float past the end.
    EXPECT_THROW(MLMultiArray({2, 5}, {8, 1}, MLMultiArrayDataType::float32, storage), std::invalid_argument);
    // There has to be one stride per dimension.
    EXPECT_THROW(MLMultiArray({2, 4}, {8}, MLMultiArrayDataType::float32, storage), std::invalid_argument);
}

TEST(MLModelLoading, ThePlatformHasNoRuntime) {
    const std::string text = TestSupport::errorText(
        [] { (void)MLModelLoading::load(nullptr, "/models/encoder.mlmodelc", MLModelConfiguration{}); });
    EXPECT_EQ(text, "Compiled Core ML models cannot run on this platform (no runtime to load /models/encoder.mlmodelc)");
    // The platform runtime is an object that can be called; it reports its absence through this
    // error type when asked to load.
    EXPECT_THROW((void)MLModelLoading::platformRuntime()->loadModel("x", {}), MLModelUnavailableError);
}
