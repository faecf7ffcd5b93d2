// The compiled forced aligner: model lookup, the mapped half-float table, the decoder's
// T, config.json, loading and progress on scripted models; the pass (prompt bounds,
// splice, argmax at the slots, times, debug and profile lines); and the raw classes on
// stand-ins computed by the toy aligner's networks against the CPU aligner.
#include "Qwen3ASR/CoreMLForcedAligner.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "AlignerTestSupport.h"
#include "AudioCommon/Download/DownloadTestSupport.h"
#include "CoreMLTestSupport.h"
#include "Qwen3ASR/TextPreprocessing.h"
#include "support/CoreMLStandIns.h"
#include "support/ErrorText.h"
#include "support/ModelFixtures.h"

using namespace Qwen3ASR;
using namespace CoreMLTest;
using TestSupport::errorText;
using TestSupport::valuesOf;
namespace fs = std::filesystem;

namespace {

// A table of `vocab` rows of `hidden` halves, row r holding r + c / 8 (exact in half precision).
void writeTable(const fs::path& file, std::int64_t vocab, std::int64_t hidden) {
    // Rows are laid end to end with no header or padding, so the file is exactly vocab × hidden ×
    // 2 bytes; 8 rows of 4 make 64. The embedding's constructor compares that product with the
    // file size.
    std::vector<std::uint16_t> halves;
    for (std::int64_t r = 0; r < vocab; ++r) {
        for (std::int64_t c = 0; c < hidden; ++c) halves.push_back(MLXCommon::floatToHalf(static_cast<float>(r) + c / 8.0f));
    }
    ModelFixtures::writeFile(file, std::string_view(reinterpret_cast<const char*>(halves.data()), halves.size() * 2));
}

// The floats that row r of writeTable's file decodes to, such as 5, 5.125, 5.25, 5.375 for row 5
// of width 4. The formula must stay the same as in writeTable, or the lookup checks compare
// against the wrong values.
std::vector<float> tableRow(std::int64_t r, std::int64_t hidden) {
    std::vector<float> out;
    for (std::int64_t c = 0; c < hidden; ++c) out.push_back(static_cast<float>(r) + c / 8.0f);
    return out;
}

// Reads the integers of the last bracketed list on a debug line. It searches from the right
// because the line itself opens with the bracketed tag [coreml-align-debug]. An empty line, which
// is what lineOf gives when nothing matches, yields an empty list.
std::vector<int> parseList(const std::string& line) {
    std::vector<int> out;
    std::string inner = line.substr(line.rfind('[') + 1);
    inner = inner.substr(0, inner.find(']'));
    std::stringstream in(inner);
    std::string item;
    while (std::getline(in, item, ',')) {
        // Blank items are skipped so that "[]" gives no entries instead of an exception from stoi.
        // The space after each comma needs no trimming, since stoi skips leading whitespace.
        if (item.find_first_not_of(' ') != std::string::npos) out.push_back(std::stoi(item));
    }
    return out;
}

// The debug line that starts with `prefix`.
std::string lineOf(const std::string& out, const std::string& prefix) {
    // The prefix is matched anywhere in the output, so it has to be long enough to be unique; the
    // callers include the tag and the first word after it.
    const auto at = out.find(prefix);
    if (at == std::string::npos) return {};
    // On a last line without a newline, find gives npos and the count becomes huge; substr cuts it
    // at the end of the string, so the rest of the output is returned.
    return out.substr(at, out.find('\n', at) - at);
}

// An aligner over scripted models: `rows` encoder rows of width 4 (outputLength `valid`),
// a table of 8 rows, a decoder of fixed T answering class classOf(row) at every row.
struct ScriptedAligner {
    // The scripts capture these arguments by value because they run later, inside align, when the
    // arguments are gone. The logits are 60 classes wide by default while the aligner is told
    // 5000, so argmax has to stop at the narrower of the two.
    ScriptedAligner(std::int64_t rows, float valid, std::int64_t fixedT, std::function<int(std::int64_t)> classOf,
                    int classes = 5000, int logitClasses = 60)
        : encoderModel(std::make_shared<TestSupport::ScriptedMLModel>(
              [=](const MLFeatureProvider&, TestSupport::ScriptedState*) { return encoderOutputs(rows, 4, valid); })),
          decoderModel(std::make_shared<TestSupport::ScriptedMLModel>(
              [=](const MLFeatureProvider&, TestSupport::ScriptedState*) {
                  // One row of logits for each of the T positions, all zero except a single 1 at
                  // the class that classOf names, so argmax at row t returns classOf(t).
                  std::vector<float> logits(static_cast<std::size_t>(fixedT * logitClasses), 0.0f);
                  // The index is row-major: row 2 with class 3 and 60 classes is element 123.
                  // classOf must stay below logitClasses, or the 1 lands in the next row or past
                  // the end.
                  for (std::int64_t t = 0; t < fixedT; ++t) logits[static_cast<std::size_t>(t * logitClasses + classOf(t))] = 1.0f;
                  return MLFeatureProvider{{"logits", MLFeatureValue(multiArray({1, fixedT, logitClasses}, logits))}};
              })) {
        // The table has to be on disk before the embedding is constructed, since its constructor
        // checks the file. That is why the aligner is built in the body and not in the initializer
        // list.
        writeTable(dir.path() / "embed_tokens.fp16.bin", 8, 4);
        aligner = std::make_unique<CoreMLForcedAligner>(
            std::make_unique<CoreMLForcedAlignerEncoder>(encoderModel, 4),
            std::make_unique<CoreMLForcedAlignerEmbedding>(dir.path() / "embed_tokens.fp16.bin", 8, 4),
            std::make_unique<CoreMLForcedAlignerDecoder>(decoderModel, fixedT), classes, 0.08f);
        aligner->tokenizer = std::make_shared<AlignerTest::ByteTokenizer>();
    }
    // Declared before the aligner so that it is destroyed after it: the folder holding the table
    // outlives the embedding that uses the file.
    ModelFixtures::TemporaryFolder dir;
    // Shared with the aligner's encoder and decoder, so a test can look at the recorded calls or
    // replace the script after construction.
    std::shared_ptr<TestSupport::ScriptedMLModel> encoderModel, decoderModel;
    std::unique_ptr<CoreMLForcedAligner> aligner;
};

// 16000 samples, which is one second at the 16000 Hz the tests pass to align; the profile line's
// audio=1.0s rests on this length.
const std::vector<float> oneSecond(16000, 0.01f);

std::string repeated(const std::string& word, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += (i ? " " : "") + word;
    return out;
}

} // namespace

