/*
 * Checks how a repository listing becomes a file manifest and how shard indexes and safetensors
 * headers decide which weights are kept. The first tests feed JSON, link headers and small files
 * straight to the parsing functions. The listing tests then use the test hub, where pages are
 * fetched one after another through their next links and merged. Two helpers build the input, one
 * a listing page and one a minimal safetensors file. Broken listings raise errors, whereas an
 * unusable shard index leaves the files as they were.
 */
#include "AudioCommon/AudioLog.h"
#include "DownloadTestSupport.h"
#include "Platform/Sha256.h"

using namespace AudioCommon;
namespace HF = AudioCommon::HuggingFaceDownloader;
using namespace DownloadTest;

namespace {

// Builds a listing page in which each file has size 1 and no digest. The paths go in unescaped, so
// they must not contain quotes or backslashes.
std::string page(std::initializer_list<std::string> paths) {
    std::string out = "[";
    for (const auto& p : paths)
        out += (out.size() > 1 ? "," : "") + std::string(R"({"type":"file","path":")") + p + R"(","size":1})";
    return out + "]";
}

TEST(TreePageTest, EntriesBecomeFiles) {
    const std::string upper(64, 'A');
    const std::string data = R"([
        {"type":"directory","path":"sub"},
        {"type":"file","path":"big.safetensors","size":5,"lfs":{"size":1234,"oid":"sha256:)" + upper + R"("}},
        {"type":"file","path":"short.bin","size":7,"lfs":{"oid":")" + std::string(40, 'a') + R"("}},
        {"type":"file","path":"bare.txt"},
        {"type":"file","path":"frac.bin","size":12.9},
        {"type":"file","path":""},
        {"type":"file"},
        {"type":"file","path":"x","size":"12"}
    ])";
    // For the big file the lfs size 1234 replaces 5, and its digest loses the "sha256:" prefix and
    // becomes lower case. A 40-character oid is no SHA-256, so that file has no digest. 12.9 is
    // cut to 12, a missing or textual size becomes 0, and directories and entries without a usable
    // path are dropped.
    const std::vector<RepoFile> expected{
        {"big.safetensors", 1234, std::string(64, 'a')},
        {"short.bin", 7, std::nullopt},
        {"bare.txt", 0, std::nullopt},
        {"frac.bin", 12, std::nullopt},
        {"x", 0, std::nullopt},
    };
    EXPECT_EQ(HF::parseTreePage(data, "o/n"), expected);
}

TEST(TreePageTest, MalformedPages) {
    // One entry that is not an object spoils the whole page, even after a good one. Skipping it
    // could silently leave files out of the manifest.
    for (std::string bad : {"not json", "{}", "[1]", R"([{"type":"file","path":"a"}, "b"])", ""}) {
        EXPECT_EQ(downloadErrorOf([&] { HF::parseTreePage(bad, "o/n"); }).subject(), "o/n: malformed tree listing")
            << bad;
    }
}

TEST(TreePageTest, NextPageLink) {
    // The target must be a URL in angle brackets, and rel may be quoted or bare. With several
    // links the one marked next is picked, wherever it stands. The parameter name is matched with
    // case, so REL finds nothing.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"(<https://h/p2>; rel="next")", "https://h/p2"},
        {"<https://h/p2>; rel=next", "https://h/p2"},
        {R"(<https://h/p0>; rel="prev")", std::nullopt},
        {R"(<https://h/p0>; rel="prev", <https://h/p2>;rel="next")", "https://h/p2"},
        {R"(https://h/p2; rel="next")", std::nullopt},
        {R"(<not a url>; rel="next")", std::nullopt},
        {R"(<https://h/p2>)", std::nullopt},
        {R"(<https://h/p2>; REL="next")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [header, url] : cases)
        EXPECT_EQ(HF::nextPageURL(header), url) << header;
}

TEST(ManifestTest, GlobsAndLookups) {
    const RepoManifest manifest{"o/n", "main",
                                {{"config.json", 2, {}},
                                 {"sub/config.json", 3, {}},
                                 {"model.safetensors", 10, {}},
                                 {"sub/part.safetensors", 20, {}},
                                 {".hidden.safetensors", 5, {}}}};
    auto paths = [](const std::vector<RepoFile>& files) {
        std::vector<std::string> out;
        for (const auto& f : files)
            out.push_back(f.path);
        return out;
    };
    using V = std::vector<std::string>;
    // An empty pattern list selects the whole manifest, not nothing.
    EXPECT_EQ(paths(manifest.matching({})).size(), 5u);
    EXPECT_EQ(paths(manifest.matching({"config.json"})), V{"config.json"});
    // The star also crosses "/" and matches a leading dot, unlike in a typical shell, whereas a
    // plain name matches only that exact path.
    EXPECT_EQ(paths(manifest.matching({"*.json"})), (V{"config.json", "sub/config.json"}));
    // The model.safetensors file fits both patterns but appears once, and the result keeps the
    // manifest's order rather than that of the patterns.
    EXPECT_EQ(paths(manifest.matching({"*.safetensors", "model.*"})),
              (V{"model.safetensors", "sub/part.safetensors", ".hidden.safetensors"}));
    EXPECT_EQ(paths(manifest.matching({"[!m]*.safetensors"})), (V{"sub/part.safetensors", ".hidden.safetensors"}));
    EXPECT_EQ(manifest.file("sub/config.json")->size, 3);
    EXPECT_EQ(manifest.file("Config.json"), nullptr);
    EXPECT_EQ(manifest.totalBytes(), 40);
}

TEST(ManifestTest, ShardIndexDropsUnnamedWeights) {
    const std::vector<RepoFile> files{{"config.json", 1, {}},
                                      {"model.safetensors", 1, {}},
                                      {"model-00001-of-00002.safetensors", 1, {}},
                                      {"model-00002-of-00002.safetensors", 1, {}},
                                      {"model.safetensors.index.json", 1, {}}};
    const std::string index =
        R"({"weight_map":{"a":"model-00001-of-00002.safetensors","b":"model-00002-of-00002.safetensors"}})";
    auto kept = HF::applyingShardIndex(files, index);
    // Only the consolidated model.safetensors goes, since it is a weight file the index does not
    // name. The config and the index are not weights and stay.
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const RepoFile& f) { return f.path == "model.safetensors"; }),
              0);
    // An empty map is treated as unusable; taken literally, it would name no weights and drop them
    // all.
    for (std::string unusable : {"nope", "[]", R"({"weight_map":{}})", R"({"weight_map":{"a":1}})", "{}"})
        EXPECT_EQ(HF::applyingShardIndex(files, unusable), files) << unusable;
}

