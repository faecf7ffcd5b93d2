/*
 * Checks the validation of a folder that holds a Qwen model with safetensors weights, by building
 * folders on disk, breaking one thing and comparing the exact error. The fixture writes the
 * configuration and tokenizer files; each test adds weights or an index and runs validateQwen,
 * often through failure or headerFailure, which turn the thrown error into a value. A folder
 * reports one error at a time, so a case must leave the rest of the folder valid or rely on the
 * order of the checks.
 */
#include "VoiceCore/ModelValidator.h"

#include <gtest/gtest.h>

#include "support/ModelFixtures.h"
#include "VoiceCore/ThrownError.h"

namespace fs = std::filesystem;
using namespace VoiceCore;
using ModelFixtures::kMiB;
using ModelFixtures::kMinimumModelBytes;
using Error = ModelValidationError;

namespace {

// The last value, 16 << 30 = 17,179,869,184 bytes, is the 16 GiB cap that WeightTotals expects in
// its tooLarge errors. The minimum is the one quoted there by tooSmall.
const ModelValidationLimits kAppLimits{kMinimumModelBytes, kMinimumModelBytes, 16ull << 30};
// Limits that let tiny weight files through to the header rules.
const ModelValidationLimits kTinyLimits{0, 0, 16ull << 30};

// Turns the error thrown by f into a value for EXPECT_EQ. The fallback carries a text that no case
// expects, so a call that throws nothing cannot pass for an expected error.
template <typename F>
Error errorOf(F&& f) {
    return thrownError(std::forward<F>(f), Error::invalidLocation("<nothing thrown>"));
}

// Puts the header's length in front of it as eight bytes, lowest byte first, as the safetensors
// format requires. A header of 19 bytes starts with hex 13 and seven zero bytes. Shifting gives
// this order whatever the byte order of the machine.
std::string lengthPrefixed(std::string_view header) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xFF));
    return bytes + std::string(header);
}

// GoogleTest creates a new fixture object for each test, so each one starts with its own folder
// and nothing carries over. Inside a test the folder does keep its changes, and the steps must
// restore what later steps need.
class QwenFolder : public ::testing::Test {
protected:
    void SetUp() override { ModelFixtures::writeQwenTokenizerFiles(root()); }
    const fs::path& root() const { return dir.path(); }
    // Validates the folder as it is at the moment of the call, so it can be used again after each
    // change.
    Error failure(const ModelValidationLimits& limits = kTinyLimits) {
        return errorOf([&] { ModelValidator::validateQwen(root(), limits); });
    }
    // One weight file with the given header and data size, nothing else.
    Error headerFailure(std::string_view header, std::uint64_t dataBytes) {
        // The same file name is written on each call, so headers tried in a loop replace one
        // another and do not add up to a mixed set of weights.
        ModelFixtures::writeSafetensors(root() / "model.safetensors", header, dataBytes);
        return failure();
    }
    // The argument is pasted in as JSON text, not escaped, which lets callers pass an array or
    // wrong value types as the map.
    void writeIndex(const std::string& weightMap) {
        ModelFixtures::writeFile(root() / "model.safetensors.index.json", R"({"weight_map":)" + weightMap + "}");
    }
    ModelFixtures::TemporaryFolder dir;
};

TEST_F(QwenFolder, CompleteFolderPasses) {
    // The data alone reaches the minimum, so the folder also passes under the limits that have a
    // lower bound. The returned size is what the result must report as its total.
    auto size = ModelFixtures::writeSafetensors(root() / "model.safetensors", kMinimumModelBytes);
    ModelFixtures::writeFile(root() / "tokenizer.json", R"({"model":{"type":"BPE","vocab":{"a":0}}})");
    auto result = ModelValidator::validateQwen(root(), kAppLimits);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(result, (ModelValidationResult{root(), ModelFormat::qwenSafetensors, {root() / "model.safetensors"}, size}));
    // The same folder through a link and a file URL.
    ModelFixtures::TemporaryFolder other;
    fs::create_symlink(root(), other.path() / "link");
    // The result names the real folder, not the link it was reached through.
    EXPECT_EQ(ModelValidator::validateQwen(other.path() / "link", kAppLimits).rootURL, root());
    EXPECT_EQ(ModelValidator::validateQwen("file://" + root().string(), kAppLimits).rootURL, root());
}