TEST(CoreMLForcedAlignerComponents, ModelLookupPrefersTheCompiledForm) {
    struct Case {
        bool compiled, package;
        const char* found;
    };
    // With both forms present the .mlmodelc wins; either one alone is found by its own extension.
    for (const Case& c : {Case{true, true, "audio_encoder.mlmodelc"}, Case{false, true, "audio_encoder.mlpackage"},
                         Case{true, false, "audio_encoder.mlmodelc"}}) {
        ModelFixtures::TemporaryFolder dir;
        if (c.compiled) TestSupport::writeCompiledModelFolder(dir.path() / "audio_encoder.mlmodelc", "e");
        if (c.package) TestSupport::writeCompiledModelFolder(dir.path() / "audio_encoder.mlpackage", "e");
        EXPECT_EQ(CoreMLForcedAlignerEncoder::resolveURL(dir.path(), "audio_encoder").filename(), c.found);
    }
    ModelFixtures::TemporaryFolder empty;
    // The error names both paths that were tried, the compiled one first, so the expected text has
    // to be built from the temporary folder's path.
    EXPECT_EQ(errorText([&] { (void)CoreMLForcedAlignerEncoder::resolveURL(empty.path(), "text_decoder"); }),
              "Failed to load model 'text_decoder': Neither " + (empty.path() / "text_decoder.mlmodelc").string() +
                  " nor " + (empty.path() / "text_decoder.mlpackage").string() + " exists");
}