// Lays out a safetensors file: the header length in 8 bytes, least significant first, then the
// JSON header, then 16 filler bytes as tensor data. For the header "{}" the length is 2, so the
// first byte is 2 and the other seven are 0. Shifting gives this order on any host.
std::string safetensors(const std::string& header) {
    std::string out(8, '\0');
    std::uint64_t n = header.size();
    for (int i = 0; i < 8; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return out + header + std::string(16, '\x01');
}

TEST(ManifestTest, LocalDigestAndTensorNames) {
    TempFolder temp;
    writeFile(temp / "empty", "");
    EXPECT_EQ(HF::fileSHA256(temp / "empty"), Platform::Sha256::hexDigest(""));
    const std::string big(5 << 20, 'z'); // more than one read
    writeFile(temp / "big", big);
    EXPECT_EQ(HF::fileSHA256(temp / "big"), Platform::Sha256::hexDigest(big));
    EXPECT_EQ(HF::fileSHA256(temp / "missing"), std::nullopt);

    writeFile(temp / "ok.safetensors", safetensors(R"({"__metadata__":{},"a":{},"b":{}})"));
    // The "__metadata__" key belongs to the format and is not a tensor, so it is left out.
    EXPECT_EQ(HF::safetensorsTensorNames(temp / "ok.safetensors"), (std::set<std::string>{"a", "b"}));
    std::string zero(8, '\0');
    writeFile(temp / "zero", zero + "{}");
    // Construction from the literal stops at its first zero byte. The resize therefore supplies
    // the full 8 bytes, and the two assignments set the length: 1 + 8 * 2^24.
    std::string huge = "\x01\x00\x00\x08\x00\x00\x00\x00";
    huge.resize(8, '\0');
    huge[0] = 1;
    huge[3] = 8; // 134,217,729
    writeFile(temp / "huge", huge);
    // Nine bytes are the length field and "{" alone, so the header ends before the 2 bytes it
    // announces.
    writeFile(temp / "short", safetensors("{}").substr(0, 9));
    // This header is valid JSON but not an object, so it has no tensor names to give.
    writeFile(temp / "array", safetensors("[1]"));
    for (std::string bad : {"zero", "huge", "short", "array", "missing"})
        EXPECT_EQ(HF::safetensorsTensorNames(temp / bad), std::nullopt) << bad;
}

TEST(ManifestTest, RedundantConsolidatedWeights) {
    const std::string index = R"({"weight_map":{"a":"s1.safetensors","b":"s2.safetensors"}})";
    struct Case {
        const char* name;
        std::string index;
        std::string consolidatedHeader;
        bool secondShard;
        bool removed;
    };
    // The consolidated file is deleted only if the shards can replace it entirely: the index is
    // usable and does not name it, the listed shards exist, and its tensors, at least one, all
    // appear in the index. "c" is in no shard, so deleting that file would lose data.
    const Case cases[] = {
        {"covered", index, R"({"a":{},"b":{}})", true, true},
        {"one shard missing", index, R"({"a":{},"b":{}})", false, false},
        {"extra tensor", index, R"({"a":{},"c":{}})", true, false},
        {"index lists it as a shard", R"({"weight_map":{"a":"model.safetensors","b":"s2.safetensors"}})",
         R"({"a":{}})", true, false},
        {"no tensors", index, R"({"__metadata__":{}})", true, false},
        {"index unusable", "nope", R"({"a":{}})", true, false},
    };
    for (const auto& c : cases) {
        TempFolder temp;
        writeFile(temp / "model.safetensors", safetensors(c.consolidatedHeader));
        // The shard holds just "w", yet the covered case still removes the file, so a shard's
        // presence is what counts, not its content.
        writeFile(temp / "s1.safetensors", "w");
        if (c.secondShard)
            writeFile(temp / "s2.safetensors", "w");
        HF::removeRedundantConsolidatedWeights(temp.path(), c.index);
        EXPECT_EQ(!fs::exists(temp / "model.safetensors"), c.removed) << c.name;
    }
}

// Adds nothing to the base fixture; it gives these tests their own suite name.
class ListingTest : public HubTest {};

TEST_F(ListingTest, PagesAreFollowedAndRepeatedPathsTakenOnce) {
    // The second page repeats "b", as can happen when a listing shifts between requests. The first
    // occurrence keeps its place.
    hub.setRawListing(model, {page({"a", "b"}), page({"b", "c"}), page({"d"})});
    hub.start();
    env.set("HF_TOKEN", "secret");
    const auto manifest = HF::fetchManifest(model, "main");
    std::vector<std::string> paths;
    for (const auto& f : manifest.files)
        paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(manifest.modelId, model);
    EXPECT_EQ(manifest.revision, "main");
    // Three pages mean three requests, and the token must accompany each one, not just the first.
    EXPECT_EQ(hub.authorizationHeaders(), std::vector<std::string>(3, "Bearer secret"));
}

TEST_F(ListingTest, PageLimit) {
    std::vector<std::string> pages;
    for (int i = 0; i < 64; ++i)
        pages.push_back(page({"f" + std::to_string(i)}));
    hub.setRawListing(model, pages);
    hub.start();
    EXPECT_EQ(HF::fetchManifest(model, "main").files.size(), 64u);

    // One page more is an error rather than a list cut off at 64, because a caller could not tell
    // a shortened manifest from a full one. The limit also ends a listing whose links never stop.
    pages.push_back(page({"f64"}));
    hub.setRawListing(model, pages);
    EXPECT_EQ(downloadErrorOf([&] { HF::fetchManifest(model, "main"); }).subject(),
              model + ": tree listing exceeded 64 pages");
}

TEST_F(ListingTest, FailuresAreClearErrors) {
    hub.addFile(model, "a", "x");
    hub.start();
    EXPECT_EQ(downloadErrorOf([&] { HF::fetchManifest("quarnel/missing", "main"); }).subject(),
              "quarnel/missing: tree listing HTTP 404");

    hub.setRawListing(model, {"<html>not json</html>"});
    EXPECT_EQ(downloadErrorOf([&] { HF::fetchManifest(model, "main"); }).subject(), model + ": malformed tree listing");

    // The next page must stay on the configured host, so the token does too.
    hub.setRawListing(model, {page({"a"}), page({"b"})});
    hub.setLinkOverride(R"(<https://elsewhere.example/api/next>; rel="next")");
    const auto e = downloadErrorOf([&] { HF::fetchManifest(model, "main"); });
    EXPECT_EQ(e.subject(), model + ": tree listing links to another host: https://elsewhere.example/api/next");

    EXPECT_EQ(downloadErrorOf([&] { HF::fetchManifest("../etc", "main"); }).kind(),
              DownloadError::Kind::invalidRemoteFileName);
}

TEST_F(ListingTest, ShardIndexIsFetchedOnlyWhenListed) {
    hub.addFile(model, "model.safetensors.index.json", R"({"weight_map":{"a":"s.safetensors"}})");
    hub.setLinkOverride("");
    hub.start();
    const auto manifest = HF::fetchManifest(model, "main");
    EXPECT_EQ(HF::fetchShardIndex(model, manifest), R"({"weight_map":{"a":"s.safetensors"}})");
    // A manifest that does not list the index gives no value, which avoids a request bound to
    // fail.
    EXPECT_EQ(HF::fetchShardIndex(model, RepoManifest{model, "main", {}}), std::nullopt);

    hub.setFault(model, "model.safetensors.index.json", TestSupport::HubFault::notFound);
    // The capture starts after the successful calls, so the single line can come only from the
    // failed fetch. A listed index that cannot be fetched is logged and gives no value instead of
    // throwing.
    AudioLog::LogCapture capture;
    EXPECT_EQ(HF::fetchShardIndex(model, manifest), std::nullopt);
    EXPECT_EQ(capture.messages("Download"), std::vector<std::string>{"Could not fetch shard index for " + model});
}

} // namespace