TEST_F(QwenFolder, Locations) {
    EXPECT_EQ(errorOf([] { ModelValidator::validateQwen("https://example.com/model", kAppLimits); }),
              Error::invalidLocation("Choose a local directory."));
    EXPECT_EQ(errorOf([&] { ModelValidator::validateQwen(root() / "absent", kAppLimits); }),
              Error::invalidLocation("The Qwen directory does not exist."));
    // A regular file in the folder's place gets the same error as a path that does not exist.
    EXPECT_EQ(errorOf([&] { ModelValidator::validateQwen(root() / "config.json", kAppLimits); }),
              Error::invalidLocation("The Qwen directory does not exist."));
}

TEST_F(QwenFolder, NumberedShards) {
    // Writes one numbered shard and returns its path: shard(2) makes
    // model-00002-of-00003.safetensors with the tensor "t2model". The number and prefix go into
    // the tensor name because two shards may not hold the same tensor.
    auto shard = [&](int n, const std::string& prefix = "model", int of = 3) {
        char name[64];
        std::snprintf(name, sizeof name, "%s-%05d-of-%05d.safetensors", prefix.c_str(), n, of);
        ModelFixtures::writeSafetensors(root() / name, 8, "t" + std::to_string(n) + prefix);
        return root() / name;
    };
    auto first = shard(1), second = shard(2), third = shard(3);
    auto result = ModelValidator::validateQwen(root(), kTinyLimits);
    EXPECT_EQ(result.weightFiles, (std::vector<fs::path>{first, second, third}));
    EXPECT_EQ(result.totalWeightBytes, fs::file_size(first) + fs::file_size(second) + fs::file_size(third));

    // Shards 1 and 3 remain and both announce a total of 3, which is how the gap is noticed. The
    // shard is written again afterwards, since the next steps need a complete set.
    fs::remove(second);
    EXPECT_EQ(failure(), Error::incompleteDownload("One or more numbered weight shards are missing."));
    shard(2);

    // A single weight file beside a complete numbered set is ambiguous and refused, although
    // either would do alone.
    ModelFixtures::writeSafetensors(root() / "model.safetensors", 8, "single");
    EXPECT_EQ(failure(), Error::invalidAsset("Use model.safetensors or a complete indexed/numbered shard set."));
    fs::remove(root() / "model.safetensors");

    struct Case {
        std::string extra;
        Error expected;
    };
    // This error covers names that do not form a valid shard name: number 0, number 4 of 3, four
    // digits, an empty prefix, or a prefix with a line break.
    const Error useComplete = Error::invalidAsset("Use model.safetensors or a complete indexed/numbered shard set.");
    // This one covers names that are well formed but differ from the rest in prefix or in total.
    const Error inconsistent = Error::invalidAsset("Weight shard names are inconsistent.");
    // Two of the names are split into adjacent literals after a hex escape. Without the split, the
    // letters "de" would be read as further hex digits. Their bytes are U+0085 and U+2028, which
    // count as line terminators.
    const Case cases[] = {
        {"model-00000-of-00003.safetensors", useComplete},
        {"model-00004-of-00003.safetensors", useComplete},
        {"model-0001-of-00003.safetensors", useComplete},
        {"-00001-of-00003.safetensors", useComplete},
        {"zz-00001-of-00003.safetensors", inconsistent},
        {"model-00001-of-00004.safetensors", inconsistent},
        {"model.extra.safetensors", useComplete},
        // A prefix may not hold a line terminator, vertical tab and form feed included.
        {"mo\ndel-00001-of-00003.safetensors", useComplete},
        {"mo\vdel-00001-of-00003.safetensors", useComplete},
        {"mo\fdel-00001-of-00003.safetensors", useComplete},
        {"mo\rdel-00001-of-00003.safetensors", useComplete},
        {"mo\xC2\x85" "del-00001-of-00003.safetensors", useComplete},
        {"mo\xE2\x80\xA8" "del-00001-of-00003.safetensors", useComplete},
        {"mo\tdel-00001-of-00003.safetensors", inconsistent},  // a tab is no line break
    };
    for (const auto& c : cases) {
        ModelFixtures::writeSafetensors(root() / c.extra, 8, "extra");
        EXPECT_EQ(failure(), c.expected) << c.extra;
        // Each extra file is removed again, so a case sees only its own fault. The check after the
        // loop confirms that the folder has returned to a valid state.
        fs::remove(root() / c.extra);
    }
    EXPECT_NO_THROW(ModelValidator::validateQwen(root(), kTinyLimits));

    // The same tensor name in two shards.
    fs::remove(third);
    // The third shard now holds "t1model", the name that shard 1 already uses, while all three
    // file names remain correct.
    ModelFixtures::writeSafetensors(third, 8, "t1model");
    EXPECT_EQ(failure(), Error::invalidAsset("A tensor occurs in more than one weight shard."));
}

