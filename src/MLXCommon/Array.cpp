/*
 * Builds typed arrays over shared, counted storage and converts their elements between float32,
 * the two 16-bit float formats and 32-bit integers. The factories that copy check the element
 * count where they have one, then go through allocate and fill the new bytes before handing the
 * array out; view instead points at outside bytes and holds their owner. Copies and reshapes share
 * one Storage, so its bytes are counted once and released with the last array using them.
 * Conversions read everything out as float32 through toFloats and then write the target type.
 */
#include "MLXCommon/Array.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "MLXCommon/Memory.h"

namespace MLXCommon {

// The bytes behind one or more arrays. Either owned holds a buffer made by allocate, or external
// keeps alive the owner of bytes that view points at; the data pointer itself lives in Array.
struct Array::Storage {
    std::unique_ptr<unsigned char[]> owned;
    std::shared_ptr<const void> external;
    std::int64_t bytes = 0;
    explicit Storage(std::int64_t n) : bytes(n) { Memory::addArrayBytes(n); }
    // Takes back exactly what the constructor added, so bytes must not change in between. Copying
    // is deleted because a copy would subtract the same amount twice.
    ~Storage() { Memory::addArrayBytes(-bytes); }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
};

std::size_t itemSize(DType dtype) {
    switch (dtype) {
    case DType::float32:
    case DType::uint32:
    case DType::int32: return 4;
    case DType::float16:
    case DType::bfloat16: return 2;
    }
    // Reached only by a value that is none of the enumerators.
    return 4;
}

std::string dtypeName(DType dtype) {
    switch (dtype) {
    case DType::float32: return "float32";
    case DType::float16: return "float16";
    case DType::bfloat16: return "bfloat16";
    case DType::uint32: return "uint32";
    case DType::int32: return "int32";
    }
    return "?";
}

std::string shapeText(const Shape& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

// Multiplies the dimensions. An empty shape gives 1, so it describes a single element, and a zero
// dimension gives 0.
std::int64_t elementCount(const Shape& shape) {
    std::int64_t n = 1;
    for (const auto d : shape) {
        if (d < 0) throw std::invalid_argument("negative dimension in " + shapeText(shape));
        n *= d;
    }
    return n;
}

// Widens a half (1 sign, 5 exponent, 10 mantissa bits) to float32. Every half value has an exact
// float32 form, so nothing is rounded.
float halfToFloat(std::uint16_t bits) {
    const std::uint32_t sign = (bits & 0x8000u) << 16;
    std::uint32_t exponent = (bits >> 10) & 0x1F;
    std::uint32_t mantissa = bits & 0x3FF;
    std::uint32_t out;
    if (exponent == 0x1F) {
        // Infinity and NaN: the exponent becomes all ones and the mantissa moves up 13 bits, so a
        // NaN keeps its payload and stays a NaN.
        out = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent == 0) {
        if (mantissa == 0) {
            out = sign;
        } else {
            // A subnormal half has no implicit leading 1, so the mantissa is shifted until one
            // appears at bit 10 and the exponent drops to match. For bits 0x0001 that takes ten
            // shifts, e ends at 9, and the exponent field is 127 - 15 - 9 = 103, which is 2^-24.
            int e = -1;
            do {
                ++e;
                mantissa <<= 1;
            } while ((mantissa & 0x400) == 0);
            out = sign | ((127 - 15 - e) << 23) | ((mantissa & 0x3FF) << 13);
        }
    } else {
        // Moves the exponent from bias 15 to bias 127: 0x3C00 has exponent 15, which becomes 127,
        // giving 1.0.
        out = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &out, 4);
    return f;
}

// Narrows to half, rounding to nearest with ties to even. Values too large become infinity and
// values too small become zero, both keeping their sign.
std::uint16_t floatToHalf(float value) {
    std::uint32_t x;
    std::memcpy(&x, &value, 4);
    const std::uint32_t sign = (x >> 16) & 0x8000;
    const int exponent = static_cast<int>((x >> 23) & 0xFF);
    std::uint32_t mantissa = x & 0x7FFFFF;
    // A NaN loses its payload but gets the quiet bit 0x200; with an empty mantissa it would read
    // back as infinity.
    if (exponent == 0xFF) return static_cast<std::uint16_t>(sign | 0x7C00 | (mantissa ? 0x200 : 0));
    int e = exponent - 127 + 15;
    if (e >= 0x1F) return static_cast<std::uint16_t>(sign | 0x7C00);
    if (e <= 0) {
        // Below 2^-25, half of the smallest subnormal, everything rounds to zero.
        if (e < -10) return static_cast<std::uint16_t>(sign);
        // The result is subnormal, so the implicit 1 must become a real bit before shifting. For
        // 2^-15, e is 0, the shift is 14 and 0x800000 >> 14 gives 0x200.
        mantissa |= 0x800000;
        const int shift = 14 - e;
        std::uint32_t half = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1))) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    // Drops 13 mantissa bits and rounds on them. 65520 gives 0x7BFF with a remainder of exactly
    // 0x1000; the tie goes to even, and the carry makes 0x7C00, infinity.
    std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1FFF;
    if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;  // may carry into the exponent: correct
    return static_cast<std::uint16_t>(sign | half);
}