TEST(CoreMLForcedAlignerComponents, EncoderOutputs) {
    struct Case {
        std::int64_t frames;
        std::optional<float> outputLength;
        std::string expected;
    };
    // The expected column holds either the length as text or the whole error message. A negative
    // length becomes 0, and 3001 frames are refused although the script would answer with a valid
    // length.
    const Case cases[] = {
        {100, 500, "500"},  // not limited here: the splice checks it
        {100, -3, "0"},
        {3001, 1, "Inference failed during CoreML forced aligner encoder: Audio too long: 3001 mel frames exceeds "
                  "fixed 3000. Segment with VAD or process in 30 s windows."},
        {100, std::nullopt, "Inference failed during CoreML forced aligner encoder: Missing audio_embeddings or "
                            "output_length output"},
    };
    for (const auto& c : cases) {
        CoreMLForcedAlignerEncoder encoder(std::make_shared<TestSupport::ScriptedMLModel>(
                                               [&](const MLFeatureProvider&, TestSupport::ScriptedState*) {
                                                   return encoderOutputs(390, 4, c.outputLength);
                                               }),
                                           4);
        // The mel buffer is sized bins × frames, so it really holds 3001 frames in the too-long
        // case and the frame limit is what stops it.
        const std::vector<float> mel(static_cast<std::size_t>(128 * c.frames), 0.5f);
        std::string got;
        try {
            // Only the reported length is compared, and it may be larger than the 390 rows
            // returned.
            got = std::to_string(encoder.encode(mel, 128, c.frames).outputLength);
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(CoreMLForcedAlignerComponents, EmbeddingTableChecksAndLookups) {
    ModelFixtures::TemporaryFolder dir;
    const auto file = dir.path() / "embed_tokens.fp16.bin";
    writeTable(file, 8, 4);
    const CoreMLForcedAlignerEmbedding table(file, 8, 4);
    // Three ids for four positions. Id 5 reads its own row; -1 and 8 lie on either side of the
    // valid range 0 to 7 and read row 0; the fourth position has no id and is padded with row 0
    // too.
    const auto rows = table.embed({5, -1, 8}, 4, 4);
    EXPECT_EQ(rows.shape(), (std::vector<std::int64_t>{1, 4, 4}));
    const auto values = valuesOf(rows);
    std::vector<float> expected = tableRow(5, 4);
    // Row 0 here is 0, 0.125, 0.25, 0.375 and not all zeros, so filling the last three positions
    // with plain zeros would fail the comparison.
    for (int i = 0; i < 3; ++i) {
        const auto zero = tableRow(0, 4);
        expected.insert(expected.end(), zero.begin(), zero.end());
    }
    EXPECT_EQ(values, expected);
    // The limit is inclusive: four ids fill T = 4 exactly, and the fifth id is what gets refused
    // below.
    EXPECT_NO_THROW((void)table.embed({1, 2, 3, 4}, 4, 4));
    EXPECT_EQ(errorText([&] { (void)table.embed({1, 2, 3, 4, 5}, 4, 4); }),
              "Inference failed during CoreML forced aligner embedding: Token count 5 exceeds fixed T 4");
    EXPECT_EQ(errorText([&] { (void)table.embed({1}, 4, 1024); }),
              "Inference failed during CoreML forced aligner embedding: Hidden size mismatch: requested 1024, table has 4");

    // One byte short, and a missing file.
    fs::resize_file(file, 8 * 4 * 2 - 1);
    // The size must match exactly. 8 × 4 × 2 is 64 bytes, and the file cut to 63 is refused in the
    // constructor, before any row can be looked up.
    EXPECT_EQ(errorText([&] { CoreMLForcedAlignerEmbedding short_(file, 8, 4); }),
              "Failed to load model 'embed_tokens.fp16.bin': Embedding binary is 63 bytes, expected 64 (8 × 4 × 2)");
    ModelFixtures::TemporaryFolder empty;
    // load takes the folder and adds the fixed file name itself; an absent file gets its own
    // message instead of a size error.
    EXPECT_EQ(errorText([&] { (void)CoreMLForcedAlignerEmbedding::load(empty.path(), 8, 4); }),
              "Failed to load model 'embed_tokens.fp16.bin': Missing embed_tokens.fp16.bin in " + empty.path().string() +
                  ". The CoreML aligner runtime no longer reads embedding.mlpackage — re-export with the latest "
                  "convert_coreml.");
}

TEST(CoreMLForcedAlignerComponents, DecoderTFromTheInputConstraint) {
    struct Case {
        std::optional<std::vector<std::int64_t>> shape;
        std::int64_t t;
    };
    // T is the middle dimension of a rank 3 input shape, so {1, 512, 1024} gives 512. A shape of
    // rank 2, a middle dimension of 0, or no shape at all falls back to 768.
    const Case cases[] = {{std::vector<std::int64_t>{1, 512, 1024}, 512}, {std::vector<std::int64_t>{512, 1024}, 768},
                          {std::vector<std::int64_t>{1, 0, 1024}, 768}, {std::nullopt, 768}};
    for (const auto& c : cases) {
        ModelFixtures::TemporaryFolder dir;
        TestSupport::writeCompiledModelFolder(dir.path() / "text_decoder.mlpackage", "decoder");
        auto runtime = std::make_shared<TestSupport::ScriptedMLRuntime>();
        auto model = runtime->add("decoder");
        // Without a shape the description gets no inputs_embeds entry at all, so the last case
        // covers a model that says nothing about its input.
        if (c.shape) model->description.inputDescriptionsByName["inputs_embeds"].multiArrayShape = *c.shape;
        EXPECT_EQ(CoreMLForcedAlignerDecoder::load(dir.path(), AudioCommon::MLComputeUnits::all, runtime)->fixedT, c.t);
    }
    // A scripted model with no script gives no logits output; run turns that into an error instead
    // of returning an empty array.
    CoreMLForcedAlignerDecoder decoder(std::make_shared<TestSupport::ScriptedMLModel>(), 4);
    EXPECT_EQ(errorText([&] { (void)decoder.run(MLMultiArray({1, 4, 2}, MLMultiArrayDataType::float32)); }),
              "Inference failed during CoreML forced aligner decoder: Missing logits output");
}

TEST(CoreMLForcedAlignerLoading, ConfigurationDefaults) {
    struct Case {
        const char* json;
        int classes;
        float step;
    };
    // Each key is judged separately: a bad one falls back to its default while a good one beside
    // it is kept, as with "7" next to 0.04. The class count must be a positive whole number, so -4
    // and 1.5 are dropped. A whole-number step such as 1 is accepted. A missing file, broken JSON
    // or an array at the root gives both defaults and no exception.
    const Case cases[] = {{nullptr, 5000, 0.08f},
                          {R"({"classify_num": 3000})", 3000, 0.08f},
                          {"{not json", 5000, 0.08f},
                          {R"({"timestamp_segment_time": 1})", 5000, 1.0f},
                          {R"([{"classify_num": 3000}])", 5000, 0.08f},
                          {R"({"classify_num": -4, "timestamp_segment_time": "x"})", 5000, 0.08f},
                          {R"({"classify_num": "7", "timestamp_segment_time": 0.04})", 5000, 0.04f},
                          {R"({"classify_num": 1.5})", 5000, 0.08f}};
    for (const auto& c : cases) {
        ModelFixtures::TemporaryFolder dir;
        // The null case writes nothing, so readConfiguration is called on a path that does not
        // exist.
        if (c.json) ModelFixtures::writeFile(dir.path() / "config.json", c.json);
        const auto got = CoreMLForcedAligner::readConfiguration(dir.path() / "config.json");
        EXPECT_EQ(got.classifyNum, c.classes) << (c.json ? c.json : "none");
        EXPECT_EQ(got.segmentTime, c.step) << (c.json ? c.json : "none");
    }
}

namespace {
// A folder the scripted runtime loads: encoder and decoder markers and a table.
std::shared_ptr<TestSupport::ScriptedMLRuntime> alignerFolder(const fs::path& folder) {
    // The marker text written into each model folder is the name under which the runtime's model
    // is added below, so the two strings must stay equal. The callers write embed_tokens.fp16.bin
    // themselves.
    TestSupport::writeCompiledModelFolder(folder / "audio_encoder.mlmodelc", "encoder");
    TestSupport::writeCompiledModelFolder(folder / "text_decoder.mlmodelc", "decoder");
    auto runtime = std::make_shared<TestSupport::ScriptedMLRuntime>();
    runtime->add("encoder");
    runtime->add("decoder");
    return runtime;
}
} // namespace

TEST(CoreMLForcedAlignerLoading, FullSizeSparseTableIsMappedNotRead) {
    ModelFixtures::TemporaryFolder dir;
    auto runtime = alignerFolder(dir.path());
    const auto file = dir.path() / "embed_tokens.fp16.bin";
    // The file is created empty and then extended to full size without writing its data, so the
    // test covers the real table size at almost no disk cost.
    ModelFixtures::writeFile(file, "");
    ModelFixtures::padSparse(file, 311427072);  // 152064 x 1024 x 2, a hole
    // Rows 0 and 5 get values; every other page stays a hole.
    const int fd = ::open(file.c_str(), O_WRONLY);
    // The descriptor has to be valid before the writes below; the ASSERT ends the test at once if
    // the file did not open.
    ASSERT_GE(fd, 0);
    // Row 0 gets 0.5 and not 0, because the unwritten rows of the hole read as zeros. Only then
    // can a fallback to row 0 be told from a read of some empty row.
    const std::vector<std::uint16_t> zero(1024, MLXCommon::floatToHalf(0.5f)), five(1024, MLXCommon::floatToHalf(5.0f));
    ASSERT_EQ(::pwrite(fd, zero.data(), 2048, 0), 2048);
    // A row is 1024 halves, or 2048 bytes, so row 5 begins at byte 10240.
    ASSERT_EQ(::pwrite(fd, five.data(), 2048, 5 * 2048), 2048);
    ::close(fd);

    // The encoder and decoder are given different compute units so that swapping the two arguments
    // would show in the recorded loads.
    const auto aligner = CoreMLForcedAligner::fromDirectory(dir.path(), AudioCommon::MLComputeUnits::cpuOnly,
                                                            AudioCommon::MLComputeUnits::cpuAndGPU, runtime);
    EXPECT_EQ(aligner->embedding->fileURL, file);
    EXPECT_EQ(aligner->embedding->byteCount(), 311427072u);
    EXPECT_EQ(aligner->embedding->vocabSize, 152064);
    EXPECT_EQ(aligner->audioEncoder->hiddenSize, 1024);
    // The scripted decoder declares no input shape, so T is the fallback; the class count is
    // likewise the default, as the folder has no config.json.
    EXPECT_EQ(aligner->textDecoder->fixedT, 768);
    EXPECT_EQ(aligner->classifyNum, 5000);
    // A folder without vocab.json still loads. The tokenizer stays null, and align is what reports
    // it.
    EXPECT_FALSE(aligner->tokenizer);
    ASSERT_EQ(runtime->loads.size(), 2u);
    EXPECT_EQ(runtime->loads[0].units, AudioCommon::MLComputeUnits::cpuOnly);
    EXPECT_EQ(runtime->loads[1].units, AudioCommon::MLComputeUnits::cpuAndGPU);

    // 152064 is the first id past the end of the full-size table. It and -1 read row 0, as does
    // the padded fourth position, so only position 0 shows 5.0.
    const auto rows = valuesOf(aligner->embedding->embed({5, -1, 152064}, 4, 1024));
    // One column, 7, is sampled from each row of 1024; all the values in a written row are equal,
    // so any column would do.
    for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(rows[static_cast<std::size_t>(i * 1024 + 7)], i == 0 ? 5.0f : 0.5f) << i;

    // One byte short of the full size.
    ModelFixtures::padSparse(file, 311427071);
    EXPECT_EQ(errorText([&] {
                  (void)CoreMLForcedAligner::fromDirectory(dir.path(), AudioCommon::MLComputeUnits::all,
                                                           AudioCommon::MLComputeUnits::all, runtime);
              }),
              "Failed to load model 'embed_tokens.fp16.bin': Embedding binary is 311427071 bytes, expected 311427072 "
              "(152064 × 1024 × 2)");
}

TEST(CoreMLForcedAlignerLoading, TokenizerProgressAndThePlatform) {
    ModelFixtures::TemporaryFolder dir;
    auto runtime = alignerFolder(dir.path());
    ModelFixtures::writeFile(dir.path() / "embed_tokens.fp16.bin", "");
    ModelFixtures::padSparse(dir.path() / "embed_tokens.fp16.bin", 311427072);
    std::vector<std::pair<double, std::string>> reports;
    auto aligner = CoreMLForcedAligner::fromPretrained(
        "me/aligner", AudioCommon::MLComputeUnits::all, AudioCommon::MLComputeUnits::all, dir.path(), true,
        [&](double f, const std::string& m) { reports.emplace_back(f, m); }, runtime);
    // Downloading covers the range from 0 to 0.8 and loading the rest. The 0.8 step is reported
    // twice, once as the end of the download and once as the start of loading.
    const std::vector<std::pair<double, std::string>> expected{{0.0, "Downloading CoreML aligner..."},
                                                               {0.8, "Downloading CoreML aligner..."},
                                                               {0.8, "Loading CoreML models..."},
                                                               {1.0, "Ready"}};
    EXPECT_EQ(reports, expected);
    // No tokenizer: alignment says so; one assigned later makes it work.
    EXPECT_EQ(errorText([&] { (void)aligner->align(std::span<const float>(oneSecond), "hi", 16000, "English"); }),
              "Inference failed during CoreML forced aligner: Tokenizer not loaded");

    // A vocab.json that is not a map is the tokenizer's error.
    ModelFixtures::writeFile(dir.path() / "vocab.json", "[1, 2]");
    ModelFixtures::writeFile(dir.path() / "merges.txt", "#version: 0.2\n");
    // Once vocab.json exists, a failure to read it stops the load; it is not treated like a folder
    // without a tokenizer.
    EXPECT_THROW((void)CoreMLForcedAligner::fromDirectory(dir.path(), AudioCommon::MLComputeUnits::all,
                                                          AudioCommon::MLComputeUnits::all, runtime),
                 AudioCommon::TokenizerError);
    // The platform's runtime refuses only once the files are there.
    fs::remove(dir.path() / "vocab.json");
    // No runtime is passed here, so the platform's default one is used. The broken vocab.json is
    // removed first so that its error cannot be the one caught.
    EXPECT_NE(errorText([&] {
                  (void)CoreMLForcedAligner::fromDirectory(dir.path(), AudioCommon::MLComputeUnits::all,
                                                           AudioCommon::MLComputeUnits::all);
              }).find("cannot run on this platform"),
              std::string::npos);
    // With the encoder folder gone, the same call reports the failed lookup instead, which shows
    // that the lookup comes before the runtime is asked to load.
    fs::remove_all(dir.path() / "audio_encoder.mlmodelc");
    EXPECT_NE(errorText([&] {
                  (void)CoreMLForcedAligner::fromDirectory(dir.path(), AudioCommon::MLComputeUnits::all,
                                                           AudioCommon::MLComputeUnits::all);
              }).find("Neither "),
              std::string::npos);
}

class CoreMLForcedAlignerDownload : public DownloadTest::HubTest {};

TEST_F(CoreMLForcedAlignerDownload, FetchesEveryPatternThenChecksTheTable) {
    const std::string id = "quarnel/aligner-coreml";
    // The encoder is offered as a package and the decoder in compiled form, so the download has to
    // ask for both kinds of folder.
    hub.addFile(id, "audio_encoder.mlpackage/model.marker", "encoder");
    hub.addFile(id, "text_decoder.mlmodelc/model.marker", "decoder");
    // 64 bytes is deliberately the wrong size: the whole download path runs, and loading then
    // fails without serving a table of 311427072 bytes.
    hub.addFile(id, "embed_tokens.fp16.bin", std::string(64, '\0'));
    hub.addFile(id, "config.json", R"({"classify_num": 3000})");
    hub.addFile(id, "README.md", "not asked for");
    hub.start();
    auto runtime = std::make_shared<TestSupport::ScriptedMLRuntime>();
    runtime->add("encoder");
    runtime->add("decoder");
    const auto folder = temp.path() / "aligner";
    std::vector<double> fractions;
    const std::string error = errorText([&] {
        (void)CoreMLForcedAligner::fromPretrained(id, AudioCommon::MLComputeUnits::all, AudioCommon::MLComputeUnits::all,
                                                  folder, false, [&](double f, const std::string&) { fractions.push_back(f); },
                                                  runtime);
    });
    // The files stay in the folder even though loading failed, and only those matching the
    // requested patterns were fetched.
    for (const char* file : {"audio_encoder.mlpackage/model.marker", "text_decoder.mlmodelc/model.marker",
                             "embed_tokens.fp16.bin", "config.json"}) {
        EXPECT_TRUE(fs::exists(folder / file)) << file;
    }
    EXPECT_FALSE(fs::exists(folder / "README.md"));
    // The models load (the package form of the encoder), then the table's size stops it.
    EXPECT_EQ(runtime->loads.size(), 1u);
    EXPECT_EQ(error, "Failed to load model 'embed_tokens.fp16.bin': Embedding binary is 64 bytes, expected 311427072 "
                     "(152064 × 1024 × 2)");
    ASSERT_GE(fractions.size(), 3u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    // The failure falls between the start of loading and "Ready", so 1.0 is never reported.
    EXPECT_EQ(fractions.back(), 0.8);
}

TEST(CoreMLForcedAlignerPass, ArgmaxAtPositions) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Two rows of four classes.
    const std::vector<float> logits{1, 3, 3, 0, nan, -1, nan, -2};
    struct Case {
        int classifyNum;
        std::vector<int> expected;
    };
    // classifyNum limits how many classes are looked at. With 1, row 1 offers only a NaN and the
    // answer is 0; with 0 nothing is looked at and both slots give 0; 5000 is cut to the 4 classes
    // the array has.
    for (const Case& c : {Case{4, {1, 1}}, Case{2, {1, 1}}, Case{1, {0, 0}}, Case{0, {0, 0}}, Case{5000, {1, 1}}}) {
        for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32}) {
            // Padding leaves unused elements between rows, so the reader must step by the array's
            // strides; an index worked out from the shape alone would read the wrong values.
            for (const std::int64_t padding : {0, 3}) {
                EXPECT_EQ(CoreMLForcedAligner::argmaxAtPositions(multiArray({1, 2, 4}, logits, type, padding), {0, 1}, c.classifyNum),
                          c.expected)
                    << c.classifyNum;
            }
        }
    }
    // Logits that are not rank 3 give an empty list, not a zero for each slot; align relies on
    // this to return no words.
    EXPECT_EQ(CoreMLForcedAligner::argmaxAtPositions(multiArray({2, 4}, logits), {0, 1}, 4), std::vector<int>{});
    // Types other than the two float types above are not read: each slot gets class 0, even for
    // row 1, whose largest class is 1.
    EXPECT_EQ(CoreMLForcedAligner::argmaxAtPositions(multiArray({1, 2, 4}, logits, MLMultiArrayDataType::int32), {0, 1}, 4),
              (std::vector<int>{0, 0}));
    EXPECT_EQ(CoreMLForcedAligner::argmaxAtPositions(multiArray({1, 2, 4}, logits, MLMultiArrayDataType::float64), {1}, 4),
              (std::vector<int>{0}));
    // A slot past the rows reads nothing.
    EXPECT_EQ(CoreMLForcedAligner::argmaxAtPositions(multiArray({1, 2, 4}, logits), {1, 2, -1}, 4), (std::vector<int>{1, 0, 0}));
}

TEST(CoreMLForcedAlignerPass, SpliceBoundsShapesAndTypes) {
    const std::string prefix = "Inference failed during CoreML forced aligner: ";
    MLMultiArray tokens({1, 6, 2}, MLMultiArrayDataType::float32);
    // The audio is in half precision with a padded stride while the tokens are plain float32, so
    // the copy has to convert each value and follow the strides.
    const auto audio = multiArray({1, 3, 2}, {1, 2, 3, 4, 5, 6}, MLMultiArrayDataType::float16, 1);
    // Rows 2 to 4 of the six are replaced, which is elements 4 to 9 at width 2; the rows before
    // and after must keep their zeros.
    CoreMLForcedAligner::spliceAudioEmbeddings(tokens, audio, 2, 3, 2);
    EXPECT_EQ(valuesOf(tokens), (std::vector<float>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0}));
    MLMultiArray untouched({1, 6, 2}, MLMultiArrayDataType::float32);
    // A count of 0 returns before any check. The start of 99, the width of 7 and the rank 1 int32
    // array would each be refused otherwise. A pass with no audio tokens depends on this.
    CoreMLForcedAligner::spliceAudioEmbeddings(untouched, MLMultiArray({1}, MLMultiArrayDataType::int32), 99, 0, 7);
    EXPECT_EQ(valuesOf(untouched), std::vector<float>(12, 0.0f));

    struct Case {
        std::int64_t start, count;
        MLMultiArray audio;
        std::int64_t hidden;
        std::string error;
    };
    // The first two cases break one bound each: 4 + 3 is past the 6 token rows, and 4 is more than
    // the 3 audio rows. The next two break the width and the rank. The last has good shapes but
    // float64 data, whose raw type value in Core ML is 65600.
    const Case cases[] = {
        {4, 3, audio, 2, prefix + "Audio splice out of bounds: tokenStart=4 audioTokenCount=3 tokenT=6 audioT=3"},
        {0, 4, audio, 2, prefix + "Audio splice out of bounds: tokenStart=0 audioTokenCount=4 tokenT=6 audioT=3"},
        {0, 1, audio, 3, prefix + "Embedding shape mismatch: token=[1, 6, 2] audio=[1, 3, 2] hidden=3"},
        {0, 1, multiArray({3, 2}, {}), 2, prefix + "Embedding shape mismatch: token=[1, 6, 2] audio=[3, 2] hidden=2"},
        {0, 1, multiArray({1, 3, 2}, {}, MLMultiArrayDataType::float64), 2, prefix + "Unsupported audio embeddings dtype 65600"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorText([&] { CoreMLForcedAligner::spliceAudioEmbeddings(tokens, c.audio, c.start, c.count, c.hidden); }),
                  c.error);
    }
}