TEST_F(QwenFolder, ScanRefusesUnfinishedFilesAndEscapingLinks) {
    // The scan runs before any other rule: no weights exist yet.
    ModelFixtures::writeFile(root() / "sub" / "model-00001-of-00002.safetensors.PART", "x");
    // The suffix is matched without regard to case and in subfolders, and the error carries only
    // the file name, not the path below the root.
    EXPECT_EQ(failure(), Error::incompleteDownload("model-00001-of-00002.safetensors.PART"));
    fs::remove_all(root() / "sub");
    ModelFixtures::writeFile(root() / ".cache.tmp", "x");
    EXPECT_EQ(failure(), Error::incompleteDownload(".cache.tmp"));
    fs::remove(root() / ".cache.tmp");

    ModelFixtures::TemporaryFolder outside;
    ModelFixtures::writeFile(outside.path() / "w.safetensors", "x");
    struct Case {
        fs::path link;
        fs::path target;
    };
    // The links are absolute, relative, to a folder, dangling and circular. From "deep", "../.."
    // leads to the parent of the root, so the second target exists when both temporary folders
    // share that parent. A link that cannot be resolved is refused like one that leads outside.
    const Case cases[] = {
        {root() / "escape", outside.path() / "w.safetensors"},
        {root() / "deep" / "escape", "../../" + outside.path().filename().string() + "/w.safetensors"},
        {root() / "dir-escape", outside.path()},
        {root() / "dangling", "/nonexistent/elsewhere"},
        {root() / "loop", "loop"},
    };
    for (const auto& c : cases) {
        fs::create_directories(c.link.parent_path());
        fs::create_symlink(c.target, c.link);
        EXPECT_EQ(failure(), Error::unsafePath(c.link.filename())) << c.link;
        // Removes the link itself and not its target, so the outside file is still there for the
        // next case.
        fs::remove(c.link);
    }
    // Links that stay inside are fine.
    ModelFixtures::writeSafetensors(root() / "real.bin", 8);
    // A relative target is resolved from the link's own folder, so this one stays inside the root.
    // The weight file may have another extension, because the link supplies the expected name.
    fs::create_symlink("real.bin", root() / "model.safetensors");
    EXPECT_NO_THROW(ModelValidator::validateQwen(root(), kTinyLimits));
}

TEST_F(QwenFolder, IndexedWeights) {
    // The tensor "extra" is not named in the index below, and the folder still passes: the index
    // may leave out tensors that a file holds.
    ModelFixtures::writeSafetensors(root() / "a.safetensors", {{"x", "F32", {2}}, {"extra", "U8", {1}}});
    ModelFixtures::writeSafetensors(root() / "sub" / "b.safetensors", {{"y", "F32", {2}}});
    // Unnamed safetensors files are left to the bundle check.
    ModelFixtures::writeSafetensors(root() / "stray.safetensors", 4, "x");
    // The stray file also holds a tensor "x", but the index does not name the file, so this is no
    // duplicate.
    writeIndex(R"({"x":"a.safetensors","y":"sub/b.safetensors"})");
    auto result = ModelValidator::validateQwen(root(), kTinyLimits);
    EXPECT_EQ(result.weightFiles, (std::vector<fs::path>{root() / "a.safetensors", root() / "sub" / "b.safetensors"}));

    struct Case {
        std::string weightMap;
        Error expected;
    };
    const Error noMap = Error::invalidAsset("The safetensors index has no valid weight_map.");
    // "z" is not in a.safetensors, so that file lacks an indexed tensor. "./a.safetensors" is
    // resolved to the same file, where "y" is missing. In the last row the index places "x" in the
    // stray file, but a.safetensors holds an "x" as well: duplicates are sought among the tensors
    // the files really contain, not just those the index assigns.
    const Case cases[] = {
        {R"({})", noMap},
        {R"([])", noMap},
        {R"({"x":1})", noMap},
        {R"({"":"a.safetensors"})", noMap},
        {R"({"x":"a.bin"})", Error::invalidAsset("The index must reference safetensors weights.")},
        {R"({"x":"a.SAFETENSORS"})", Error::invalidAsset("The index must reference safetensors weights.")},
        {R"({"x":"../a.safetensors"})", Error::unsafePath("../a.safetensors")},
        {R"({"x":"/a.safetensors"})", Error::unsafePath("/a.safetensors")},
        {R"({"x":"missing.safetensors"})", Error::missingAsset("missing.safetensors")},
        {R"({"x":"a.safetensors","z":"a.safetensors"})", Error::invalidAsset("a.safetensors is missing indexed tensors.")},
        {R"({"x":"a.safetensors","y":"./a.safetensors"})", Error::invalidAsset("a.safetensors is missing indexed tensors.")},
        {R"({"extra":"a.safetensors","x":"stray.safetensors"})",
         Error::invalidAsset("A tensor occurs in more than one weight shard.")},
    };
    for (const auto& c : cases) {
        writeIndex(c.weightMap);
        EXPECT_EQ(failure(), c.expected) << c.weightMap;
    }
    // Written by hand because writeIndex would put the weight_map key in.
    ModelFixtures::writeFile(root() / "model.safetensors.index.json", R"({"metadata":{}})");
    EXPECT_EQ(failure(), noMap);
}

