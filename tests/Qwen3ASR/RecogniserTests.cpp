// The recogniser end to end on the tiny model: token by token against the Python
// reference, cancellation at every check point, unloading, and bad folders and audio.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/Download/DownloadError.h"
#include "MLXCommon/Memory.h"
#include "MLXCommon/Safetensors.h"
#include "Platform/Cancellation.h"
#include "Qwen3ASR/Recogniser.h"
#include "Qwen3ASR/WeightLoader.h"
#include "TinyQwenModel.h"

using namespace Qwen3ASR;
using AudioCommon::AudioModelError;
using Model = MLX::Qwen3ASRModel;
namespace fs = std::filesystem;

namespace {

// The one bits value picks both the decoder configuration and the folder the weights come from, so
// the two agree. Tests that need them to disagree, or that load a damaged folder, build the Model
// by hand instead.
std::unique_ptr<Model> tinyModel(int bits = 8) {
    auto model = std::make_unique<Model>(TinyQwen::encoderConfig(), TinyQwen::decoderConfig(bits));
    model->loadComponents(TinyQwen::folder(bits).model);
    return model;
}

// Sets only the token limit and the language and leaves every other option at its default, so a
// test that depends on a default, such as the repetition settings, notices when that default
// changes.
Qwen3DecodingOptions greedy(int maxTokens) {
    Qwen3DecodingOptions o;
    o.maxTokens = maxTokens;
    o.language = "English";  // no tokenizer in the folder: adds no ids
    return o;
}

// Joins the reference ids with single spaces, the form in which the model returns ids when it has
// no tokenizer: ids 5, 17 and 9 become "5 17 9". The separator goes before each id but the first,
// so there is no space at either end.
std::string referenceText() {
    const auto& tokens = TinyQwen::folder().reference.at("tokens");
    std::string text;
    for (std::int64_t i = 0; i < tokens.size(); ++i) text += (i ? " " : "") + std::to_string(tokens.data<std::int32_t>()[i]);
    return text;
}

// Returns a fresh vector on each call, so a test may overwrite samples in it without touching the
// shared reference.
std::vector<float> referenceAudio() { return TinyQwen::folder().reference.at("audio").toFloats(); }

// A copy of the tiny folder to damage.
fs::path copyOf(const fs::path& from, const fs::path& to) {
    // The source has to be a flat folder, and the target must not yet hold files of the same
    // names, because copy_file without options fails on an existing file. Callers therefore pass a
    // new subfolder of a scratch folder.
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from)) fs::copy_file(e.path(), to / e.path().filename());
    return to;
}

} // namespace

TEST(Recogniser, SizeAndBitsFromTheIdentifier) {
    // The rows fix the fallbacks as well as the plain cases. Upper and lower case count the same
    // in "1.7b" and "BIT". A name without a size is small. A name without a width gets 8 bits when
    // large but 4 when small, so the width depends on the size. A name with two widths, 8bit and
    // then 4bit, gives 8.
    const struct {
        const char* id;
        ASRModelSize size;
        int bits;
    } cases[] = {
        {"quarnel/Qwen3-ASR-0.6B-MLX-8bit", ASRModelSize::small, 8},
        {"quarnel/Qwen3-ASR-1.7B-MLX-4bit", ASRModelSize::large, 4},
        {"someone/model-1.7B", ASRModelSize::large, 8},
        {"someone/model-1.7b-5-BIT", ASRModelSize::large, 5},
        {"someone/plain", ASRModelSize::small, 4},
        {"someone/x-8bit-4bit", ASRModelSize::small, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ASRModelSizes::detect(c.id), c.size) << c.id;
        EXPECT_EQ(ASRModelSizes::detectBits(c.id), c.bits) << c.id;
    }
    EXPECT_EQ(ASRModelSizes::textConfig(ASRModelSize::large, 8), TextDecoderConfig::large8bit());
    // A width of 3 has no configuration of its own here and falls back to the small model's
    // standard one rather than failing.
    EXPECT_EQ(ASRModelSizes::textConfig(ASRModelSize::small, 3), TextDecoderConfig::small());
    EXPECT_EQ(ASRModelSizes::audioConfig(ASRModelSize::large), Qwen3AudioEncoderConfig::large());
}

