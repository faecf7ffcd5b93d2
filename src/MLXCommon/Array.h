#pragma once
// Host arrays: a shape, an element type and bytes, owned or mapped from a file.
//
//   Array w = Array::fromFloats({2, 3}, {1, 2, 3, 4, 5, 6});
//   Array q = Array::zeros({1024, 128}, DType::uint32);
//   std::vector<float> v = w.toFloats();
//
// Arrays are immutable values once built (copies share the bytes); any thread may read them.
// Every live array counts towards Memory::activeMemory().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace MLXCommon {

enum class DType { float32, float16, bfloat16, uint32, int32 };

std::size_t itemSize(DType dtype);
std::string dtypeName(DType dtype);

using Shape = std::vector<std::int64_t>;
std::string shapeText(const Shape& shape);  // "[1024, 256]"

class Array {
public:
    // An empty float32 array of shape [0].
    Array();

    static Array zeros(Shape shape, DType dtype = DType::float32);
    static Array fromFloats(Shape shape, const std::vector<float>& values);  // float32
    static Array fromInts(Shape shape, const std::vector<std::int32_t>& values);
    static Array fromWords(Shape shape, const std::vector<std::uint32_t>& values);
    // float32 values stored as float16 or bfloat16 (rounded to nearest).
    static Array fromFloatsAs(Shape shape, const std::vector<float>& values, DType dtype);
    // Bytes copied in; `bytes` must hold the shape's element count times the item size.
    static Array fromBytes(Shape shape, DType dtype, const void* bytes);
    // Bytes that stay where they are (a mapped file); `owner` keeps them alive.
    static Array view(Shape shape, DType dtype, std::shared_ptr<const void> owner, const void* bytes);

    const Shape& shape() const { return shape_; }
    std::int64_t dim(int axis) const;  // negative counts from the end
    int ndim() const { return static_cast<int>(shape_.size()); }
    DType dtype() const { return dtype_; }
    std::int64_t size() const;  // element count
    std::size_t nbytes() const;
    const void* data() const { return data_; }
    template <class T>
    const T* data() const {
        return static_cast<const T*>(data_);
    }

    // Every element as float32 (float types converted, integers cast).
    std::vector<float> toFloats() const;
    Array astype(DType dtype) const;
    Array reshaped(Shape shape) const;  // same bytes, new shape (same element count)

private:
    struct Storage;
    Array(Shape shape, DType dtype, std::shared_ptr<Storage> storage, const void* data);
    // Zeroed unless every byte is about to be written.
    static Array allocate(Shape shape, DType dtype, bool zeroed = true);
    void* mutableData() { return const_cast<void*>(data_); }

    Shape shape_;
    DType dtype_ = DType::float32;
    std::shared_ptr<Storage> storage_;
    const void* data_ = nullptr;
};

std::int64_t elementCount(const Shape& shape);

float halfToFloat(std::uint16_t bits);
std::uint16_t floatToHalf(float value);
float bfloatToFloat(std::uint16_t bits);
std::uint16_t floatToBfloat(float value);

} // namespace MLXCommon