TEST(CoreMLForcedAlignerPass, PromptLengthAgainstT) {
    // N = 390 and 50 two-letter words (200 slotted ids): 605 positions.
    const std::string text = repeated("ab", 50);
    // Each two-letter word takes 4 ids: a slot, two letters and a slot. The assertion fixes this
    // count because the limits below are worked out from it: 15 fixed positions + 390 audio + 200
    // = 605.
    ASSERT_EQ(TextPreprocessor::prepareForAlignment(text, AlignerTest::ByteTokenizer(), "English").tokenIds.size(), 200u);
    // A prompt that fills T exactly is accepted; only the 606th position would be too many.
    ScriptedAligner fits(390, 390, 605, [](std::int64_t) { return 1; });
    EXPECT_EQ(fits.aligner->align(std::span<const float>(oneSecond), text, 16000, "English").size(), 50u);
    ScriptedAligner tooShort(390, 390, 604, [](std::int64_t) { return 1; });
    EXPECT_EQ(errorText([&] { (void)tooShort.aligner->align(std::span<const float>(oneSecond), text, 16000, "English"); }),
              "Inference failed during CoreML forced aligner: Prompt length 605 exceeds the exported fixed T=604. Trim "
              "text or chunk the audio (the 30 s audio encoder takes care of audio-side chunking, but a single align() "
              "pass still has to fit T tokens).");
    // The length is checked before the decoder is run, so the refused prompt leaves no recorded
    // call.
    EXPECT_TRUE(tooShort.decoderModel->calls.empty());
    // An output_length above the encoder's rows is the splice's error.
    ScriptedAligner over(390, 500, 1024, [](std::int64_t) { return 1; });
    // The prompt itself fits, as 15 + 500 + 4 = 519 is below 1024, so the length check passes and
    // the splice is the first to notice that 500 rows are asked of 390.
    EXPECT_EQ(errorText([&] { (void)over.aligner->align(std::span<const float>(oneSecond), "ab", 16000, "English"); }),
              "Inference failed during CoreML forced aligner: Audio splice out of bounds: tokenStart=9 "
              "audioTokenCount=500 tokenT=1024 audioT=390");
}

