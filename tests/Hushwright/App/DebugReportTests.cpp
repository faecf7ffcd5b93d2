#include "Hushwright/App/DebugReport.h"

#include <gtest/gtest.h>

#include "support/ModelFixtures.h"

using namespace Hushwright;
using VoiceCore::EngineID;

namespace {

TEST(DebugReport, HomeAbbreviationComparesWholeComponents) {
    struct Case {
        const char *path, *home, *shown;
    };
    for (const Case& c : {Case{"/home/al/x", "/home/al", "~/x"}, Case{"/home/alice/x", "/home/al", "/home/alice/x"},
                          Case{"/home/al", "/home/al/", "~"}, Case{"/opt/m.bin", "/home/al", "/opt/m.bin"},
                          Case{"/m.bin", "/", "/m.bin"}, Case{"/home/al/x", "", "/home/al/x"}})
        EXPECT_EQ(DebugReport::abbreviateHome(c.path, c.home), c.shown) << c.path << " in " << c.home;
}

TEST(DebugReport, UrlsAreShownWithoutUserInformationOrQuery) {
    struct Case {
        const char *url, *shown;
    };
    for (const Case& c : {Case{"https://api.openai.com/v1", "https://api.openai.com/v1"},
                          Case{"https://user:secret@llm.example/v1?api_key=sk-1#x", "https://llm.example/v1"},
                          Case{"http://llm.example:8080/v1/?k=1", "http://llm.example:8080/v1/"},
                          Case{"llm.example/v1/a@b", "llm.example/v1/a@b"}})
        EXPECT_EQ(DebugReport::displayURL(c.url), c.shown) << c.url;
}

TEST(DebugReport, ModelPresence) {
    ModelFixtures::TemporaryFolder folder;
    const auto qwen = folder.path() / "qwen";
    ModelFixtures::writeFile(qwen / "config.json", "{}");
    const auto whisper = folder.path() / "bad-whisper.bin";
    ModelFixtures::writeFile(whisper, "not a model");
    EXPECT_EQ(DebugReport::modelPresence(EngineID::qwen06, qwen.string()), "重みファイルなし");
    EXPECT_EQ(DebugReport::modelPresence(EngineID::whisperTurbo, (folder.path() / "none.bin").string()), "ファイルなし");
    EXPECT_EQ(DebugReport::modelPresence(EngineID::whisperTurbo, whisper.string()), "あり");
    ModelFixtures::writeFile(qwen / "model.safetensors", "");
    EXPECT_EQ(DebugReport::modelPresence(EngineID::qwen17, qwen.string()), "あり");
}

} // namespace
