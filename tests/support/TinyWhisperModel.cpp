#include "support/TinyWhisperModel.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace TestSupport {
namespace {

constexpr std::uint32_t ggmlMagic = 0x67676d6c;  // "ggml", little-endian
constexpr std::int32_t typeF32 = 0;
constexpr std::int32_t typeF16 = 1;
// Entries written into the file; whisper.cpp names the rest of n_vocab itself.
constexpr int fileVocabulary = 256;

// IEEE binary16 from binary32, rounding to nearest (values here are small and finite).
std::uint16_t toHalf(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
    std::uint32_t mantissa = bits & 0x7fffffu;
    if (exponent <= 0) {
        if (exponent < -10) return static_cast<std::uint16_t>(sign);
        mantissa |= 0x800000u;
        const int shift = 14 - exponent;
        std::uint32_t half = mantissa >> shift;
        if ((mantissa >> (shift - 1)) & 1u) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
    std::uint32_t half = sign | (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
    if (mantissa & 0x1000u) ++half;
    return static_cast<std::uint16_t>(half);
}

class Writer {
public:
    explicit Writer(const TinyWhisperGeometry& g) : random_(g.seed), weight_(-0.5f, 0.5f) {}

    void i32(std::int32_t v) { raw(&v, sizeof v); }
    void u32(std::uint32_t v) { raw(&v, sizeof v); }
    void f32(float v) { raw(&v, sizeof v); }
    void text(const std::string& s) {
        u32(static_cast<std::uint32_t>(s.size()));
        out_.append(s);
    }

    // One tensor record: dims, name length, type, shape (innermost first), name, data.
    void tensor(const std::string& name, std::vector<std::int32_t> shape, std::int32_t type,
                float constant = std::nanf("")) {
        tensorWith(name, std::move(shape), type,
                   [&](std::size_t) { return std::isnan(constant) ? weight_(random_) : constant; });
    }

    // The same with every element given by `value(index)` (index in file order).
    template <class F>
    void tensorWith(const std::string& name, std::vector<std::int32_t> shape, std::int32_t type, F value) {
        i32(static_cast<std::int32_t>(shape.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(type);
        std::size_t count = 1;
        for (auto n : shape) {
            i32(n);
            count *= static_cast<std::size_t>(n);
        }
        out_.append(name);
        for (std::size_t i = 0; i < count; ++i) {
            const float v = value(i);
            if (type == typeF16) {
                const std::uint16_t h = toHalf(v);
                raw(&h, sizeof h);
            } else {
                f32(v);
            }
        }
    }
    float randomWeight() { return weight_(random_); }

    std::string take() { return std::move(out_); }

private:
    void raw(const void* p, std::size_t n) {
        static_assert(std::endian::native == std::endian::little, "the file layout is little-endian");
        out_.append(static_cast<const char*>(p), n);
    }

    std::string out_;
    std::mt19937 random_;
    std::uniform_real_distribution<float> weight_;
};

void layerNorm(Writer& w, const std::string& prefix, std::int32_t n) {
    w.tensor(prefix + ".weight", {n}, typeF32, 1.0f);
    w.tensor(prefix + ".bias", {n}, typeF32, 0.0f);
}

// Attention weights: key has no bias in Whisper.
void attention(Writer& w, const std::string& prefix, std::int32_t n, std::int32_t wtype) {
    w.tensor(prefix + ".query.weight", {n, n}, wtype);
    w.tensor(prefix + ".query.bias", {n}, typeF32);
    w.tensor(prefix + ".key.weight", {n, n}, wtype);
    w.tensor(prefix + ".value.weight", {n, n}, wtype);
    w.tensor(prefix + ".value.bias", {n}, typeF32);
    w.tensor(prefix + ".out.weight", {n, n}, wtype);
    w.tensor(prefix + ".out.bias", {n}, typeF32);
}

void mlp(Writer& w, const std::string& prefix, std::int32_t n, std::int32_t wtype) {
    layerNorm(w, prefix + ".mlp_ln", n);
    w.tensor(prefix + ".mlp.0.weight", {n, 4 * n}, wtype);
    w.tensor(prefix + ".mlp.0.bias", {4 * n}, typeF32);
    w.tensor(prefix + ".mlp.2.weight", {4 * n, n}, wtype);
    w.tensor(prefix + ".mlp.2.bias", {n}, typeF32);
}

}  // namespace

std::string tinyWhisperModelBytes(const TinyWhisperGeometry& g) {
    if (g.n_vocab < 51864) throw std::invalid_argument("whisper.cpp needs n_vocab >= 51864");
    if (g.n_audio_state != g.n_text_state) throw std::invalid_argument("audio and text widths must match");
    const std::int32_t wtype = g.f16 ? typeF16 : typeF32;
    Writer w(g);

    w.u32(ggmlMagic);
    for (auto v : {g.n_vocab, g.n_audio_ctx, g.n_audio_state, g.n_audio_head, g.n_audio_layer, g.n_text_ctx,
                   g.n_text_state, g.n_text_head, g.n_text_layer, g.n_mels, wtype})
        w.i32(v);

    // Mel filter bank: n_mels x n_fft (201 bins for a 400-sample window).
    constexpr std::int32_t nFft = 201;
    w.i32(g.n_mels);
    w.i32(nFft);
    for (std::int32_t m = 0; m < g.n_mels; ++m)
        for (std::int32_t f = 0; f < nFft; ++f) w.f32(f * g.n_mels / nFft == m ? 0.05f : 0.0f);

    // Vocabulary: printable ASCII, the single space whisper.cpp suppresses at
    // the start of a segment, then short words.
    w.i32(fileVocabulary);
    for (int i = 0; i < fileVocabulary; ++i) {
        if (i < 94) {
            w.text(std::string(1, static_cast<char>('!' + i)));
        } else if (i == 94) {
            w.text(" ");
        } else {
            w.text(" w" + std::to_string(i));
        }
    }

    const std::int32_t n = g.n_audio_state;
    const std::int32_t convType = g.f16 ? typeF16 : typeF32;
    w.tensor("encoder.positional_embedding", {n, g.n_audio_ctx}, typeF32);
    w.tensor("encoder.conv1.weight", {3, g.n_mels, n}, convType);
    w.tensor("encoder.conv1.bias", {1, n}, typeF32);
    w.tensor("encoder.conv2.weight", {3, n, n}, convType);
    w.tensor("encoder.conv2.bias", {1, n}, typeF32);
    layerNorm(w, "encoder.ln_post", n);
    for (std::int32_t l = 0; l < g.n_audio_layer; ++l) {
        const std::string block = "encoder.blocks." + std::to_string(l);
        mlp(w, block, n, wtype);
        layerNorm(w, block + ".attn_ln", n);
        attention(w, block + ".attn", n, wtype);
    }

    // The decoder's final layer norm outputs a constant vector of ones, so a
    // token's logit is the sum of its (tied) embedding row: the chosen word
    // first (the end token is suppressed there), then the end token, and the
    // chosen language wins detection. Random rows stay far below.
    const bool multilingual = g.n_vocab >= 51865;
    const std::size_t eot = multilingual ? 50257 : 50256;
    const std::size_t languageToken = eot + 2 + static_cast<std::size_t>(g.detectedLanguageIndex);
    const std::size_t word = static_cast<std::size_t>(g.wordToken);
    w.tensor("decoder.positional_embedding", {n, g.n_text_ctx}, typeF32);
    w.tensorWith("decoder.token_embedding.weight", {n, g.n_vocab}, wtype, [&](std::size_t i) {
        const std::size_t token = i / static_cast<std::size_t>(n);
        const float r = w.randomWeight() * 0.5f;
        // Logits of 24 and 20 against ~0 for 51k others: log-probabilities
        // near 0, so whisper.cpp never falls back to sampling.
        if (token == eot) return 24.0f / static_cast<float>(n);
        if (token == word) return 20.0f / static_cast<float>(n);
        if (multilingual && token == languageToken) return 16.0f / static_cast<float>(n);
        return r;
    });
    w.tensor("decoder.ln.weight", {n}, typeF32, 0.0f);
    w.tensor("decoder.ln.bias", {n}, typeF32, 1.0f);
    for (std::int32_t l = 0; l < g.n_text_layer; ++l) {
        const std::string block = "decoder.blocks." + std::to_string(l);
        mlp(w, block, n, wtype);
        layerNorm(w, block + ".attn_ln", n);
        attention(w, block + ".attn", n, wtype);
        layerNorm(w, block + ".cross_attn_ln", n);
        attention(w, block + ".cross_attn", n, wtype);
    }
    return w.take();
}

void writeTinyWhisperModel(const std::filesystem::path& path, const TinyWhisperGeometry& geometry) {
    const auto bytes = tinyWhisperModelBytes(geometry);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace TestSupport