TEST(CoreMLForcedAlignerPass, TimesDebugLinesAndEmptyResults) {
    // N = 0: the slotted text starts at 15; two words, slots at 15, 18, 19, 22 read 10, 12, 15, 3,
    // which the repair makes 10, 12, 15, 15.
    const std::map<std::int64_t, int> slotClasses{{15, 10}, {18, 12}, {19, 15}, {22, 3}};
    // Rows that are not slots answer 3, so reading a neighbouring row would change the raw list.
    // The last slot also answers 3, which is out of order after 15 and gives the repair something
    // to do.
    ScriptedAligner s(390, 0, 32, [&](std::int64_t row) {
        const auto found = slotClasses.find(row);
        return found == slotClasses.end() ? 3 : found->second;
    });
    ScopedVariable debug("ALIGN_DEBUG", "1");
    ScopedVariable profile("COREML_ALIGN_PROFILE", "true");
    testing::internal::CaptureStdout();
    const auto words = s.aligner->align(std::span<const float>(oneSecond), "ab cd", 16000, "English");
    const std::string out = testing::internal::GetCapturedStdout();
    // Each word takes two slots in order, its start and its end, and a class becomes seconds by
    // multiplying with the step: class 10 × 0.08 is 0.8 s. The repaired last slot leaves the
    // second word with zero length at 1.2 s.
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].text, "ab");
    EXPECT_FLOAT_EQ(words[0].startTime, 10 * 0.08f);
    EXPECT_FLOAT_EQ(words[0].endTime, 12 * 0.08f);
    EXPECT_FLOAT_EQ(words[1].startTime, 15 * 0.08f);
    EXPECT_FLOAT_EQ(words[1].endTime, 15 * 0.08f);
    // seqLen is 15 + 0 audio tokens + 8 slotted ids = 23. The audio begins at 9 and, as there is
    // none, the 6 positions of the tail lead straight to the slotted text at 15.
    EXPECT_EQ(lineOf(out, "[coreml-align-debug] seqLen"),
              "[coreml-align-debug] seqLen=23 fixedT=32 numAudioTokens=0 audioStart=9 slottedStart=15 timestamps=4 words=2");
    EXPECT_EQ(lineOf(out, "[coreml-align-debug] raw:"), "[coreml-align-debug] raw:       [10, 12, 15, 3]");
    EXPECT_EQ(lineOf(out, "[coreml-align-debug] corrected:"), "[coreml-align-debug] corrected: [10, 12, 15, 15]");
    EXPECT_EQ(out.find("[COREML-ALIGN-PROFILE]"), std::string::npos);  // "true" is not "1"

    // The prompt the decoder saw: the head, no placeholders, the tail, then the slotted ids; token 0 after it.
    const auto& input = *s.decoderModel->calls.at(0).inputs.at("inputs_embeds").multiArrayValue;
    // The rows are 4 wide, so row 23, the first one past the prompt, starts at element 92. It must
    // equal the table's row 0, not zeros.
    const auto rows = valuesOf(input);
    EXPECT_EQ(std::vector<float>(rows.begin() + 23 * 4, rows.begin() + 24 * 4), tableRow(0, 4));

    // Only "1" prints the profile line.
    {
        // Replaces the outer "true" until the end of this block.
        ScopedVariable on("COREML_ALIGN_PROFILE", "1");
        testing::internal::CaptureStdout();
        (void)s.aligner->align(std::span<const float>(oneSecond), "ab cd", 16000, "English");
        const std::string line = testing::internal::GetCapturedStdout();
        // ALIGN_DEBUG is still on, so position 0 also says that the profile line is printed ahead
        // of the debug lines.
        EXPECT_EQ(line.find("[COREML-ALIGN-PROFILE] mel="), 0u) << line;
        EXPECT_NE(line.find("(audio=1.0s, 0 audioTokens, T=32)"), std::string::npos) << line;
    }

    // No words: the encoder ran, the decoder did not.
    ScriptedAligner empty(390, 13, 64, [](std::int64_t) { return 0; });
    // An empty text gives no slots to read, and the pass ends with an empty result instead of an
    // error.
    EXPECT_TRUE(empty.aligner->align(std::span<const float>(oneSecond), "", 16000, "English").empty());
    EXPECT_EQ(empty.encoderModel->calls.size(), 1u);
    EXPECT_TRUE(empty.decoderModel->calls.empty());
    // Logits of rank 2: no classes, no words.
    empty.decoderModel->respond = [](const MLFeatureProvider&, TestSupport::ScriptedState*) {
        return MLFeatureProvider{{"logits", MLFeatureValue(multiArray({64, 4}, std::vector<float>(256, 1.0f)))}};
    };
    // The prompt is 15 + 13 + 8 = 36 positions and fits in 64, so the decoder does run this time;
    // the result is empty because argmaxAtPositions returns no classes for such logits.
    EXPECT_TRUE(empty.aligner->align(std::span<const float>(oneSecond), "ab cd", 16000, "English").empty());
}