TEST(Recogniser, GreedyTranscriptionMatchesTheReferenceTokenByToken) {
    auto model = tinyModel();
    // The digit output that referenceText() imitates depends on this. With a vocabulary in the
    // folder the comparison below would be between words and ids.
    EXPECT_EQ(model->tokenizer(), nullptr);  // no vocab.json: ids come back as digits
    const auto& tokens = TinyQwen::folder().reference.at("tokens");
    // The limit equals the number of reference tokens, so the text cannot run past the reference,
    // while stopping early still fails the comparison. The empty last argument is a stop token
    // that no source can trigger.
    const std::string text = model->transcribeCheckingCancellation(referenceAudio(), 16000,
                                                                   greedy(static_cast<int>(tokens.size())), {});
    EXPECT_EQ(text, referenceText());
    EXPECT_EQ(MLXCommon::Memory::cacheMemory(), 0);  // cleared after every transcription
}

TEST(Recogniser, LongInputRuleAndOtherRates) {
    // The long-input value takes over only above 15 s and only when no n-gram size was set. 240000
    // samples at 16 kHz are exactly 15 s and keep 0; 240002 are just over and take 3. At 30 s an
    // explicit 2 stays 2, and a long-input value of 0 leaves the rule off.
    const struct {
        std::size_t samples;
        int ngram, longNgram, expected;
    } cases[] = {{240000, 0, 3, 0}, {240002, 0, 3, 3}, {480000, 2, 3, 2}, {480000, 0, 0, 0}};
    for (const auto& c : cases) {
        Qwen3DecodingOptions o;
        o.noRepeatNgramSize = c.ngram;
        o.longInputNoRepeatNgramSize = c.longNgram;
        EXPECT_EQ(MLX::effectiveOptions(o, c.samples, 16000).noRepeatNgramSize, c.expected) << c.samples;
    }
    // The duration is that of the samples as passed in.
    Qwen3DecodingOptions o;
    // 720000 samples at 48 kHz are again exactly 15 s. Counting them as 16 kHz samples would give
    // 45 s and wrongly switch the rule on.
    EXPECT_EQ(MLX::effectiveOptions(o, 3 * 240000, 48000).noRepeatNgramSize, 0);
    // Three samples more at 48 kHz pass the 15 s limit, and the default options then supply 3.
    EXPECT_EQ(MLX::effectiveOptions(o, 3 * 240000 + 3, 48000).noRepeatNgramSize, 3);
    // A rate of 0 gives no usable duration, so the options must come back unchanged instead of
    // being treated as those of an endless input.
    EXPECT_EQ(MLX::effectiveOptions(o, 1000000, 0).noRepeatNgramSize, 0);

    // 48 kHz audio is resampled to the same transcript shape.
    auto model = tinyModel();
    const auto audio = referenceAudio();
    std::vector<float> at48(audio.size() * 3);
    // Integer division repeats each sample three times: indices 0, 1 and 2 read sample 0, and 3, 4
    // and 5 read sample 1. This keeps the duration at three times the rate. The waveform is not
    // exactly the original after resampling, so only a non-empty text is required.
    for (std::size_t i = 0; i < at48.size(); ++i) at48[i] = audio[i / 3];
    EXPECT_FALSE(model->transcribeCheckingCancellation(at48, 48000, greedy(2), {}).empty());
}