float bfloatToFloat(std::uint16_t bits) {
    const std::uint32_t x = static_cast<std::uint32_t>(bits) << 16;
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

std::uint16_t floatToBfloat(float value) {
    std::uint32_t x;
    std::memcpy(&x, &value, 4);
    // NaN is handled apart because the rounding addition below could carry out of its mantissa;
    // 0x40 keeps it a NaN even if the upper bits were empty.
    if ((x & 0x7FFFFFFF) > 0x7F800000) return static_cast<std::uint16_t>((x >> 16) | 0x40);
    // Rounds to nearest, ties to even, by adding just under half, or exactly half when the kept
    // part is odd. 0x3F808000 stays at 0x3F80, while 0x3F818000 goes up to 0x3F82.
    x += 0x7FFF + ((x >> 16) & 1);
    return static_cast<std::uint16_t>(x >> 16);
}

Array::Array() : Array(allocate({0}, DType::float32)) {}

Array::Array(Shape shape, DType dtype, std::shared_ptr<Storage> storage, const void* data)
    : shape_(std::move(shape)), dtype_(dtype), storage_(std::move(storage)), data_(data) {}

// Makes owned storage for the shape. With zeroed false the bytes are indeterminate, so the caller
// must write all of them before the array is read.
Array Array::allocate(Shape shape, DType dtype, bool zeroed) {
    const auto bytes = static_cast<std::size_t>(elementCount(shape)) * itemSize(dtype);
    auto storage = std::make_shared<Storage>(static_cast<std::int64_t>(bytes));
    // The trailing () is what zeroes the buffer. An empty array still gets one byte of buffer,
    // though it counts as 0 bytes.
    storage->owned.reset(zeroed ? new unsigned char[bytes ? bytes : 1]() : new unsigned char[bytes ? bytes : 1]);
    const void* data = storage->owned.get();
    return Array(std::move(shape), dtype, std::move(storage), data);
}

Array Array::zeros(Shape shape, DType dtype) { return allocate(std::move(shape), dtype); }

Array Array::fromBytes(Shape shape, DType dtype, const void* bytes) {
    Array out = allocate(std::move(shape), dtype, false);
    // An empty source may pass a null pointer, which memcpy must not be given even for zero bytes.
    if (out.nbytes()) std::memcpy(out.mutableData(), bytes, out.nbytes());
    return out;
}

Array Array::fromFloats(Shape shape, const std::vector<float>& values) {
    if (static_cast<std::int64_t>(values.size()) != elementCount(shape)) {
        throw std::invalid_argument("values do not fill " + shapeText(shape));
    }
    return fromBytes(std::move(shape), DType::float32, values.data());
}

Array Array::fromInts(Shape shape, const std::vector<std::int32_t>& values) {
    if (static_cast<std::int64_t>(values.size()) != elementCount(shape)) {
        throw std::invalid_argument("values do not fill " + shapeText(shape));
    }
    return fromBytes(std::move(shape), DType::int32, values.data());
}

Array Array::fromWords(Shape shape, const std::vector<std::uint32_t>& values) {
    if (static_cast<std::int64_t>(values.size()) != elementCount(shape)) {
        throw std::invalid_argument("values do not fill " + shapeText(shape));
    }
    return fromBytes(std::move(shape), DType::uint32, values.data());
}

Array Array::fromFloatsAs(Shape shape, const std::vector<float>& values, DType dtype) {
    return fromFloats(std::move(shape), values).astype(dtype);
}

Array Array::view(Shape shape, DType dtype, std::shared_ptr<const void> owner, const void* bytes) {
    // A file's data section may start at any offset; every reader of an array takes its
    // elements as typed values, so misaligned ones are copied into storage of our own.
    if (reinterpret_cast<std::uintptr_t>(bytes) % itemSize(dtype) != 0) return fromBytes(std::move(shape), dtype, bytes);
    const auto n = static_cast<std::int64_t>(elementCount(shape) * static_cast<std::int64_t>(itemSize(dtype)));
    auto storage = std::make_shared<Storage>(n);
    // Holding the owner in the shared storage keeps the outside bytes valid for copies and
    // reshapes of this array as well.
    storage->external = std::move(owner);
    return Array(std::move(shape), dtype, std::move(storage), bytes);
}

std::int64_t Array::dim(int axis) const {
    const int n = ndim();
    // For shape [2, 3], axis -1 becomes 1 and gives 3, while -3 becomes -1 and throws.
    const int a = axis < 0 ? axis + n : axis;
    if (a < 0 || a >= n) throw std::out_of_range("axis " + std::to_string(axis) + " of " + shapeText(shape_));
    return shape_[a];
}

std::int64_t Array::size() const { return elementCount(shape_); }
std::size_t Array::nbytes() const { return static_cast<std::size_t>(size()) * itemSize(dtype_); }

std::vector<float> Array::toFloats() const {
    const auto n = static_cast<std::size_t>(size());
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (dtype_) {
        case DType::float32: out[i] = data<float>()[i]; break;
        case DType::float16: out[i] = halfToFloat(data<std::uint16_t>()[i]); break;
        case DType::bfloat16: out[i] = bfloatToFloat(data<std::uint16_t>()[i]); break;
        case DType::uint32: out[i] = static_cast<float>(data<std::uint32_t>()[i]); break;
        case DType::int32: out[i] = static_cast<float>(data<std::int32_t>()[i]); break;
        }
    }
    return out;
}