TEST(CoreMLForcedAlignerStandIns, SameRawClassesAsTheCPUAligner) {
    const auto& toy = AlignerTest::toyFolder(ForcedAlignerVariant::bf16);
    auto cpu = AlignerTest::loadedToy(ForcedAlignerVariant::bf16);
    FloatTextModel* decoder = cpu->floatDecoder();
    // floatDecoder gives a pointer that may be null, and everything below reads through it, so the
    // test has to stop here if there is none.
    ASSERT_TRUE(decoder);
    const std::int64_t hidden = decoder->config.hiddenSize, vocab = decoder->config.vocabSize;

    // The table is the decoder's embed_tokens written as halves.
    ModelFixtures::TemporaryFolder dir;
    const auto weights = decoder->embedTokens.weight.toFloats();
    std::vector<std::uint16_t> halves(weights.size());
    // The values are converted one by one in the order toFloats gives, so the file keeps the
    // weight's row layout and its size is vocab × hidden × 2, as the embedding demands.
    for (std::size_t i = 0; i < weights.size(); ++i) halves[i] = MLXCommon::floatToHalf(weights[i]);
    ModelFixtures::writeFile(dir.path() / "embed_tokens.fp16.bin",
                             std::string_view(reinterpret_cast<const char*>(halves.data()), halves.size() * 2));

    const auto audio = toy.reference.at("audio").toFloats();
    // Uses the same tokenizer, transcript and language as the align call below, so its slotted ids
    // can size T here and be passed to the CPU aligner at the end.
    const auto slotted = TextPreprocessor::prepareForAlignment(toy.transcript, *cpu->tokenizer, "English");
    const std::int64_t frames = static_cast<std::int64_t>(audio.size()) / 160;
    // One mel frame per 160 samples gives the encoder's output length. T is then the whole prompt,
    // with its 15 fixed positions, plus 5 spare rows so that padding after the prompt is exercised
    // too.
    const std::int64_t fixedT = 15 + cpu->audioEncoder.outputLength(frames) + static_cast<std::int64_t>(slotted.tokenIds.size()) + 5;

    auto encoder = std::make_shared<TestSupport::StandInEncoder>(cpu->audioEncoder);
    auto textDecoder = std::make_shared<TestSupport::StandInAlignerDecoder>(*cpu->textDecoder, cpu->classifyHead, fixedT, hidden);
    CoreMLForcedAligner aligner(std::make_unique<CoreMLForcedAlignerEncoder>(encoder, hidden),
                                std::make_unique<CoreMLForcedAlignerEmbedding>(dir.path() / "embed_tokens.fp16.bin", vocab, hidden),
                                std::make_unique<CoreMLForcedAlignerDecoder>(textDecoder, fixedT), AlignerTest::toyClasses,
                                0.08f);
    // Sharing the tokenizer gives both aligners the same ids and the same slot positions.
    aligner.tokenizer = cpu->tokenizer;
    // align returns only repaired times, so the raw classes have to be taken from the debug
    // output.
    ScopedVariable debug("ALIGN_DEBUG", "1");
    testing::internal::CaptureStdout();
    const auto words = aligner.align(std::span<const float>(audio), toy.transcript, 16000, "English");
    const std::string out = testing::internal::GetCapturedStdout();
    const auto raw = parseList(lineOf(out, "[coreml-align-debug] raw:"));
    const auto reference = toy.reference.at("raw").toFloats();
    // The sizes must agree before the loop indexes both lists; the captured output is printed on
    // failure because an empty list usually means the debug line was not found.
    ASSERT_EQ(raw.size(), reference.size()) << out;
    for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(raw[i], static_cast<int>(reference[i])) << i;
    // Checks the CPU aligner on the same input as well, so that the stored reference, the CPU pass
    // and the compiled pass must all agree.
    EXPECT_EQ(cpu->rawClasses(audio, slotted), raw);
    EXPECT_EQ(words.size(), slotted.words.size());
}
