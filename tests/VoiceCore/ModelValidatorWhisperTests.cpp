/*
 * Exercises Whisper model validation and the path, enum and byte helpers around it, using real
 * files and symlinks on disk. The tests write a small artificial GGML file, call the validator and
 * compare either the returned result or the exact error, payload included. Size, name, location
 * and header rules are probed one at a time on a file that is otherwise acceptable, so a refusal
 * points to a single rule. The later tests call the path helpers directly, where link resolution
 * and containment decide whether a name may be used.
 */
#include "VoiceCore/ModelValidator.h"

#include <gtest/gtest.h>

#include "support/ModelFixtures.h"
#include "VoiceCore/ThrownError.h"

namespace fs = std::filesystem;
using namespace VoiceCore;
using ModelFixtures::kMinimumModelBytes;
using Error = ModelValidationError;

namespace {

// The last value is the upper size limit, 16 * 2^30 = 17179869184 bytes. The ull suffix matters
// because 16 << 30 would overflow a 32-bit int.
const ModelValidationLimits kAppLimits{kMinimumModelBytes, kMinimumModelBytes, 16ull << 30};

// Turns a throwing call into a value that EXPECT_EQ can compare. The fallback text "<nothing
// thrown>" matches no expected error in these tests, so a call that wrongly succeeds shows up as a
// mismatch.
template <typename F>
Error errorOf(F&& f) {
    return thrownError(std::forward<F>(f), Error::invalidLocation("<nothing thrown>"));
}

class WhisperCheck : public ::testing::Test {
protected:
    // Must be declared before model: members are initialised in declaration order, and model's
    // initialiser calls dir.path().
    ModelFixtures::TemporaryFolder dir;
    fs::path model = dir.path() / "ggml-large-v3-turbo-q5_0.bin";
};

TEST(ModelValidationError, DescriptionsAndEquality) {
    struct Case {
        Error error;
        std::string description;
    };
    // The size errors take name, limit, actual size, but the text prints the actual size first:
    // ("ggml.bin", 67108864, 1024) reads "1024 bytes; at least 67108864 required". The UINT64_MAX
    // row pins unsigned printing, since a signed conversion would show -1.
    const Case cases[] = {
        {Error::invalidLocation("Choose a local GGML file."), "Invalid model location: Choose a local GGML file."},
        {Error::missingAsset("vocab.json"), "Missing model asset: vocab.json"},
        {Error::invalidAsset("x"), "Invalid model asset: x"},
        {Error::unsafePath("../a"), "Model asset escapes the selected directory: ../a"},
        {Error::incompleteDownload("a.part"), "Incomplete model download: a.part"},
        {Error::tooSmall("ggml.bin", 67108864, 1024), "ggml.bin is too small (1024 bytes; at least 67108864 required)."},
        {Error::tooLarge("Qwen weights", 17179869184ull, UINT64_MAX),
         "Qwen weights is too large (18446744073709551615 bytes; maximum 17179869184)."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_EQ(std::string(c.error.what()), c.description);
    }
    // Equality covers both the kind of error and its payload. A changed actual size (2 against 3)
    // or a changed kind with the same numbers must compare unequal, otherwise the checks in the
    // other tests would prove little.
    EXPECT_EQ(Error::tooSmall("a", 1, 2), Error::tooSmall("a", 1, 2));
    EXPECT_FALSE(Error::tooSmall("a", 1, 2) == Error::tooSmall("a", 1, 3));
    EXPECT_FALSE(Error::tooSmall("a", 1, 2) == Error::tooLarge("a", 1, 2));
    EXPECT_FALSE(Error::invalidAsset("a") == Error::missingAsset("a"));
}

TEST(ModelFormat, RawValuesAndJSON) {
    for (auto format : allCases<ModelFormat>()) {
        EXPECT_EQ(fromRawValue<ModelFormat>(rawValue(format)), format);
        EXPECT_EQ(json::decodeEnum<ModelFormat>(json::enumValue(format), "format"), format);
    }
    EXPECT_EQ(json::dump(json::enumValue(ModelFormat::whisperGGML)), "\"whisperGGML\"");
    // Raw values are case-sensitive, so a capital W finds no format.
    EXPECT_FALSE(fromRawValue<ModelFormat>("WhisperGGML"));
    // An unknown string and a value of the wrong JSON type both end in JsonDecodingError, so
    // callers need one handler.
    EXPECT_THROW(json::decodeEnum<ModelFormat>(JsonValue("qwen"), "format"), JsonDecodingError);
    EXPECT_THROW(json::decodeEnum<ModelFormat>(JsonValue(1), "format"), JsonDecodingError);
}

TEST_F(WhisperCheck, SizeLimitsAreInclusive) {
    ModelFixtures::writeGGMLFile(model, {}, kMinimumModelBytes);
    auto result = ModelValidator::validateWhisper(model, kAppLimits);
    // A Whisper model is a single file, so the same path appears as the root and as the sole
    // weight file, and the byte total is that file's size.
    EXPECT_EQ(result, (ModelValidationResult{model, ModelFormat::whisperGGML, {model}, kMinimumModelBytes}));

    // Takes one byte off the end, leaving the header intact, so size is the one thing that can be
    // refused.
    ModelFixtures::padSparse(model, kMinimumModelBytes - 1);
    EXPECT_EQ(errorOf([&] { ModelValidator::validateWhisper(model, kAppLimits); }),
              Error::tooSmall(model.filename(), kMinimumModelBytes, kMinimumModelBytes - 1));

    // A small maximum lets the upper bound be tested without a 16 GiB file: 100 bytes pass and 101
    // fail.
    const ModelValidationLimits small{0, 48, 100};
    ModelFixtures::padSparse(model, 100);
    EXPECT_NO_THROW(ModelValidator::validateWhisper(model, small));
    ModelFixtures::padSparse(model, 101);
    EXPECT_EQ(errorOf([&] { ModelValidator::validateWhisper(model, small); }),
              Error::tooLarge(model.filename(), 100, 101));
}

TEST_F(WhisperCheck, UnfinishedDownloadNamesKeepTheirCapitals) {
    // Suffixes match regardless of case, while the error keeps the file name as it was written.
    // The contents are a valid model, so the refusal comes from the name alone.
    for (std::string suffix : {".part", ".PART", ".Partial", ".incomplete", ".download", ".crdownload", ".tmp", ".TMP"}) {
        fs::path partial = dir.path() / ("ggml-large-v3-turbo-q5_0.bin" + suffix);
        ModelFixtures::writeGGMLFile(partial, {}, kMinimumModelBytes);
        EXPECT_EQ(errorOf([&] { ModelValidator::validateWhisper(partial, kAppLimits); }),
                  Error::incompleteDownload(partial.filename()))
            << suffix;
    }
    // Only endings count.
    fs::path inner = dir.path() / "ggml.part.bin";
    ModelFixtures::writeGGMLFile(inner, {}, kMinimumModelBytes);
    EXPECT_NO_THROW(ModelValidator::validateWhisper(inner, kAppLimits));
}

TEST_F(WhisperCheck, LinksAndLocations) {
    ModelFixtures::writeGGMLFile(model, {}, kMinimumModelBytes);
    fs::path sameFolderLink = dir.path() / "current.bin";
    // The link target is a bare file name, which the system resolves against the folder holding
    // the link.
    fs::create_symlink(model.filename(), sameFolderLink);
    auto viaLink = ModelValidator::validateWhisper(sameFolderLink, kAppLimits);
    // The result names the link's target, so later code opens the real file.
    EXPECT_EQ(viaLink.rootURL, model);
    EXPECT_EQ(viaLink.weightFiles, std::vector<fs::path>{model});

    fs::create_directory(dir.path() / "other");
    fs::path outsideLink = dir.path() / "other" / "escape.bin";
    // The target is a valid model but lies one level above the link's folder, which is enough to
    // refuse it. The error names the link, not the target.
    fs::create_symlink(model, outsideLink);
    EXPECT_EQ(errorOf([&] { ModelValidator::validateWhisper(outsideLink, kAppLimits); }),
              Error::unsafePath("escape.bin"));

    EXPECT_EQ(errorOf([&] { ModelValidator::validateWhisper(dir.path() / "other", kAppLimits); }),
              Error::missingAsset("other"));
    // With a trailing slash, filename() of the path is empty, yet the error must still say
    // "other".
    EXPECT_EQ(errorOf([&] { ModelValidator::validateWhisper(dir.path() / "other/", kAppLimits); }),
              Error::missingAsset("other"));
    EXPECT_EQ(errorOf([&] { ModelValidator::validateWhisper(dir.path() / "absent.bin", kAppLimits); }),
              Error::missingAsset("absent.bin"));
    // An existing path that is neither a file nor a directory gets invalidAsset, unlike the
    // directory and the absent file above, which count as missing.
    EXPECT_EQ(errorOf([&] { ModelValidator::validateWhisper("/dev/null", kAppLimits); }),
              Error::invalidAsset("null is not a regular file."));

    auto remote = errorOf([&] { ModelValidator::validateWhisper("https://example.com/ggml.bin", kAppLimits); });
    EXPECT_EQ(remote, Error::invalidLocation("Choose a local GGML file."));
    EXPECT_EQ(remote.errorDescription(), "Invalid model location: Choose a local GGML file.");
    EXPECT_EQ(errorOf([&] { ModelValidator::validateWhisper("", kAppLimits); }),
              Error::invalidLocation("Choose a local GGML file."));

    // A file URL is accepted and comes back as a plain path.
    EXPECT_EQ(ModelValidator::validateWhisper("file://" + model.string(), kAppLimits).rootURL, model);
}

TEST_F(WhisperCheck, HeaderMagicAndLength) {
    // Zero minimums let tiny files get past the size check and reach the header check.
    const ModelValidationLimits small{0, 0, 1000};
    // The header is a 4-byte magic plus eleven 32-bit integers, 48 bytes in all, so 47 bytes cut
    // into the last integer.
    ModelFixtures::writeFile(model, ModelFixtures::ggmlHeaderBytes({}).substr(0, 47));
    EXPECT_EQ(errorOf([&] { ModelValidator::validateWhisper(model, small); }),
              Error::invalidAsset("Whisper weights do not have the GGML header."));
    std::string header = ModelFixtures::ggmlHeaderBytes({});
    header[0] = 'x';
    ModelFixtures::writeFile(model, header);
    EXPECT_EQ(errorOf([&] { ModelValidator::validateWhisper(model, small); }),
              Error::invalidAsset("Whisper weights do not have the GGML header."));
}

TEST_F(WhisperCheck, HyperParameterRanges) {
    using H = ModelFixtures::GGMLHeader;
    struct Case {
        const char* what;
        void (*change)(H&);
        bool valid;
    };
    // Rows start from the default header, which the first row proves valid, so a failure belongs
    // to the changed field. State sizes must divide evenly by their heads: 1280 / 3 leaves 2 over,
    // while 16384 / 256 = 64 passes with both values large. Weight type is checked by range, not
    // against known types, as 99999 passes.
    const Case cases[] = {
        {"defaults", [](H&) {}, true},
        {"vocabulary 999", [](H& h) { h.vocabularySize = 999; }, false},
        {"vocabulary 1000", [](H& h) { h.vocabularySize = 1000; }, true},
        {"vocabulary 200000", [](H& h) { h.vocabularySize = 200000; }, true},
        {"vocabulary 200001", [](H& h) { h.vocabularySize = 200001; }, false},
        {"audio context 0", [](H& h) { h.audioContext = 0; }, false},
        {"audio context 100001", [](H& h) { h.audioContext = 100001; }, false},
        {"audio state 16385", [](H& h) { h.audioState = 16385; }, false},
        {"audio state 1280 / 3 heads", [](H& h) { h.audioHeads = 3; }, false},
        {"audio heads 0", [](H& h) { h.audioHeads = 0; }, false},
        {"audio heads 257", [](H& h) { h.audioHeads = 257; }, false},
        {"audio layers 257", [](H& h) { h.audioLayers = 257; }, false},
        {"text context 0", [](H& h) { h.textContext = 0; }, false},
        {"text state 0", [](H& h) { h.textState = 0; }, false},
        {"text state 1280 / 3 heads", [](H& h) { h.textHeads = 3; }, false},
        {"text state 16384 / 256 heads", [](H& h) { h.textState = 16384; h.textHeads = 256; }, true},
        {"text layers 0", [](H& h) { h.textLayers = 0; }, false},
        {"mel bins 513", [](H& h) { h.melBins = 513; }, false},
        {"mel bins 1", [](H& h) { h.melBins = 1; }, true},
        {"weight type 0", [](H& h) { h.weightType = 0; }, true},
        {"weight type 99999", [](H& h) { h.weightType = 99999; }, true},
        {"weight type 100000", [](H& h) { h.weightType = 100000; }, false},
        {"weight type 2^32-1", [](H& h) { h.weightType = UINT32_MAX; }, false},
    };
    for (const auto& c : cases) {
        // A fresh header per row keeps one row's change from leaking into the next.
        H header;
        c.change(header);
        ModelFixtures::writeGGMLFile(model, header, kMinimumModelBytes);
        if (c.valid) {
            EXPECT_NO_THROW(ModelValidator::validateWhisper(model, kAppLimits)) << c.what;
        } else {
            EXPECT_EQ(errorOf([&] { ModelValidator::validateWhisper(model, kAppLimits); }),
                      Error::invalidAsset("The GGML model dimensions are invalid."))
                << c.what;
        }
    }
}

TEST(ModelValidatorAsset, RefusesNamesThatCouldLeaveTheRoot) {
    ModelFixtures::TemporaryFolder dir;
    ModelFixtures::writeFile(dir.path() / "sub" / "file.bin", "x");
    // Names are judged by their form: "sub/../sub/file.bin" is refused although it leads back
    // inside. The last name needs its explicit length, 12 characters plus the NUL and x = 14;
    // without it the string would stop at the NUL and name the existing file.
    for (std::string name : std::vector<std::string>{"", "/etc/passwd", "a\\b", "sub//file.bin", "../file.bin", "sub/../sub/file.bin", "sub/",
                             std::string("sub/file.bin\0x", 14)}) {
        EXPECT_EQ(errorOf([&] { ModelValidator::asset(name, dir.path()); }), Error::unsafePath(name)) << name;
    }
    // A "." component is harmless and is dropped from the returned path.
    EXPECT_EQ(ModelValidator::asset("./sub/file.bin", dir.path()), dir.path() / "sub" / "file.bin");
    EXPECT_EQ(ModelValidator::asset("sub/./file.bin", dir.path()), dir.path() / "sub" / "file.bin");

    // A link inside that leads outside, also through a linked folder.
    ModelFixtures::TemporaryFolder outside;
    ModelFixtures::writeFile(outside.path() / "secret.bin", "x");
    fs::create_symlink(outside.path() / "secret.bin", dir.path() / "link.bin");
    fs::create_symlink(outside.path(), dir.path() / "linkdir");
    EXPECT_EQ(errorOf([&] { ModelValidator::asset("link.bin", dir.path()); }), Error::unsafePath("link.bin"));
    EXPECT_EQ(errorOf([&] { ModelValidator::asset("linkdir/secret.bin", dir.path()); }),
              Error::unsafePath("linkdir/secret.bin"));
    // A root that is a prefix of a sibling's name is not its parent.
    fs::path sibling = dir.path().string() + "-sibling";
    // The sibling's path begins with the same characters as the root's, so a plain string prefix
    // test would wrongly accept it.
    ModelFixtures::writeFile(sibling / "x.bin", "x");
    fs::create_symlink(sibling / "x.bin", dir.path() / "sib.bin");
    EXPECT_EQ(errorOf([&] { ModelValidator::asset("sib.bin", dir.path()); }), Error::unsafePath("sib.bin"));
    // The sibling sits beside the temporary folder, not in it, so it is removed by hand.
    fs::remove_all(sibling);

    // The two links point at each other and resolve to no place at all. That must end in an error,
    // not in endless following.
    fs::create_symlink("loop-b", dir.path() / "loop-a");
    fs::create_symlink("loop-a", dir.path() / "loop-b");
    EXPECT_EQ(errorOf([&] { ModelValidator::asset("loop-a", dir.path()); }), Error::unsafePath("loop-a"));
    EXPECT_EQ(errorOf([&] { ModelValidator::asset("sub", dir.path()); }), Error::missingAsset("sub"));
}

TEST(ModelValidatorPaths, IsInsideAndResolution) {
    // The candidate comes first and the root second, and a root counts as inside itself.
    // Comparison goes by whole components, so "/a/bc" is not under "/a/b", and case matters.
    EXPECT_TRUE(ModelValidator::isInside("/a/b", "/a/b"));
    EXPECT_TRUE(ModelValidator::isInside("/a/b/c", "/a/b"));
    EXPECT_TRUE(ModelValidator::isInside("/a/b/c", "/a/b/"));
    EXPECT_TRUE(ModelValidator::isInside("/a", "/"));
    EXPECT_FALSE(ModelValidator::isInside("/a/bc", "/a/b"));
    EXPECT_FALSE(ModelValidator::isInside("/A/b/c", "/a/b"));

    ModelFixtures::TemporaryFolder dir;
    fs::create_symlink("/nonexistent-target/x", dir.path() / "dangling");
    // Resolution follows a link even when its target does not exist, so a dangling link cannot
    // hide where it leads.
    EXPECT_EQ(ModelValidator::resolvedPath(dir.path() / "dangling"), fs::path("/nonexistent-target/x"));
    // The ".." cancels a folder that does not exist, without an error.
    EXPECT_EQ(ModelValidator::resolvedPath(dir.path() / "missing" / ".." / "f"), dir.path() / "f");

    EXPECT_EQ(ModelValidator::littleEndianInteger("\x01\x02\x03", 0, 0), 0u);
    // The arguments after the bytes are offset and count: bytes 0x02 and 0x03 give 2 + 3 * 256 =
    // 0x0302. A count of 0 yields 0, and 8 fills the whole 64-bit result.
    EXPECT_EQ(ModelValidator::littleEndianInteger("\x01\x02\x03", 1, 2), 0x0302u);
    EXPECT_EQ(ModelValidator::littleEndianInteger(std::string(8, '\xFF'), 0, 8), UINT64_MAX);
}

} // namespace