// Both decoding loops must stop at the end token, whether it comes first or later. The test cannot
// wait for the tiny model to produce that token by itself, so it edits the embedding table until
// the end token is the certain successor of a chosen one.
TEST(Recogniser, DecodingStopsAtTheEndToken) {
    using MLXCommon::Array;
    constexpr std::int32_t eos = Qwen3ASRTokens::eosTokenId, forced = 42;
    // A prompt without the end token, so that its embedding row never enters the states.
    const Array prompt = Array::fromInts({1, 4}, {Qwen3ASRTokens::imStartTokenId, Qwen3ASRTokens::userTokenId,
                                                  Qwen3ASRTokens::newlineTokenId, Qwen3ASRTokens::audioStartTokenId});
    // Builds a new cache holding just the prompt on each call. Decoding goes on from the cache it
    // is given, so sharing one would let the tokens of an earlier run influence the next.
    const auto prefilled = [&](const QuantizedTextModel& decoder) {
        KVCache cache = decoder.makeCache(1, 1);
        (void)decoder(&prompt, nullptr, std::nullopt, cache);
        return cache;
    };
    // A row of zeros with a single 1 makes the arg-max the given token, which lets the test choose
    // the first token freely.
    const auto logitsFor = [](std::int32_t token) {
        std::vector<float> row(151936, 0.0f);
        row[static_cast<std::size_t>(token)] = 1.0f;
        return Array::fromFloats({1, 151936}, row);
    };
    const auto model = tinyModel();
    // The token the model follows `forced` with.
    KVCache cache = prefilled(*model->decoder());
    const Array next = model->decoder()->stepLogits(Array::fromInts({1, 1}, {forced}), cache);
    const std::int32_t follower = argMax(next.data<float>(), 151936);
    // If the model already followed with the end token, the edit below would prove nothing, and
    // the row copy would have the same source and target.
    ASSERT_NE(follower, eos);
    // Doubling raises a logit only if it is positive: 3 becomes 6 and wins, but -3 would become -6
    // and lose.
    ASSERT_GT(next.data<float>()[follower], 0.0f);

    // The same folder with the end token's row twice the follower's: the end token's
    // logit doubles the winning one, so it is the second token.
    ModelFixtures::TemporaryFolder scratch;
    const auto folder = copyOf(TinyQwen::folder().model, scratch.path() / "m");
    const fs::path file = folder / "model-00002-of-00002.safetensors";
    auto weights = MLXCommon::Safetensors::read(file);
    // A quantized row is scale times the packed number plus bias, so copying all three parts and
    // doubling scale and bias doubles the whole row: 2(s*q + b) = (2s)*q + 2b.
    for (const char* part : {"weight", "scales", "biases"}) {
        const Array& table = weights.at(std::string("model.embed_tokens.") + part);
        std::vector<unsigned char> bytes(static_cast<const unsigned char*>(table.data()),
                                         static_cast<const unsigned char*>(table.data()) + table.nbytes());
        // The size of one row in bytes, worked out separately for each part because the packed
        // weights and the scales and biases have different row lengths and element types.
        const std::size_t row = table.nbytes() / static_cast<std::size_t>(table.dim(0));
        std::memcpy(bytes.data() + eos * row, bytes.data() + follower * row, row);
        // The packed weights are copied as they are. They are integers squeezed into words, and
        // adding to them would change the numbers instead of scaling them.
        if (std::string(part) != "weight") {
            // bfloat16: one more in the exponent doubles the value.
            auto* values = reinterpret_cast<std::uint16_t*>(bytes.data() + eos * row);
            // bfloat16 has 7 mantissa bits, so 0x80 is the lowest exponent bit: 1.0 is 0x3F80 and
            // becomes 0x4000, which is 2.0. This works for ordinary values but not for zero, which
            // would turn into a tiny number.
            for (std::size_t k = 0; k < row / 2; ++k) values[k] = static_cast<std::uint16_t>(values[k] + 0x80);
        }
        // The new array is built from the old one's shape and type before the assignment replaces
        // the entry that table refers to. Reading table after this line would give the new array.
        weights.insert_or_assign(std::string("model.embed_tokens.") + part,
                                 Array::fromBytes(table.shape(), table.dtype(), bytes.data()));
    }
    // Only the scratch copy is rewritten. The tiny folder itself is shared by the other tests and
    // must stay as it is.
    TinyQwen::writeWeights(file, weights);
    Model ending(TinyQwen::encoderConfig(), TinyQwen::decoderConfig());
    ending.loadComponents(folder);
    const QuantizedTextModel& decoder = *ending.decoder();

    Qwen3DecodingOptions slow;
    slow.repetitionPenalty = 0.9f;  // the sampling loop, still arg-max
    for (const bool sampled : {false, true}) {
        // The limit of 6 leaves room after the end token, so a result of one or two tokens shows
        // that the token stopped the loop and not the limit.
        const auto run = [&](std::int32_t first) {
            KVCache c = prefilled(decoder);
            return sampled ? generateSlow(decoder, logitsFor(first), c, 6, slow, [] {})
                           : generateGreedy(decoder, logitsFor(first), c, 6, [] {});
        };
        // The end token itself is part of the result, even when it is the very first token.
        EXPECT_EQ(run(eos), (std::vector<std::int32_t>{eos})) << "first, sampled " << sampled;
        EXPECT_EQ(run(forced), (std::vector<std::int32_t>{forced, eos})) << "second, sampled " << sampled;
    }
}