TEST_F(QwenFolder, SafetensorsHeaderLengths) {
    const Error truncated = Error::invalidAsset("model.safetensors has an invalid or truncated safetensors header.");
    // The file is shorter than the eight bytes of the length field, so there is not even a length
    // to judge.
    ModelFixtures::writeFile(root() / "model.safetensors", "\x02\0\0\0\0\0\0");
    EXPECT_EQ(failure(), Error::invalidAsset("model.safetensors has no safetensors header."));

    // The explicit count of 11 keeps the zero bytes, at which a plain C string would end. The
    // parts are 8 length bytes giving 2, the header {}, and one data byte. These sizes add up, so
    // it is the two-byte header itself that is refused.
    ModelFixtures::writeFile(root() / "model.safetensors", std::string("\x02\0\0\0\0\0\0\0{}x", 11));
    EXPECT_EQ(failure(), truncated);
    // This is one byte more than 16 MiB (16,777,216). The file is then padded to 32 MiB, so the
    // header would fit and only its announced length is at fault.
    std::string huge = std::string("\x01\0\0\x01\0\0\0\0", 8); // 16,777,217
    ModelFixtures::writeFile(root() / "model.safetensors", huge);
    ModelFixtures::padSparse(root() / "model.safetensors", 32 * kMiB);
    EXPECT_EQ(failure(), truncated);
    // The length reads as 2^64 - 1. Adding the eight prefix bytes to it would wrap around to 7 and
    // look small, so the bound must be checked without that sum.
    std::string allOnes(8, '\xFF');
    ModelFixtures::writeFile(root() / "model.safetensors", allOnes + "{}");
    EXPECT_EQ(failure(), truncated);
    // Ends right after the header: no data byte.
    ModelFixtures::writeFile(root() / "model.safetensors", lengthPrefixed(R"({"__metadata__":{}})"));
    EXPECT_EQ(failure(), truncated);
}

