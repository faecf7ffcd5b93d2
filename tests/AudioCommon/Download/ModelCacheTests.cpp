/*
 * Checks the local side of model downloads: error texts, cache keys and folders, the test for
 * present weights, offline behaviour, and the validation of names and paths. Most tests build a
 * small folder tree in a temporary directory, call one function and compare the path, the flag or
 * the error it gives. Repository ids are validated before a folder is made from them, and file
 * paths are checked both as text and after links are resolved. One folder decision is remembered
 * for the whole process, so tests need fresh roots to see a new answer.
 */
#include "AudioCommon/AudioLog.h"
#include "DownloadTestSupport.h"

using namespace AudioCommon;
namespace HF = AudioCommon::HuggingFaceDownloader;
using namespace DownloadTest;

namespace {

TEST(DownloadErrorTest, DescriptionsNameEveryPayload) {
    struct Case {
        DownloadError error;
        std::string description;
    };
    // These texts are compared in full, so a change of wording in the error type must be repeated
    // here.
    const Case cases[] = {
        {DownloadError::failedToDownload("m"), "Failed to download: m"},
        {DownloadError::invalidRemoteFileName("../x"), "Refusing to write unsafe remote file name: ../x"},
        {DownloadError::stalled("o/n", 300), "Download stalled for o/n: no progress in 300s"},
        {DownloadError::checksumMismatch("o/n/f", "aa", "bb"), "Checksum mismatch for o/n/f: expected aa, got bb"},
        {DownloadError::networkUnavailable("o/n", "timed out"), "Network unavailable while fetching o/n: timed out"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.what(), c.description);
}

TEST(ModelCacheTest, SanitizedCacheKey) {
    // Characters outside the accepted set become "_", then dots and underscores are stripped from
    // both ends, and an empty remainder becomes "model". For example "../x" turns into ".._x" and
    // then "x", while "///" turns into "___" and then nothing. Because "/" and " " both map to
    // "_", different ids can share a key.
    const std::pair<std::string, std::string> cases[] = {
        {"quarnel/Qwen3-ASR-0.6B-MLX-8bit", "quarnel_Qwen3-ASR-0.6B-MLX-8bit"},
        {"a b/c", "a_b_c"},
        {"../x", "x"},
        {"///", "model"},
        {"", "model"},
        {"...", "model"},
        {"._", "model"},
        {"o/\xC3\xA9t\xC3\xA9", "o__t"}, // one "_" per scalar, the trailing one removed
    };
    for (const auto& [id, key] : cases)
        EXPECT_EQ(HF::sanitizedCacheKey(id), key) << id;
}

TEST(ModelCacheTest, RepositoryIdentifierMustBeOwnerAndName) {
    for (std::string ok : {"quarnel/Qwen3-ASR-0.6B-MLX-8bit", "a/b", "a.b/c_d-e"})
        EXPECT_NO_THROW(HF::validatedRepositoryId(ok)) << ok;
    // Exactly two non-empty parts are required, and neither may be "." or "..", since the parts
    // become folder names. A trailing line feed is refused too, and the error returns the id
    // unchanged.
    for (std::string bad : {"", "a", "a/b/c", "../b", "a/..", "./b", "a/.", "a b/c", "a/b\n", "/a", "a/", "a//b"}) {
        const auto e = downloadErrorOf([&] { HF::validatedRepositoryId(bad); });
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidRemoteFileName) << bad;
        EXPECT_EQ(e.subject(), bad);
    }
}

TEST(ModelCacheTest, FolderRuleWithBasePathAndLegacyFolder) {
    TempFolder temp;
    const std::string id = "quarnel/Qwen3-ASR-0.6B-MLX-8bit";
    // A legacy folder with only a config is passed over; the repository folder is made.
    writeFile(temp / "quarnel_Qwen3-ASR-0.6B-MLX-8bit/config.json", "{}");
    // With an explicit base path the third argument has no effect: "ignored" does not appear in
    // the result.
    const auto folder = HF::getCacheDirectory(id, temp.path(), "ignored");
    EXPECT_EQ(folder, temp.path() / "models" / "quarnel" / "Qwen3-ASR-0.6B-MLX-8bit");
    EXPECT_TRUE(fs::is_directory(folder));
    // The answer for that legacy folder is remembered for the life of the process.
    writeFile(temp / "quarnel_Qwen3-ASR-0.6B-MLX-8bit/model.safetensors", "w");
    // Weights now exist in the legacy folder, yet the earlier negative answer still applies, so a
    // running process does not switch folders midway.
    EXPECT_EQ(HF::getCacheDirectory(id, temp.path()), folder);

    // A second root is needed because the remembered answer belongs to the first one. Here the
    // legacy folder has weights from the start, so it is used and no "models" tree is created.
    TempFolder other;
    writeFile(other / "o_n/model.safetensors", "w");
    EXPECT_EQ(HF::getCacheDirectory("o/n", other.path()), other.path() / "o_n");
    EXPECT_FALSE(fs::exists(other / "models"));
}

TEST(ModelCacheTest, UnsafeIdentifierCreatesNothing) {
    TempFolder temp;
    const auto e = downloadErrorOf([&] { HF::getCacheDirectory("../../escape", temp.path()); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::invalidRemoteFileName);
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(ModelCacheTest, CacheRootFromEnvironment) {
    TempFolder temp;
    const auto first = (temp / "first").string();
    const auto second = (temp / "second").string();
    const auto home = (temp / "home").string();
    struct Case {
        std::optional<std::string> qwen, asr;
        std::string root;
    };
    // The QWEN3_CACHE_DIR value wins, then QWEN3_ASR_CACHE_DIR, then .cache under HOME. A value of
    // only whitespace counts as unset and lets the next one apply.
    const Case cases[] = {
        {first, second, first},
        {std::string(" \n\t"), second, second},
        {std::nullopt, second, second},
        {std::nullopt, std::string(" "), home + "/.cache"},
    };
    for (const auto& c : cases) {
        // XDG_CACHE_HOME is cleared so that the machine's own setting cannot change the fallback
        // row, and HOME points into the temporary folder to keep the real cache untouched.
        ScopedEnv env{{"QWEN3_CACHE_DIR", c.qwen},
                      {"QWEN3_ASR_CACHE_DIR", c.asr},
                      {"XDG_CACHE_HOME", std::nullopt},
                      {"HOME", home}};
        EXPECT_EQ(HF::resolveBaseCacheDir("sorvelin"), fs::path(c.root) / "sorvelin");
    }
    ScopedEnv env{{"QWEN3_CACHE_DIR", std::nullopt}, {"QWEN3_ASR_CACHE_DIR", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}, {"HOME", home}};
    // No base path or folder name is passed, so this covers the defaults and the
    // "models/owner/name" layout beneath them.
    const auto folder = HF::getCacheDirectory("quarnel/Qwen3-ASR-0.6B-MLX-8bit");
    EXPECT_EQ(folder, fs::path(home) / ".cache/sorvelin/models/quarnel/Qwen3-ASR-0.6B-MLX-8bit");
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(ModelCacheTest, WeightsExist) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        bool populated;
    };
    const std::string twoShards =
        R"({"weight_map":{"a":"model-00001-of-00002.safetensors","b":"model-00002-of-00002.safetensors"}})";
    // A usable index is decisive: each shard it names must be present. An index that is not JSON,
    // or whose map holds a number, is ignored, and then one top-level .safetensors file is enough.
    // The extension is matched with case, and weights in an ordinary sub-folder do not count,
    // though a .mlmodelc folder does.
    const Case cases[] = {
        {"consolidated weights, no index", {{"model.safetensors", "w"}}, true},
        {"upper-case extension", {{"X.SAFETENSORS", "w"}}, false},
        {"compiled model folder", {{"encoder.mlmodelc/weights.bin", "w"}}, true},
        {"index and config only", {{"model.safetensors.index.json", twoShards}, {"config.json", "{}"}}, false},
        {"one shard missing",
         {{"model.safetensors.index.json", twoShards}, {"model-00001-of-00002.safetensors", "w"}},
         false},
        {"all shards",
         {{"model.safetensors.index.json", twoShards},
          {"model-00001-of-00002.safetensors", "w"},
          {"model-00002-of-00002.safetensors", "w"}},
         true},
        {"index not JSON", {{"model.safetensors.index.json", "{nope"}, {"model.safetensors", "w"}}, true},
        {"weight map with a number", {{"model.safetensors.index.json", R"({"weight_map":{"a":1}})"}, {"x.safetensors", "w"}}, true},
        {"weight in a sub-folder only", {{"sub/model.safetensors", "w"}}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        TempFolder temp;
        for (const auto& [path, content] : c.files)
            writeFile(temp / path, content);
        EXPECT_EQ(HF::weightsExist(temp.path()), c.populated) << c.name;
    }
    EXPECT_FALSE(HF::weightsExist("/nonexistent/folder"));
}

TEST(ModelCacheTest, MissingShardIsLogged) {
    TempFolder temp;
    writeFile(temp / "model.safetensors.index.json", R"({"weight_map":{"a":"s1.safetensors","b":"s2.safetensors"}})");
    writeFile(temp / "s1.safetensors", "w");
    // The capture has to exist before the call whose log lines it should collect. Only s2 is
    // absent, so exactly one line is expected.
    AudioLog::LogCapture capture;
    EXPECT_FALSE(HF::weightsExist(temp.path()));
    const auto lines = capture.messages("Download");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "weightsExist: missing shard s2.safetensors in " + temp.path().string());
}

TEST(ModelCacheTest, OfflineCheck) {
    TempFolder temp;
    std::vector<double> reports;
    // The fourth argument turns offline mode on. A miss must throw before any progress is sent, so
    // a caller never sees a download that seems to have begun.
    const auto e = downloadErrorOf([&] {
        HF::downloadWeights("o/n", temp.path(), {}, true, {}, [&](double f) { reports.push_back(f); });
    });
    EXPECT_EQ(std::string(e.what()),
              "Failed to download: o/n offline cache miss: no model weights in " + temp.path().string());
    EXPECT_TRUE(reports.empty());

    // Weights without the tokenizer pass: offline mode looks at weights only.
    writeFile(temp / "model.safetensors", "w");
    HF::downloadWeights("o/n", temp.path(), {"tokenizer.json"}, true, {}, [&](double f) { reports.push_back(f); });
    // A single 1.0 is reported although tokenizer.json was asked for and is absent.
    EXPECT_EQ(reports, std::vector<double>{1.0});
}

TEST(ModelCacheTest, RemoteFileNames) {
    EXPECT_EQ(HF::validatedRemoteFileName("model.safetensors"), "model.safetensors");
    // This check takes a single name, so it is stricter than the relative-path check: a slash, a
    // leading dot and ".." inside a name are all refused. "a..b" fails here but passes there.
    for (std::string bad : {"", ".env", "a/b", "a..b", "a b", "a/", "x\n"}) {
        const auto e = downloadErrorOf([&] { HF::validatedRemoteFileName(bad); });
        EXPECT_EQ(e.subject(), bad);
    }
}

TEST(ModelCacheTest, RelativePaths) {
    // Here ".." matters only as a whole path component, and hidden names are allowed.
    for (std::string ok : {"sub/dir/file.json", ".cache/x", "a..b", "config/.keep"})
        EXPECT_EQ(HF::validatedRelativePath(ok), ok);
    // Empty components are refused wherever they occur, so "a//b" and "a/" both fail, and so does
    // the empty path.
    for (std::string bad : {"/etc/passwd", "a//b", "a/", "./a", "a/../b", "a/b c", "", "..", "a/\x01"}) {
        const auto e = downloadErrorOf([&] { HF::validatedRelativePath(bad); });
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidRemoteFileName) << bad;
        EXPECT_EQ(e.subject(), bad);
    }
}

TEST(ModelCacheTest, LocalPathStaysInsideTheFolderAfterResolvingLinks) {
    TempFolder temp;
    TempFolder outside;
    const fs::path folder = temp / "model";
    fs::create_directories(folder);
    // The file need not exist yet, since the check runs before a download creates it.
    EXPECT_EQ(HF::validatedLocalPath(folder, "sub/file.bin"), folder / "sub/file.bin");
    EXPECT_EQ(downloadErrorOf([&] { HF::validatedLocalPath(folder, "../file.bin"); }).subject(), "../file.bin");

    // A folder link or a file link that leads out is refused; one that stays inside is fine.
    fs::create_directory_symlink(outside.path(), folder / "escape");
    // The link is made before its target, which a symbolic link permits. The target is then
    // written so that the link resolves to a real file outside the folder.
    fs::create_symlink(outside / "target.bin", folder / "leak.bin");
    writeFile(outside / "target.bin", "secret");
    fs::create_directories(folder / "real");
    fs::create_directory_symlink(folder / "real", folder / "alias");
    EXPECT_EQ(downloadErrorOf([&] { HF::validatedLocalPath(folder, "escape/file.bin"); }).subject(),
              "escape/file.bin");
    EXPECT_EQ(downloadErrorOf([&] { HF::validatedLocalPath(folder, "leak.bin"); }).subject(), "leak.bin");
    // The path comes back as it was asked for, through "alias", not rewritten to "real". Resolving
    // links serves only to decide whether the path is accepted.
    EXPECT_EQ(HF::validatedLocalPath(folder, "alias/file.bin"), folder / "alias/file.bin");
}

} // namespace