TEST(Recogniser, CancellationAtEveryCheckPoint) {
    auto model = tinyModel();
    const auto audio = referenceAudio();
    // An uncancelled run counts the check points first, and the loop below then cancels at each of
    // them in turn. Its text also serves as the expected result at the end.
    int calls = 0;
    const std::string full = model->transcribe(audio, 16000, greedy(4), CancellationCheck([&] { ++calls; }));
    // Before any work, after the features, before the prefill, at the loop's start and
    // before each of the three later steps.
    ASSERT_EQ(calls, 7);
    // Starts at 1 because seen is raised before it is compared: stopAt 1 cancels at the first
    // check and stopAt 7 at the last.
    for (int stopAt = 1; stopAt <= calls; ++stopAt) {
        int seen = 0;
        // This overload answers unusable audio and an unloaded model with an empty text, as later
        // tests show, but a cancellation has to pass through it to the caller.
        EXPECT_THROW(model->transcribe(audio, 16000, greedy(4), CancellationCheck([&] {
                         if (++seen == stopAt) Platform::throwCancellation();
                     })),
                     Platform::CancellationError)
            << stopAt;
        // The cache has to be emptied when the exception unwinds too, not only after a finished
        // transcription.
        EXPECT_EQ(MLXCommon::Memory::cacheMemory(), 0);
    }
    std::stop_source stop;
    // The stop is requested before the call, so the first check already sees it.
    stop.request_stop();
    EXPECT_THROW(model->transcribeCheckingCancellation(audio, 16000, greedy(4), stop.get_token()),
                 Platform::CancellationError);
    // The same model must give the same text after all the broken-off runs, which shows that none
    // of them left decoding state behind.
    EXPECT_EQ(model->transcribe(audio, 16000, greedy(4)), full);
}

TEST(Recogniser, WithoutDecoderTheEncoderShapeComesBack) {
    auto model = tinyModel();
    // Removing the decoder leaves the encoder usable, and the call then reports the shape of its
    // output in place of a text.
    model->setTextDecoder(nullptr);
    EXPECT_EQ(model->transcribe(referenceAudio(), 16000, greedy(4)),
              "[Audio encoded: [1, 121, 64]] - Text decoder not loaded");
    std::stop_source stop;
    stop.request_stop();
    // Cancellation is honoured on this shorter path as well, where no decoding loop exists to
    // check for it.
    EXPECT_THROW(model->transcribeCheckingCancellation(referenceAudio(), 16000, greedy(4), stop.get_token()),
                 Platform::CancellationError);
}