TEST_F(QwenFolder, SafetensorsTensorEntries) {
    const std::string f = "model.safetensors";
    // Stands for an entry that cannot be read: an empty name, an unknown or lower-case dtype, a
    // field that is absent or of the wrong type, or offsets that are negative, fractional,
    // reversed or beyond the data. A string among the dimensions also lands here.
    const Error invalidData = Error::invalidAsset(f + " has invalid or truncated tensor data.");
    // Stands for a dimension that is a number or boolean but no usable count: 2.5, -1, true or
    // 1e30. Whole numbers written as 2.0 or 1e0 are accepted.
    const Error invalidShape = Error::invalidAsset(f + " has an invalid tensor shape.");
    // Stands for a header that does not parse as one JSON object. Nesting counts as well: 511
    // arrays inside the outer object make 512 levels and pass, while 512 arrays make 513 and fail.
    // Brackets inside a string are not counted.
    const Error malformed = Error::invalidAsset(f + " has malformed safetensors metadata.");
    struct Case {
        std::string header;
        // The number of data bytes that follow the header; the offsets in a case are judged
        // against it.
        std::uint64_t dataBytes;
        std::optional<Error> expected; // nothing: valid
    };
    // An empty shape is a scalar with one element, so F32 takes 4 bytes. 4294967296 squared is
    // 2^64 and overflows the element count. For U64, 2^32 * 2^29 = 2^61 elements still fit, but
    // times 8 bytes they would wrap to 0, so the size must be compared without wrapping. Taken in
    // offset order, the ranges must touch and end at the last data byte: [0,2] and [3,5] leave a
    // gap, [0,3] and [2,4] overlap, and [0,2] of 3 bytes leaves one unmatched.
    const Case cases[] = {
        {R"({"s":{"dtype":"F32","shape":[],"data_offsets":[0,4]}})", 4, std::nullopt},
        {R"({"__metadata__":"anything","s":{"dtype":"BOOL","shape":[1],"data_offsets":[0,1]}})", 1, std::nullopt},
        {R"({"e":{"dtype":"F16","shape":[0,7],"data_offsets":[0,0]},"s":{"dtype":"I8","shape":[1],"data_offsets":[0,1]}})",
         1, std::nullopt},
        {R"({"s":{"dtype":"F8_E4M3FN","shape":[2.0,1e0],"data_offsets":[0,2]}})", 2, std::nullopt},
        {R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[2,4]},"b":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})",
         4, std::nullopt},
        {"not json", 4, malformed},
        {R"([{"dtype":"F32"}])", 4, malformed},
        {R"("string")", 4, malformed},
        {R"({"s":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}} trailing)", 4, malformed},
        {R"({"__metadata__":{"format":"pt"}})", 4, Error::invalidAsset(f + " contains no tensors.")},
        {R"({"__metadata__":)" + std::string(511, '[') + std::string(511, ']') +
             R"(,"s":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})",
         1, std::nullopt},
        {R"({"__metadata__":)" + std::string(512, '[') + std::string(512, ']') +
             R"(,"s":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})",
         1, malformed},
        {R"({"__metadata__":"[[[[[[[[[[[[[[[[[[[[[[\"[[[[[[[[","s":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})", 1,
         std::nullopt},
        {R"({"s":{"dtype":"f32","shape":[1],"data_offsets":[0,4]}})", 4, invalidData},
        {R"({"s":{"dtype":"F31","shape":[1],"data_offsets":[0,4]}})", 4, invalidData},
        {R"({"":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 4, invalidData},
        {R"({"s":[1,2]})", 4, invalidData},
        {R"({"s":{"shape":[1],"data_offsets":[0,4]}})", 4, invalidData},
        {R"({"s":{"dtype":4,"shape":[1],"data_offsets":[0,4]}})", 4, invalidData},
        {R"({"s":{"dtype":"F32","data_offsets":[0,4]}})", 4, invalidData},
        {R"({"s":{"dtype":"F32","shape":1,"data_offsets":[0,4]}})", 4, invalidData},
        {R"({"s":{"dtype":"F32","shape":["1"],"data_offsets":[0,4]}})", 4, invalidData},
        {R"({"s":{"dtype":"F32","shape":[1]}})", 4, invalidData},
        {R"({"s":{"dtype":"F32","shape":[1],"data_offsets":[0,4,4]}})", 4, invalidData},
        {R"({"s":{"dtype":"F32","shape":[1],"data_offsets":[0]}})", 4, invalidData},
        {R"({"s":{"dtype":"F32","shape":[1],"data_offsets":[-4,0]}})", 4, invalidData},
        {R"({"s":{"dtype":"F32","shape":[1],"data_offsets":[0.5,4]}})", 4, invalidData},
        {R"({"s":{"dtype":"F32","shape":[1],"data_offsets":[true,4]}})", 4, invalidData},
        {R"({"s":{"dtype":"F32","shape":[1],"data_offsets":[4,0]}})", 4, invalidData},
        {R"({"s":{"dtype":"F32","shape":[1],"data_offsets":[0,8]}})", 4, invalidData},
        {R"({"s":{"dtype":"U8","shape":[5],"data_offsets":[0,5]}})", 4, invalidData},  // one byte past the data
        {R"({"s":{"dtype":"U8","shape":[4],"data_offsets":[1,5]}})", 4, invalidData},
        {R"({"s":{"dtype":"F32","shape":[1],"data_offsets":[0,18446744073709551615]}})", 4, invalidData},
        {R"({"s":{"dtype":"F32","shape":[2.5],"data_offsets":[0,4]}})", 4, invalidShape},
        {R"({"s":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4, invalidShape},
        {R"({"s":{"dtype":"F32","shape":[true],"data_offsets":[0,4]}})", 4, invalidShape},
        {R"({"s":{"dtype":"F32","shape":[1e30],"data_offsets":[0,4]}})", 4, invalidShape},
        {R"({"s":{"dtype":"U8","shape":[4294967296,4294967296,2],"data_offsets":[0,4]}})", 4,
         Error::invalidAsset(f + " has an oversized tensor shape.")},
        {R"({"s":{"dtype":"U64","shape":[4294967296,536870912],"data_offsets":[0,4]}})", 4,
         Error::invalidAsset(f + " tensor size does not match its shape.")},
        {R"({"s":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", 4,
         Error::invalidAsset(f + " tensor size does not match its shape.")},
        {R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},"b":{"dtype":"U8","shape":[2],"data_offsets":[3,5]}})",
         5, Error::invalidAsset(f + " has overlapping or missing tensor data.")},
        {R"({"a":{"dtype":"U8","shape":[3],"data_offsets":[0,3]},"b":{"dtype":"U8","shape":[2],"data_offsets":[2,4]}})",
         4, Error::invalidAsset(f + " has overlapping or missing tensor data.")},
        {R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},"b":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})",
         2, Error::invalidAsset(f + " has overlapping or missing tensor data.")},
        {R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})", 3,
         Error::invalidAsset(f + " contains unmatched tensor data.")},
        {R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[0,0]}})", 3,
         Error::invalidAsset(f + " contains unmatched tensor data.")},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(headerFailure(c.header, c.dataBytes), *c.expected) << c.header;
        } else {
            // A valid header cannot go through headerFailure, which expects an error to be thrown.
            ModelFixtures::writeSafetensors(root() / f, c.header, c.dataBytes);
            EXPECT_NO_THROW(ModelValidator::validateQwen(root(), kTinyLimits)) << c.header;
        }
    }
}

TEST_F(QwenFolder, HeaderCheckReturnsTensorNames) {
    std::uint64_t dataBytes = 0;
    // F32 takes 4 bytes an element and BF16 takes 2, so the tensors need 8 and 6 bytes.
    std::string header = ModelFixtures::safetensorsHeader({{"b", "F32", {2}}, {"a", "BF16", {3, 1}}}, dataBytes);
    // Only the length and header are passed as bytes. The file size comes as a separate number, so
    // the check works without the weight data. Names return as a sorted set, whatever their order
    // in the header.
    EXPECT_EQ(ModelValidator::validateSafetensorsHeader(lengthPrefixed(header), 8 + header.size() + dataBytes, "w"),
              (std::set<std::string>{"a", "b"}));
    // A prefix shorter than its announced header is malformed, never read past.
    EXPECT_EQ(errorOf([&] {
                  ModelValidator::validateSafetensorsHeader(lengthPrefixed(header).substr(0, 20), 1000, "w");
              }),
              Error::invalidAsset("w has malformed safetensors metadata."));
}

TEST_F(QwenFolder, WeightTotals) {
    auto first = root() / "model-00001-of-00002.safetensors";
    auto second = root() / "model-00002-of-00002.safetensors";
    // Each shard stays below the 16 GiB cap, but together they hold 18 GiB. The limit therefore
    // has to apply to the sum as well as to each file.
    ModelFixtures::writeSafetensors(first, 9ull << 30, "a");
    ModelFixtures::writeSafetensors(second, 9ull << 30, "b");
    // For a sum over the cap the reported size is UINT64_MAX, not the real total; a single file
    // over the cap is reported by name with its true size.
    EXPECT_EQ(failure(kAppLimits), Error::tooLarge("Qwen weights", 16ull << 30, UINT64_MAX));
    // Both shards must go before the single file is written, or the mixed set would be refused
    // before the size is looked at.
    fs::remove(second);
    fs::remove(first);

    auto single = root() / "model.safetensors";
    ModelFixtures::writeSafetensors(single, 17ull << 30);
    EXPECT_EQ(failure(kAppLimits), Error::tooLarge("model.safetensors", 16ull << 30, fs::file_size(single)));

    // This size is under the minimum, and the error reports the whole file with its header, as
    // writeSafetensors returned it.
    auto size = ModelFixtures::writeSafetensors(single, 60 * kMiB);
    EXPECT_EQ(failure(kAppLimits), Error::tooSmall("Qwen weights", kMinimumModelBytes, size));
}

TEST_F(QwenFolder, ConfigurationAndTokenizerFiles) {
    // The weights are valid and the tiny limits have no minimum, so the file replaced by a case is
    // the only fault left to report.
    ModelFixtures::writeSafetensors(root() / "model.safetensors", 8);
    struct Case {
        std::string file;
        std::string contents;
        std::optional<Error> expected;
    };
    // The name is looked for in model_type and in architectures, without regard to case. An
    // architectures list that also holds a number is not used, even if another entry matches.
    const Error notQwen = Error::invalidAsset("config.json does not identify a Qwen model.");
    // Token IDs must be whole numbers from 0 up; 1e3 and -0 qualify, while true, "5" and 1.5 do
    // not. A single bad entry spoils the whole vocabulary.
    const Error vocab = Error::invalidAsset("vocab.json has no valid token IDs.");
    // At least one line outside the comments must have two parts separated by white space. A
    // carriage return and U+2028 also end a line, so in "#c", U+2028, "a b" the rule is not part
    // of the comment.
    const Error merges = Error::invalidAsset("merges.txt has no valid UTF-8 BPE merge rules.");
    // A top-level model needs a type that is a non-empty string and a vocab that is a non-empty
    // object or array. Keys of the same name deeper down do not count, and of a repeated key the
    // last one decides.
    const Error tokenizer = Error::invalidAsset("tokenizer.json does not contain a tokenizer model.");
    // One byte is too small to be JSON here, so "{" fails on its size. "5 " has two bytes, passes
    // that check and fails in parsing, while "[1]" parses and fails for not being an object.
    const Case cases[] = {
        {"config.json", "{", Error::invalidAsset("config.json has an invalid JSON file size.")},
        {"config.json", "[1]", Error::invalidAsset("config.json must contain a JSON object.")},
        {"config.json", "5 ", Error::invalidAsset("config.json contains malformed JSON.")},
        {"config.json", R"({"model_type":"qwen3)", Error::invalidAsset("config.json contains malformed JSON.")},
        {"config.json", "{\"model_type\":\"qwen\xFF\"}", Error::invalidAsset("config.json contains malformed JSON.")},
        {"config.json", R"({"model_type":"QWEN3_ASR"})", std::nullopt},
        {"config.json", R"({"model_type":"asr","architectures":["x","Qwen3ASR"]})", std::nullopt},
        {"config.json", R"({"model_type":"llama"})", notQwen},
        {"config.json", R"({"model_type":["qwen"]})", notQwen},
        {"config.json", R"({"architectures":["Qwen3ASR",1]})", notQwen},
        {"tokenizer_config.json", "{}", Error::invalidAsset("tokenizer_config.json is empty.")},
        {"tokenizer_config.json", "[]", Error::invalidAsset("tokenizer_config.json must contain a JSON object.")},
        {"vocab.json", "{}", vocab},
        {"vocab.json", R"({"a":"5"})", vocab},
        {"vocab.json", R"({"a":true})", vocab},
        {"vocab.json", R"({"a":0,"b":1.5})", vocab},
        {"vocab.json", R"({"a":-1})", vocab},
        {"vocab.json", R"({"a":null})", vocab},
        {"vocab.json", R"({"a":1e3,"b":-0})", std::nullopt},
        // A key given twice counts with its last value, as a whole parse keeps it.
        {"vocab.json", R"({"a":"x","b":2,"a":1})", std::nullopt},
        {"vocab.json", R"({"a":1,"a":"x"})", vocab},
        {"vocab.json", R"({"a":{"b":1}})", vocab},
        {"vocab.json", R"({"a":[1]})", vocab},
        {"vocab.json", R"([{"a":1}])", Error::invalidAsset("vocab.json must contain a JSON object.")},
        {"vocab.json", R"({"a":1} {"b":2})", Error::invalidAsset("vocab.json contains malformed JSON.")},
        {"vocab.json", R"({"a":1,"b":"x")", Error::invalidAsset("vocab.json contains malformed JSON.")},
        {"vocab.json", "{\"a\xFF\":1}", Error::invalidAsset("vocab.json contains malformed JSON.")},
        {"vocab.json", "\"" + std::string(10, 'a') + "\"", Error::invalidAsset("vocab.json contains malformed JSON.")},
        {"vocab.json", "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}",
         Error::invalidAsset("vocab.json contains malformed JSON.")},
        {"merges.txt", "", merges},
        {"merges.txt", "#version: 0.2\n# a b\n", merges},
        {"merges.txt", "a\nb\n", merges},
        {"merges.txt", "a b\xFF\n", merges},
        {"merges.txt", "a b", std::nullopt},
        {"merges.txt", "#c\r\n \t a \t b\r\n", std::nullopt},
        {"merges.txt", "#c\ra b", std::nullopt},
        {"merges.txt", "#c\xE2\x80\xA8" "a b", std::nullopt},
        {"merges.txt", "#c\xE2\x80\xA8" "ab", merges},
        {"merges.txt", "a\xE3\x80\x80" "b", std::nullopt}, // ideographic space separates
        {"tokenizer.json", R"({"model":{"type":"BPE","vocab":{}}})", tokenizer},
        {"tokenizer.json", R"({"model":{"type":"BPE","vocab":[]}})", tokenizer},
        {"tokenizer.json", R"({"model":{"type":"","vocab":{"a":0}}})", tokenizer},
        {"tokenizer.json", R"({"model":"BPE"})", tokenizer},
        {"tokenizer.json", R"({"model":{"type":"Unigram","vocab":[["a",0.0]]}})", std::nullopt},
        {"tokenizer.json", R"({"x":{"model":{"type":"BPE","vocab":{"a":0}}}})", tokenizer},
        {"tokenizer.json", R"({"model":{"type":"BPE","vocab":{"a":0}},"model":{"type":"BPE"}})", tokenizer},
        {"tokenizer.json", R"({"model":{"type":"BPE"},"model":{"type":"BPE","vocab":{"a":0}}})", std::nullopt},
        {"tokenizer.json", R"({"model":{"type":"BPE","vocab":{"a":0},"vocab":{}}})", tokenizer},
        {"tokenizer.json", R"({"model":{"vocab":[[]],"type":"BPE","merges":[]}})", std::nullopt},
        {"tokenizer.json", R"({"model":{"type":["BPE"],"vocab":{"a":0}}})", tokenizer},
        {"tokenizer.json", R"({"model":{"type":"BPE","vocab":{"a":0},"x":{"type":""}}})", std::nullopt},
        {"tokenizer.json", R"({"model":{"type":"BPE","vocab":"a"}})", tokenizer},
        {"tokenizer.json", R"({"model":{"type":"BPE","vocab":{"a":0}})", Error::invalidAsset("tokenizer.json contains malformed JSON.")},
    };
    for (const auto& c : cases) {
        // Each case works on its own copy, so a broken file does not remain for the next one and
        // the fixture's folder stays valid.
        ModelFixtures::TemporaryFolder scratch;
        fs::copy(root(), scratch.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        ModelFixtures::writeFile(scratch.path() / c.file, c.contents);
        if (c.expected) {
            EXPECT_EQ(errorOf([&] { ModelValidator::validateQwen(scratch.path(), kTinyLimits); }), *c.expected)
                << c.file << ": " << c.contents;
        } else {
            EXPECT_NO_THROW(ModelValidator::validateQwen(scratch.path(), kTinyLimits)) << c.file << ": " << c.contents;
        }
    }
}

TEST_F(QwenFolder, MissingAndOversizedFiles) {
    ModelFixtures::writeSafetensors(root() / "model.safetensors", 8);
    // Each name goes through two faults in one copy: first the file is absent, then it is too
    // large.
    for (std::string name : {"config.json", "tokenizer_config.json", "vocab.json", "merges.txt"}) {
        ModelFixtures::TemporaryFolder scratch;
        fs::copy(root(), scratch.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::remove(scratch.path() / name);
        EXPECT_EQ(errorOf([&] { ModelValidator::validateQwen(scratch.path(), kTinyLimits); }), Error::missingAsset(name));
        // Over its cap, refused from its size alone.
        ModelFixtures::writeFile(scratch.path() / name, "{}");
        // One byte above the cap, which is 128 MiB for vocab.json and 16 MiB for the others. The
        // size of merges.txt has no message of its own and gives the general one for bad rules.
        ModelFixtures::padSparse(scratch.path() / name, name == "vocab.json" ? 128 * kMiB + 1 : 16 * kMiB + 1);
        auto expected = name == "merges.txt" ? Error::invalidAsset("merges.txt has no valid UTF-8 BPE merge rules.")
                                             : Error::invalidAsset(name + " has an invalid JSON file size.");
        EXPECT_EQ(errorOf([&] { ModelValidator::validateQwen(scratch.path(), kTinyLimits); }), expected);
    }
    // A folder under the name of an expected file counts as a missing file.
    fs::create_directory(root() / "tokenizer.json");
    EXPECT_EQ(failure(), Error::missingAsset("tokenizer.json"));
    fs::remove(root() / "tokenizer.json");
    fs::remove(root() / "model.safetensors");
    // With no weights at all, the message names both accepted forms. Once something called
    // model.safetensors exists, even a folder, the error names just that file.
    EXPECT_EQ(failure(), Error::missingAsset("model.safetensors or a complete safetensors shard set"));
    fs::create_directory(root() / "model.safetensors");
    EXPECT_EQ(failure(), Error::missingAsset("model.safetensors"));
}

} // namespace
