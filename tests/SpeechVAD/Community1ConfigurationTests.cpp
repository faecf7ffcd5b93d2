// Community-1 manifest, configuration, speaker bounds and PLDA weights: every refusal
// with its text (PLDA files written byte by byte), and the transform against numpy.
#include <gtest/gtest.h>

#include <cmath>

#include "SpeechVAD/Community1Configuration.h"
#include "SpeechVAD/Community1Fixtures.h"
#include "SpeechVAD/Community1PLDA.h"
#include "SpeechVAD/DiarizationTestSupport.h"
#include "support/ModelFixtures.h"

using namespace SpeechVAD;
namespace fs = std::filesystem;
namespace C1 = Community1Fixtures;
namespace DT = DiarizationTestSupport;

namespace {

// Feeds the manifest and PLDA loaders small files with one thing wrong in them and compares the
// error text, then checks the defaults, the speaker bounds and the PLDA transform. Helpers turn a
// load into a string, either the error's text or "loaded", so that good and bad cases fit in one
// table. PLDA files are put together from a JSON header and packed data, where a case can swap or
// leave out single header entries. The transform is compared with numpy results and with a
// calculation by hand.
std::string loadError(const fs::path& folder) {
    try {
        Community1BundleManifest::load(folder);
    } catch (const Community1Error& e) {
        EXPECT_EQ(e.kind(), Community1Error::Kind::invalidBundle);
        return e.errorDescription();
    }
    return "loaded";
}

// Returns the bare reason, without the "Invalid Community-1 bundle: " that loadError's text starts
// with. Only Community1Error is caught, so an error of another type fails the test instead of
// being taken for a result.
std::string pldaError(const std::string& bytes) {
    ModelFixtures::TemporaryFolder dir;
    ModelFixtures::writeFile(dir.path() / "plda.safetensors", bytes);
    try {
        Community1PLDA::load(dir.path() / "plda.safetensors");
    } catch (const Community1Error& e) {
        EXPECT_EQ(e.kind(), Community1Error::Kind::invalidBundle);
        return e.reason();
    }
    return "loaded";
}

// One header entry. The offsets are bytes counted from the start of the data block, not of the
// file.
std::string f32(const std::string& shape, std::size_t begin, std::size_t end) {
    return R"({"dtype": "F32", "shape": )" + shape + R"(, "data_offsets": [)" + std::to_string(begin) + ", " +
           std::to_string(end) + "]}";
}

// A header naming the six tensors in order, each of its expected shape, data packed.
std::string sixTensors(const std::map<std::string, std::string>& replace, std::size_t& dataBytes) {
    // The numbers beside the shapes count floats. At 4 bytes each, packed in this order,
    // xvector.lda starts at byte 1536, plda.phi covers 198656 to 199168, and the data ends there.
    // The cases with offsets written out depend on this layout, so a change of order or size must
    // be carried over to them.
    const std::vector<std::pair<std::string, std::pair<std::string, std::size_t>>> tensors{
        {"xvector.mean1", {"[256]", 256}}, {"xvector.mean2", {"[128]", 128}}, {"xvector.lda", {"[256, 128]", 32768}},
        {"plda.mean", {"[128]", 128}},     {"plda.transform", {"[128, 128]", 16384}}, {"plda.phi", {"[128]", 128}}};
    std::string header = "{";
    std::size_t offset = 0;
    for (const auto& [name, spec] : tensors) {
        const auto found = replace.find(name);
        const std::string entry = found != replace.end() ? found->second : f32(spec.first, offset, offset + 4 * spec.second);
        // The offset moves on even for an entry that is replaced or left out, so the other tensors
        // keep their ranges and the data block keeps its size. A case then breaks only the tensor
        // it names.
        offset += 4 * spec.second;
        // An empty replacement leaves the tensor out of the header.
        if (entry.empty()) continue;
        // The comma depends on what has been written so far, not on the position in the list, so
        // the JSON stays valid if the first tensor is left out.
        header += (header.size() > 1 ? ", \"" : "\"") + name + "\": " + entry;
    }
    dataBytes = offset;
    return header + "}";
}

std::string pldaFile(const std::map<std::string, std::string>& replace) {
    std::size_t data = 0;
    const std::string header = sixTensors(replace, data);
    // The values are all zero, which is enough here because these cases are about the header.
    return C1::safetensorsBytes(header, std::string(data, '\0'));
}

} // namespace