TEST(Recogniser, UnloadReleasesWeightsAndLease) {
    // Stands in for the process-wide cache limit. The coordinator reads and writes it through the
    // two lambdas, which hold it by reference, so it has to be declared before the coordinator and
    // the model and outlive both.
    std::int64_t limit = 8ll << 30;
    auto coordinator = std::make_shared<Qwen3ASRCacheLimitCoordinator>([&] { return limit; },
                                                                       [&](std::int64_t v) { limit = v; });
    auto model = tinyModel();
    // The lease lowers the limit from 8 GiB to 1 GiB for as long as the model holds it.
    model->setCacheLease(coordinator->acquire(1ll << 30));
    EXPECT_EQ(limit, 1ll << 30);
    EXPECT_GT(model->memoryFootprint(), 0);
    model->unload();
    EXPECT_FALSE(model->isLoaded());
    EXPECT_EQ(model->memoryFootprint(), 0);
    EXPECT_EQ(coordinator->leaseCount(), 0u);
    // Giving back the last lease restores the limit found before the first one.
    EXPECT_EQ(limit, 8ll << 30);
    EXPECT_NE(model->textDecoder(), nullptr);  // the reference stays
    // A second unload must do no harm, since there is no longer a lease or any weight to release.
    model->unload();
    EXPECT_FALSE(model->isLoaded());
    // The two entry points treat the same failure differently: this one throws, while transcribe
    // returns an empty text.
    EXPECT_THROW(model->transcribeCheckingCancellation(referenceAudio(), 16000, greedy(2), {}), AudioModelError);
    EXPECT_EQ(model->transcribe(referenceAudio(), 16000, greedy(2)), "");
}