Array Array::astype(DType dtype) const {
    // Same type: the result shares this array's storage and nothing is copied.
    if (dtype == dtype_) return *this;
    const auto values = toFloats();
    Array out = allocate(shape_, dtype, false);
    for (std::size_t i = 0; i < values.size(); ++i) {
        switch (dtype) {
        case DType::float32: static_cast<float*>(out.mutableData())[i] = values[i]; break;
        case DType::float16: static_cast<std::uint16_t*>(out.mutableData())[i] = floatToHalf(values[i]); break;
        case DType::bfloat16: static_cast<std::uint16_t*>(out.mutableData())[i] = floatToBfloat(values[i]); break;
        case DType::uint32:
            static_cast<std::uint32_t*>(out.mutableData())[i] = static_cast<std::uint32_t>(values[i]);
            break;
        case DType::int32: static_cast<std::int32_t*>(out.mutableData())[i] = static_cast<std::int32_t>(values[i]); break;
        }
    }
    return out;
}

Array Array::reshaped(Shape shape) const {
    if (elementCount(shape) != size()) {
        throw std::invalid_argument("cannot reshape " + shapeText(shape_) + " to " + shapeText(shape));
    }
    // Passing on storage_ as well as data_ keeps the bytes alive, whether owned or viewed.
    return Array(std::move(shape), dtype_, storage_, data_);
}

} // namespace MLXCommon