TEST(Community1Manifest, LoadsAndRefuses) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> replace;
        std::string expected;  // description, or "loaded"; a leading "~" only requires that prefix
    };
    // The first refusal shows the order of the checks: with both the model type and the rate
    // wrong, the model type is reported. It is compared with upper and lower case distinguished. A
    // path is refused if it is absolute, empty or climbs out at any point, so
    // "a/../../plda.safetensors" fails although it begins inside the bundle.
    const Case cases[] = {
        {"standard plus an extra key", {{"notes", "\"x\""}}, "loaded"},
        {"other model type, rate also wrong", {{"model_type", "\"pyannote-community-1\""}, {"sample_rate", "8000"}},
         "Invalid Community-1 bundle: config.json has model_type 'pyannote-community-1'"},
        {"model type of another case", {{"model_type", "\"Pyannote-Community-1-CoreML\""}},
         "Invalid Community-1 bundle: config.json has model_type 'Pyannote-Community-1-CoreML'"},
        {"8 kHz", {{"sample_rate", "8000"}}, "Invalid Community-1 bundle: expected 16000 Hz, got 8000 Hz"},
        {"44.1 kHz", {{"sample_rate", "44100"}}, "Invalid Community-1 bundle: expected 16000 Hz, got 44100 Hz"},
        {"256-dimensional PLDA", {{"plda", R"({"dimension": 256, "weights": "plda.safetensors"})"}},
         "Invalid Community-1 bundle: expected 128-dimensional PLDA"},
        {"no plda object", {{"plda", ""}}, "~Invalid Community-1 bundle: could not decode "},
        {"rate as a string", {{"sample_rate", "\"16000\""}}, "~Invalid Community-1 bundle: could not decode "},
        {"model folder climbs out", {{"segmentation", R"({"model": "../x", "input_name": "a", "output_name": "b"})"}},
         "Invalid Community-1 bundle: segmentation.model '../x' is not a relative path inside the bundle"},
        {"absolute model folder",
         {{"embedding", R"({"model": "/etc", "waveform_input_name": "a", "weights_input_name": "b", "output_name": "c"})"}},
         "Invalid Community-1 bundle: embedding.model '/etc' is not a relative path inside the bundle"},
        {"PLDA file climbs out", {{"plda", R"({"dimension": 128, "weights": "a/../../plda.safetensors"})"}},
         "Invalid Community-1 bundle: plda.weights 'a/../../plda.safetensors' is not a relative path inside the bundle"},
        {"empty PLDA file name", {{"plda", R"({"dimension": 128, "weights": ""})"}},
         "Invalid Community-1 bundle: plda.weights '' is not a relative path inside the bundle"},
        {"nested relative names are fine",
         {{"plda", R"({"dimension": 128, "weights": "weights/plda.safetensors"})"}}, "loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixtures::TemporaryFolder dir;
        ModelFixtures::writeFile(dir.path() / "config.json", C1::manifest(c.replace));
        const std::string got = loadError(dir.path());
        if (c.expected.starts_with("~")) {
            // The path is known only at run time, so it is inserted here. What follows the colon
            // comes from the decoder and is left open.
            EXPECT_TRUE(got.starts_with(c.expected.substr(1) + (dir.path() / "config.json").string() + ": ")) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
    ModelFixtures::TemporaryFolder empty;
    // A missing config.json is reported in the same way as one that cannot be decoded.
    EXPECT_TRUE(loadError(empty.path()).starts_with("Invalid Community-1 bundle: could not decode " +
                                                    (empty.path() / "config.json").string() + ": "));
}

TEST(Community1Manifest, DecodesTheNames) {
    // Works on the text alone, without a folder, so only the mapping of JSON keys to fields is
    // tested.
    const auto m = Community1BundleManifest::decode(C1::manifest());
    EXPECT_EQ(m.segmentation.model, "segmentation.mlmodelc");
    EXPECT_EQ(m.segmentation.outputName, "scores");
    EXPECT_EQ(m.embedding.weightsInputName, "weights");
    EXPECT_EQ(m.plda.weights, "plda.safetensors");
}

TEST(Community1Config, DefaultsAndErrors) {
    const auto c = Community1Config::defaultConfig();
    // All values go into one list of floats, and the iteration count needs the cast because braces
    // do not allow an int to narrow to float. The clustering tests rely on two of these numbers: 7
    // for the smoothed start and 0.2 for the limit of 118 frames.
    EXPECT_EQ((std::vector<float>{c.clusteringThreshold, c.fa, c.fb, c.initialSmoothing, static_cast<float>(c.maxIterations),
                                  c.convergenceEpsilon, c.minimumActiveRatio, c.speakerPriorCutoff}),
              (std::vector<float>{0.6f, 0.07f, 0.8f, 7.0f, 20.0f, 0.0001f, 0.2f, 1e-7f}));
    EXPECT_EQ(Community1Error::inference("segmentation", "x").errorDescription(),
              "Community-1 segmentation inference failed: x");
    EXPECT_EQ(Community1Error::invalidSpeakerBounds("y").errorDescription(), "Invalid Community-1 speaker bounds: y");
}

TEST(Community1SpeakerBounds, Validity) {
    struct Case {
        Community1SpeakerBounds bounds;
        const char* expected;
    };
    // The order is exact, minimum, maximum, and a null expectation means valid. With exact and
    // minimum both 0, exact is reported first. A maximum below the minimum is refused even if an
    // exact count is given, while equal values are accepted.
    const Case cases[] = {
        {Community1SpeakerBounds::inferred(), nullptr},
        {{0, 0, std::nullopt}, "exact must be at least one"},
        {{std::nullopt, 0, std::nullopt}, "minimum must be at least one"},
        {{std::nullopt, 3, 2}, "maximum must not be below minimum"},
        {{2, 3, 1}, "maximum must not be below minimum"},
        {{std::nullopt, 2, 2}, nullptr},
    };
    for (const auto& c : cases) {
        if (!c.expected) {
            EXPECT_NO_THROW(c.bounds.validate());
            continue;
        }
        try {
            c.bounds.validate();
            // Reached only if validate() returns without throwing.
            ADD_FAILURE() << "no error for " << c.expected;
        } catch (const Community1Error& e) {
            EXPECT_EQ(e.kind(), Community1Error::Kind::invalidSpeakerBounds);
            EXPECT_EQ(e.reason(), c.expected);
        }
    }
}

TEST(Community1PLDA, RefusesBrokenFiles) {
    // A safetensors file begins with the header length as 8 little-endian bytes, so eight zero
    // bytes announce an empty header. That passes the length check but is not valid JSON.
    const std::string eight(8, '\0');
    std::string one = eight;
    // The lowest byte comes first, so this announces one header byte in a file that ends right
    // after the length.
    one[0] = 1;
    std::string topBit = eight + "{}";
    // The last of the eight bytes is the highest, so 0x80 sets the top bit and the length is 2^63.
    // Read as a signed number it would be negative and could slip past a simple size comparison.
    topBit[7] = static_cast<char>(0x80);
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // Most cases keep everything right but one thing. The transposed lda has the same 32768 floats
    // and the same byte range, so only its shape can give it away. The range from -4 to 508, the
    // one shifted a byte past the end and the huge one are all exactly 512 bytes long, so checking
    // the length alone would let them through. The range from 0 to 508 lies inside the file but is
    // one float short.
    const Case cases[] = {
        {"seven bytes", std::string(7, '\0'), "PLDA safetensors header is truncated"},
        {"header length 0", eight, "~could not decode PLDA safetensors header: "},
        {"header length 1 in an 8-byte file", one, "PLDA safetensors header length is invalid"},
        {"header length 2^63", topBit, "PLDA safetensors header length is invalid"},
        {"array header", C1::safetensorsBytes("[]", ""), "PLDA safetensors header is not an object"},
        {"no phi", pldaFile({{"plda.phi", ""}}), "PLDA weights are missing 'plda.phi'"},
        {"lda transposed", pldaFile({{"xvector.lda", f32("[128, 256]", 1536, 1536 + 131072)}}),
         "PLDA tensor 'xvector.lda' has shape [128, 256], expected [256, 128]"},
        {"F16", pldaFile({{"plda.mean", R"({"dtype": "F16", "shape": [128], "data_offsets": [0, 256]})"}}),
         "PLDA tensor 'plda.mean' metadata is invalid"},
        {"three offsets", pldaFile({{"plda.mean", R"({"dtype": "F32", "shape": [128], "data_offsets": [0, 4, 8]})"}}),
         "PLDA tensor 'plda.mean' metadata is invalid"},
        {"not an object", pldaFile({{"xvector.mean1", "3"}}), "PLDA tensor 'xvector.mean1' metadata is invalid"},
        {"end one byte beyond the file", pldaFile({{"plda.phi", f32("[128]", 198657, 199169)}}),
         "PLDA tensor 'plda.phi' data range is invalid"},
        {"wrong length", pldaFile({{"plda.phi", f32("[128]", 0, 508)}}), "PLDA tensor 'plda.phi' data range is invalid"},
        {"negative begin", pldaFile({{"plda.phi", R"({"dtype": "F32", "shape": [128], "data_offsets": [-4, 508]})"}}),
         "PLDA tensor 'plda.phi' data range is invalid"},
        {"huge offsets", pldaFile({{"plda.phi", R"({"dtype": "F32", "shape": [128], "data_offsets": [18446744073709551103, 18446744073709551615]})"}}),
         "PLDA tensor 'plda.phi' data range is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = pldaError(c.bytes);
        if (c.expected.starts_with("~")) {
            // Only our own part of the message is fixed; the rest is the JSON parser's wording.
            EXPECT_TRUE(got.starts_with(c.expected.substr(1))) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
    ModelFixtures::TemporaryFolder dir;
    try {
        Community1PLDA::load(dir.path() / "absent.safetensors");
        ADD_FAILURE();
    } catch (const Community1Error& e) {
        // The reason names the file without its folder, unlike the manifest errors, which give the
        // full path.
        EXPECT_TRUE(e.reason().starts_with("could not load absent.safetensors: ")) << e.reason();
    }
}

TEST(Community1PLDA, ReadsUnalignedDataAndIgnoresExtras) {
    // Data shifted by one byte (offsets not multiples of 4) behind an extra tensor.
    Community1PLDA p = C1::simplePLDA();
    // Single values changed in the middle of two tensors, so that reading from a shifted place
    // would show.
    p.phi[5] = 3.5f;
    p.xvectorLDA[7] = -0.25f;
    // One filler byte that no tensor owns. The offsets below start at 1 to skip it.
    std::string data(1, '\x7f');
    // The closing brace is added only when the file is written, after the six entries have been
    // appended. Neither "__metadata__", which has no shape or offsets, nor the empty extra tensor
    // may disturb the load.
    std::string header = R"({"__metadata__": {"x": "y"}, "extra": {"dtype": "F32", "shape": [0], "data_offsets": [0, 0]})";
    std::size_t offset = 1;
    // The order differs from the one in sixTensors, with phi first, so the tensors have to be
    // found by name and offset rather than by position.
    for (const auto& [name, values, shape] : std::vector<std::tuple<std::string, const std::vector<float>*, std::string>>{
             {"plda.phi", &p.phi, "[128]"}, {"xvector.mean1", &p.xvectorMean1, "[256]"},
             {"xvector.mean2", &p.xvectorMean2, "[128]"}, {"xvector.lda", &p.xvectorLDA, "[256, 128]"},
             {"plda.mean", &p.pldaMean, "[128]"}, {"plda.transform", &p.pldaTransform, "[128, 128]"}}) {
        header += ", \"" + name + "\": " + f32(shape, offset, offset + 4 * values->size());
        data.append(reinterpret_cast<const char*>(values->data()), 4 * values->size());
        // Kept equal to the size of data, filler byte included, so each entry points at the bytes
        // appended for it.
        offset += 4 * values->size();
    }
    ModelFixtures::TemporaryFolder dir;
    ModelFixtures::writeFile(dir.path() / "p.safetensors", C1::safetensorsBytes(header + "}", data));
    const auto loaded = Community1PLDA::load(dir.path() / "p.safetensors");
    // The floats are read back from the very bytes that were written, so they must match exactly.
    EXPECT_EQ(loaded.phi, p.phi);
    EXPECT_EQ(loaded.xvectorLDA, p.xvectorLDA);
    EXPECT_EQ(loaded.pldaTransform, p.pldaTransform);
}

TEST(Community1PLDA, TransformMatchesNumpy) {
    Community1PLDA p;
    // The reference file puts "plda." before every tensor name, which is why some names have it
    // twice.
    p.xvectorMean1 = DT::tensor("plda.xvector.mean1").toFloats();
    p.xvectorMean2 = DT::tensor("plda.xvector.mean2").toFloats();
    p.xvectorLDA = DT::tensor("plda.xvector.lda").toFloats();
    p.pldaMean = DT::tensor("plda.plda.mean").toFloats();
    p.pldaTransform = DT::tensor("plda.plda.transform").toFloats();
    p.phi = DT::tensor("plda.plda.phi").toFloats();
    const auto embeddings = DT::rows(DT::tensor("plda.embeddings"));
    const auto expected = DT::rows(DT::tensor("plda.features"));
    const auto features = p.transform(embeddings);
    ASSERT_EQ(features.size(), expected.size());
    for (std::size_t t = 0; t < features.size(); ++t) {
        ASSERT_EQ(features[t].size(), 128u);
        // The tolerance grows with the expected value: about 1e-5 absolute for small features and
        // relative for large ones.
        for (std::size_t i = 0; i < 128; ++i) EXPECT_NEAR(features[t][i], expected[t][i], 1e-5 * (1 + std::abs(expected[t][i])));
    }
    EXPECT_TRUE(p.transform({}).empty());

    // Scale after the first mean does not matter; the mean itself leaves only -mean2.
    std::vector<float> scaled(256);
    // Only the part that remains after subtracting the first mean is tripled. It is then scaled to
    // a fixed length, so the factor drops out. The scaling here is done in float, which explains
    // the wider tolerance of 1e-4.
    for (std::size_t k = 0; k < 256; ++k) scaled[k] = p.xvectorMean1[k] + 3.0f * (embeddings[0][k] - p.xvectorMean1[k]);
    // The third input is the first mean itself, so its centred vector is zero. It has to stay zero
    // through the length scaling, where dividing by its norm would give NaN.
    const auto pair = p.transform({embeddings[0], scaled, p.xvectorMean1});
    for (std::size_t i = 0; i < 128; ++i) EXPECT_NEAR(pair[0][i], pair[1][i], 1e-4);
    std::vector<double> w(128);
    double norm = 0;
    for (std::size_t i = 0; i < 128; ++i) norm += static_cast<double>(p.xvectorMean2[i]) * p.xvectorMean2[i];
    // The remaining steps done by hand: -mean2 is scaled to length sqrt(128), then the PLDA mean
    // is subtracted.
    for (std::size_t i = 0; i < 128; ++i) w[i] = -p.xvectorMean2[i] / std::sqrt(norm) * std::sqrt(128.0) - p.pldaMean[i];
    for (std::size_t i = 0; i < 128; i += 17) {
        double y = 0;
        // Row i of the transform starts at i * 128, and each feature is the product of one row
        // with w. The step of 17 checks eight rows, from 0 to 119.
        for (std::size_t j = 0; j < 128; ++j) y += w[j] * p.pldaTransform[i * 128 + j];
        EXPECT_NEAR(pair[2][i], y, 1e-9);
    }
}