TEST(Recogniser, AudioItCannotRecogniseIsAClearError) {
    auto model = tinyModel();
    auto nan = referenceAudio();
    // One bad sample in the middle of good audio is enough for the whole input to be refused.
    nan[1000] = std::nanf("");
    // Each row breaks one rule. 100 samples at 16 kHz are 6.25 ms, under the 10 ms minimum. 1,600
    // samples at 1 Hz are few in memory but last 1,600 s. The last row is a single sample over
    // 1200 s, which fixes the upper limit exactly.
    const struct {
        const char* name;
        std::vector<float> audio;
        int rate;
        const char* reason;
    } cases[] = {
        {"NaN", nan, 16000, "not finite"},
        {"rate 0", referenceAudio(), 0, "is not positive"},
        {"too short", std::vector<float>(100, 0.1f), 16000, "shorter than 10 ms"},
        // 1,600 samples at 1 Hz would be 25.6 M samples at 16 kHz.
        {"27 minutes at 1 Hz", std::vector<float>(1600, 0.1f), 1, "longer than 20 minutes"},
        {"a sample over 20 minutes", std::vector<float>(1200 * 16000 + 1, 0.0f), 16000, "longer than 20 minutes"},
    };
    for (const auto& c : cases) {
        try {
            (void)model->transcribeCheckingCancellation(c.audio, c.rate, greedy(2), {});
            // Reached only if the call accepted the audio. Without it a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << c.name;
        } catch (const AudioModelError& e) {
            EXPECT_EQ(e.kind(), AudioModelError::Kind::inferenceFailed) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_EQ(model->transcribe(c.audio, c.rate, greedy(2)), "") << c.name;
    }
    // Silence and two minutes of audio run through without failing.
    EXPECT_NO_THROW((void)model->transcribeCheckingCancellation(std::vector<float>(16000, 0.0f), 16000, greedy(2), {}));
    std::vector<float> long120(120 * 16000);
    // A quiet sine of about 127 Hz: 0.05 radians per sample times 16000 samples per second,
    // divided by two pi.
    for (std::size_t i = 0; i < long120.size(); ++i) long120[i] = 0.1f * std::sin(float(i) * 0.05f);
    EXPECT_NO_THROW((void)model->transcribeCheckingCancellation(long120, 16000, greedy(2), {}));
}

TEST(Recogniser, IncompleteOrMismatchedFoldersFailToLoad) {
    ModelFixtures::TemporaryFolder scratch;
    const auto& tiny = TinyQwen::folder();
    // Only the decoder shard: every encoder parameter would keep its placeholder.
    fs::create_directories(scratch.path() / "half");
    fs::copy_file(tiny.model / "model-00002-of-00002.safetensors", scratch.path() / "half" / "model.safetensors");
    try {
        // Loading has to count which parameters were filled. A shard without encoder tensors is a
        // valid file and raises no error by being read.
        Model(TinyQwen::encoderConfig(), TinyQwen::decoderConfig()).loadComponents(scratch.path() / "half");
        ADD_FAILURE() << "loaded without an encoder";
    } catch (const MLXCommon::WeightLoadingError& e) {
        EXPECT_EQ(e.kind(), MLXCommon::WeightLoadingError::Kind::missingRequiredWeight);
        // The message names the first missing parameter and counts the rest: 1 named and 44 more
        // make the 45 of the encoder.
        EXPECT_NE(std::string(e.what()).find("audio encoder conv2d1.weight and 44 more (0 of 45 parameters applied)"), std::string::npos) << e.what();
    }
    // A truncated shard.
    const auto cut = copyOf(tiny.model, scratch.path() / "cut");
    // Cutting the file to 4096 bytes leaves its beginning in place but not the tensor data that
    // should follow, so the reader has to notice the missing bytes.
    fs::resize_file(cut / "model-00002-of-00002.safetensors", 4096);
    EXPECT_THROW(Model(TinyQwen::encoderConfig(), TinyQwen::decoderConfig()).loadComponents(cut),
                 MLXCommon::Safetensors::SafetensorsError);
    // 4-bit weights for an 8-bit decoder.
    try {
        // The two folders have the same tensor names, so the width has to be recognised from the
        // tensors themselves.
        Model(TinyQwen::encoderConfig(), TinyQwen::decoderConfig(8)).loadComponents(TinyQwen::folder(4).model);
        ADD_FAILURE() << "loaded 4-bit weights as 8-bit";
    } catch (const MLXCommon::QuantizedWeightMismatch& e) {
        EXPECT_EQ(e.kind(), MLXCommon::QuantizedWeightMismatch::Kind::bits) << e.what();
    }
    // Only an upper-case extension.
    fs::create_directories(scratch.path() / "upper");
    // The file has valid contents, and only its extension is in capitals. The search goes by the
    // exact lower-case extension and must report the folder as having no weights.
    fs::copy_file(tiny.model / "model-00001-of-00002.safetensors", scratch.path() / "upper" / "model.SAFETENSORS");
    try {
        WeightLoader::safetensorFiles(scratch.path() / "upper");
        ADD_FAILURE();
    } catch (const MLXCommon::WeightLoadingError& e) {
        EXPECT_EQ(std::string(e.what()), "No safetensors files found in: " + (scratch.path() / "upper").string());
    }
}

TEST(Recogniser, TensorsThatDoNotFitTheGeometryAreRefusedAtLoad) {
    using MLXCommon::Array;
    using MLXCommon::DType;
    ModelFixtures::TemporaryFolder scratch;
    const auto& tiny = TinyQwen::folder();
    // The cases below hold references to these two strings, so they must be declared first and
    // live as long as the table.
    const std::string encoderFile = "model-00001-of-00002.safetensors", decoderFile = "model-00002-of-00002.safetensors";
    // The first three rows have a wrong size, and the last two have the right shape but the wrong
    // element type. The last one matters because packed words read as floats would fit the
    // geometry and yet be nonsense.
    const struct {
        const char* name;
        const std::string& file;
        const char* tensor;
        Array replacement;
        const char* expected;
    } cases[] = {
        {"encoder", encoderFile, "audio_tower.layers.1.fc1.weight", Array::zeros({47, 32}),
         "tensor audio_tower.layers.1.fc1.weight is F32 [47, 32] where the model expects a float [48, 32]"},
        {"decoder", decoderFile, "model.layers.0.self_attn.k_norm.weight", Array::zeros({8}),
         "tensor model.layers.0.self_attn.k_norm.weight is F32 [8] where the model expects a float [16]"},
        {"embedding", decoderFile, "model.embed_tokens.biases", Array::zeros({151935, 1}, DType::bfloat16),
         "tensor model.embed_tokens.biases is BF16 [151935, 1] where the model expects a float [151936, 1]"},
        {"element type", encoderFile, "audio_tower.proj1.bias", Array::zeros({32}, DType::int32),
         "tensor audio_tower.proj1.bias is I32 [32] where the model expects a float [32]"},
        {"packed words as floats", decoderFile, "model.layers.1.mlp.up_proj.weight", Array::zeros({128, 16}),
         "tensor model.layers.1.mlp.up_proj.weight is F32 [128, 16] where the model expects U32 [128, 16]"},
    };
    for (const auto& c : cases) {
        // Each case starts from a new undamaged copy, so exactly one tensor is wrong and the error
        // can be tied to it.
        const auto folder = copyOf(tiny.model, scratch.path() / c.name);
        auto weights = MLXCommon::Safetensors::read(folder / c.file);
        // The name must already be in the file. Otherwise the replacement would add an extra
        // tensor and leave the real one intact.
        ASSERT_EQ(weights.count(c.tensor), 1u) << c.name;
        weights.insert_or_assign(c.tensor, c.replacement);
        TinyQwen::writeWeights(folder / c.file, weights);
        try {
            Model(TinyQwen::encoderConfig(), TinyQwen::decoderConfig()).loadComponents(folder);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const AudioModelError& e) {
            EXPECT_EQ(e.kind(), AudioModelError::Kind::modelLoadFailed) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
            // The message has to name the file as well as the tensor, since the weights are spread
            // over two shards.
            EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST(Recogniser, BitWidthMismatchIsDescribedOnce) {
    // The same mismatch is both wrapped as the cause and used below as the text to search for.
    const auto mismatch = MLXCommon::QuantizedWeightMismatch::bits("layers.0.self_attn.q_proj", 8, 4);
    const auto error = MLX::bitWidthMismatch("quarnel/Qwen3-ASR-0.6B-MLX-8bit", "/models/q",
                                             std::make_exception_ptr(mismatch));
    const std::string text = error.what();
    EXPECT_EQ(text.find("not 8-bit 0.6B weights"), text.find("not 8-bit"));
    const auto first = text.find(mismatch.what());
    ASSERT_NE(first, std::string::npos) << text;
    // A second search from one character past the first hit must find nothing, so the cause
    // appears once and is not repeated by the wrapping message.
    EXPECT_EQ(text.find(mismatch.what(), first + 1), std::string::npos) << text;
}

TEST(Recogniser, FromPretrainedRefusesWhatTheIdentifierDoesNotDescribe) {
    // The tiny folder's tensors are far smaller than the 0.6B model's.
    ModelFixtures::TemporaryFolder scratch;
    const auto folder = copyOf(TinyQwen::folder().model, scratch.path() / "m");
    std::vector<std::string> progress;
    try {
        (void)Model::fromPretrained("quarnel/Qwen3-ASR-0.6B-MLX-8bit", folder, true,
                                    [&](double, const std::string& s) { progress.push_back(s); });
        ADD_FAILURE();
    } catch (const AudioModelError& e) {
        EXPECT_EQ(e.kind(), AudioModelError::Kind::modelLoadFailed);
        // The expected 480 comes from the configuration chosen by the identifier and the 8 from
        // the file, so the identifier decides the geometry and the folder does not.
        EXPECT_NE(std::string(e.what()).find("tensor audio_tower.conv2d1.bias is F32 [8] where the model expects a float [480]"),
                  std::string::npos)
            << e.what();
    }
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), "Downloading model...");
    // The last message shows how far the load got: it was refused at the encoder's weights and did
    // not go on to a later stage.
    EXPECT_EQ(progress.back(), "Loading audio encoder weights...");
    // An empty folder fails offline at the completeness check, before any weight work.
    fs::create_directories(scratch.path() / "empty");
    // The error type tells the two failures apart: missing files are a DownloadError, unsuitable
    // weights an AudioModelError.
    EXPECT_THROW((void)Model::fromPretrained("quarnel/Qwen3-ASR-0.6B-MLX-8bit", scratch.path() / "empty", true),
                 AudioCommon::DownloadError);
}
