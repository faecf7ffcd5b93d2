/*
 * Checks how the settings record turns into JSON and back, and how loading repairs what it finds
 * in storage. Plain tests call the decoder and encoder directly, on documents made by laying
 * changes over one set of required keys. Fixture tests first put a document in an in-memory store,
 * may add a model list and a model file in a temporary folder, then load and compare both the
 * returned settings and what was written back. The store lasts for a whole test, so a second load
 * sees what the first one left.
 */
#include "Hushwright/App/AppSettings.h"

#include <gtest/gtest.h>

#include "support/HostileFiles.h"
#include "support/ModelFixtures.h"

using Hushwright::AppSettings;
using Hushwright::RecordingKey;
using VoiceCore::EngineID;
using VoiceCore::WritingStyle;

namespace {

// The members of a JSON object without its braces, which document() adds. These values must equal
// those of a default AppSettings, since DefaultRecordWritesOnlyTheRequiredKeys compares the two.
constexpr const char* requiredKeys =
    R"("engine":"whisperTurbo","memoryPolicy":"auto3min","recordingMode":"hold","shortcut":"fn",)"
    R"("modelPaths":{},"automaticPaste":true,"correctionLearningEnabled":false)";

// The default document with the keys of `changes` (a JSON object text) set on top.
std::string document(const std::string& changes = "{}") {
    auto object = VoiceCore::json::parse("{" + std::string(requiredKeys) + "}");
    // A key in `changes` replaces the whole value: {"engine":"gemini"} swaps the engine and leaves
    // the other six keys as they were.
    object.update(VoiceCore::json::parse(changes));
    // Dumping the parsed object, not the literal, gives the serializer's own layout, which the
    // exact text comparison with encoded() needs.
    return object.dump();
}

TEST(AppSettings, RoundTripsEveryField) {
    AppSettings settings;
    settings.engine = EngineID::qwen17;
    settings.memoryPolicy = VoiceCore::MemoryPolicy::keepLoaded;
    settings.recordingMode = VoiceCore::RecordingMode::toggle;
    settings.shortcut = RecordingKey::custom;
    settings.customShortcut = VoiceCore::RecordingKeyBinding(49, true);
    settings.modelPaths = {{"qwen17", "/m/q"}, {"soniox", "stt-rt-v5"}};
    settings.automaticPaste = false;
    settings.whisperPreferenceRevision = 1;
    settings.languagePreferences = VoiceCore::RecognitionLanguagePreferences(VoiceCore::RecognitionLanguage::english);
    settings.recordingPreviewEnabled = false;
    settings.cloudBaseURL = "";
    settings.fillerRemovalEnabled = false;
    settings.cloudTermsEnabled = true;
    settings.soundFeedbackEnabled = false;
    settings.styleRewriteEnabled = true;
    settings.styleRules = std::vector<VoiceCore::StyleRule>{{"com.example.mail", "Mail", WritingStyle::business}};
    settings.styleModel = "";
    settings.correctionLearningEnabled = true;
    // Once through the text and once through the JSON value alone, so a failure of only the first
    // points at writing or parsing the text.
    EXPECT_EQ(AppSettings::fromJSON(VoiceCore::json::parse(settings.encoded())), settings);
    EXPECT_EQ(AppSettings::fromJSON(settings.toJSON()), settings);
}

TEST(AppSettings, DefaultRecordWritesOnlyTheRequiredKeys) {
    // Optional fields that were never set must be left out, not written as null.
    EXPECT_EQ(AppSettings{}.encoded(), document());
    EXPECT_EQ(AppSettings::fromJSON(VoiceCore::json::parse(document())), AppSettings{});
}

TEST(AppSettings, DecodingTable) {
    struct Case {
        std::string text;
        bool decodes;
    };
    // An optional field may be absent or null, but one present with a wrong type or an unknown
    // name fails the whole document instead of falling back to its default.
    const Case cases[] = {
        {document(), true},
        {document(R"({"someFutureKey":[1,2]})"), true},                      // extra key ignored
        {document(R"({"cloudBaseURL":null,"styleRules":null})"), true},       // null optional = absent
        {document(R"({"engine":"gemini"})"), true},        // retired case still decodes
        {R"({"engine":"whisperTurbo"})", false},                           // required keys missing
        {document(R"({"styleRules":[{"bundleID":"a","appName":"A","style":"shouty"}]})"), false},
        {document(R"({"styleRules":[{"bundleID":"a","style":"polite"}]})"), false},
        {document(R"({"styleRules":{}})"), false},
        {document(R"({"styleRewriteEnabled":"yes"})"), false},
        {document(R"({"customShortcut":{"keyCode":49}})"), false},
        {document(R"({"languagePreferences":{"primary":"de"}})"), false},
        {document(R"({"whisperPreferenceRevision":"1"})"), false},
        {"[]", false},
    };
    for (const auto& c : cases) {
        if (c.decodes)
            EXPECT_NO_THROW(AppSettings::fromJSON(VoiceCore::json::parse(c.text))) << c.text;
        else
            EXPECT_THROW(AppSettings::fromJSON(VoiceCore::json::parse(c.text)), VoiceCore::JsonDecodingError)
                << c.text;
    }
    // Each required key, left out or given a raw string that names no case, spoils the whole document.
    for (const char* key : {"engine", "memoryPolicy", "recordingMode", "shortcut", "modelPaths", "automaticPaste",
                            "correctionLearningEnabled"}) {
        // Parsed anew for each key, so that only the key under test is damaged.
        auto object = VoiceCore::json::parse(document());
        object.erase(key);
        EXPECT_THROW(AppSettings::fromJSON(object), VoiceCore::JsonDecodingError) << key;
        // Puts the erased key back. For the enum fields the string is an unknown name, for
        // modelPaths and the two booleans it is the wrong type; both must throw.
        object[key] = "noSuchCase";
        EXPECT_THROW(AppSettings::fromJSON(object), VoiceCore::JsonDecodingError) << key;
    }
}

TEST(AppSettings, EffectiveMeaningOfAbsentFields) {
    AppSettings settings;
    EXPECT_TRUE(settings.effectiveRecordingPreview());
    EXPECT_TRUE(settings.effectiveFillerRemoval());
    EXPECT_TRUE(settings.effectiveSoundFeedback());
    EXPECT_FALSE(settings.effectiveCloudTerms());
    EXPECT_EQ(settings.effectiveLanguages(),
              VoiceCore::RecognitionLanguagePreferences(VoiceCore::RecognitionLanguage::japanese,
                                                        VoiceCore::RecognitionLanguage::english));
    settings.engine = EngineID::soniox;
    settings.modelPaths = {{"whisperTurbo", "/w.bin"}};
    // The path is looked up under the selected engine's own name, so the whisperTurbo entry is not
    // lent to another engine.
    EXPECT_EQ(settings.modelPath(), "");
    settings.engine = EngineID::whisperTurbo;
    EXPECT_EQ(settings.modelPath(), "/w.bin");
}

class AppSettingsLoad : public ::testing::Test {
protected:
    AppSettings load() {
        // With whisperModelIsValid left empty, load() still has to tell a valid model file from a
        // bad one, which WhisperSwitchRunsOnceForAValidModel relies on.
        return AppSettings::load({.defaults = defaults,
                                  .modelLocations = bundleList,
                                  .removeRetiredKeys = [this] { ++retiredKeyRemovals; },
                                  .whisperModelIsValid = {}});
    }
    void store(const std::string& text) { defaults.setData(AppSettings::defaultsKey, text); }
    // Needs a stored document: the optional is dereferenced unchecked, so call it after store() or
    // load().
    VoiceCore::JsonValue stored() { return VoiceCore::json::parse(*defaults.data(AppSettings::defaultsKey)); }
    std::filesystem::path writeBundleList(const std::string& text) {
        // Until this is set, load() gets no model list at all, so call writeBundleList() before
        // load(). A second call overwrites the same file.
        bundleList = folder.path() / "ModelLocations.json";
        ModelFixtures::writeFile(*bundleList, text);
        return *bundleList;
    }
    std::filesystem::path validWhisperFile() {
        auto file = folder.path() / "ggml-large-v3-turbo.bin";
        ModelFixtures::writeGGMLFile(file, {}, ModelFixtures::kMinimumModelBytes);
        return file;
    }

    ModelFixtures::TemporaryFolder folder;
    Platform::MemoryUserDefaults defaults;
    std::optional<std::filesystem::path> bundleList;
    int retiredKeyRemovals = 0;
};

TEST_F(AppSettingsLoad, FirstLaunchStoresTheRequiredKeysAndTheMarker) {
    const auto settings = load();
    EXPECT_EQ(settings.whisperPreferenceRevision, 1);
    // A fresh user's recording key is right Alt: most PC keyboards never send Fn.
    EXPECT_EQ(settings.shortcut, RecordingKey::rightOption);
    auto expected = VoiceCore::json::parse(document(R"({"whisperPreferenceRevision":1,"shortcut":"rightOption"})"));
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(retiredKeyRemovals, 1);
}

TEST_F(AppSettingsLoad, UndecodableDocumentIsKeptAsideThenReset) {
    // In turn an unknown engine name, text that is not JSON, and a document lacking required keys.
    // The last one's engine and path are readable, yet nothing of it is salvaged.
    for (const std::string& bad :
         {document(R"({"engine":"whisperTurbo2"})"), std::string("not json at all \xff"),
          std::string(R"({"engine":"qwen06","modelPaths":{"qwen06":"/m/q"}})")}) {
        store(bad);
        const auto settings = load();
        EXPECT_EQ(settings.engine, EngineID::whisperTurbo) << bad;
        EXPECT_TRUE(settings.modelPaths.empty()) << bad;
        // The store is not cleared between turns, so from the second turn on this also shows that
        // a newer bad document replaces the one kept before.
        EXPECT_EQ(defaults.data(AppSettings::undecodableBackupKey), bad);
        EXPECT_EQ(AppSettings::fromJSON(stored()), settings);
    }
}

TEST_F(AppSettingsLoad, AStoredKeyStaysWhateverTheNewDefault) {
    store(document(R"({"whisperPreferenceRevision":1})"));
    EXPECT_EQ(load().shortcut, RecordingKey::fn);
    store("not json at all");
    EXPECT_EQ(load().shortcut, RecordingKey::rightOption) << "a reset record is a fresh one";
}

TEST_F(AppSettingsLoad, ExtraKeyDisappearsAtTheWriteBack) {
    // The marker is already 1, so the write-back is seen to happen even when the one-time switch
    // has nothing to do.
    store(document(R"({"whisperPreferenceRevision":1,"fromTheFuture":true})"));
    load();
    EXPECT_FALSE(stored().contains("fromTheFuture"));
    EXPECT_FALSE(defaults.data(AppSettings::undecodableBackupKey));
}

TEST_F(AppSettingsLoad, RetiredEngineMovesToWhisperAndTakesTheBundlePath) {
    const auto whisper = validWhisperFile();
    writeBundleList(R"({"whisperTurbo":")" + whisper.string() + R"(","qwen06":"/does/not/exist"})");
    // Marker 1 rules out the one-time switch as the cause of the move to whisperTurbo. The retired
    // engine's path entry must go too, and the listed qwen06 path, which does not exist, must not
    // be taken over.
    store(document(R"({"whisperPreferenceRevision":1,"engine":"gemini",)"
                   R"("modelPaths":{"gemini":"gemini-2.0","whisperTurbo":""}})"));
    const auto settings = load();
    EXPECT_EQ(settings.engine, EngineID::whisperTurbo);
    EXPECT_EQ(settings.modelPaths, (std::map<std::string, std::string>{{"whisperTurbo", whisper.string()}}));
    EXPECT_EQ(retiredKeyRemovals, 1);
}

TEST_F(AppSettingsLoad, BundleListNeverOverridesAStoredPath) {
    const auto whisper = validWhisperFile();
    writeBundleList(R"({"whisperTurbo":")" + whisper.string() + R"("})");
    AppSettings mine;
    // The stored path wins although its file is missing and the list offers a valid one.
    mine.modelPaths = {{"whisperTurbo", "/gone/model.bin"}};
    mine.whisperPreferenceRevision = 1;
    store(mine.encoded());
    EXPECT_EQ(load().modelPaths.at("whisperTurbo"), "/gone/model.bin");
}

TEST_F(AppSettingsLoad, BadBundleListsAreSkipped) {
    // An array, a path that is a number, and cut-off text: each leaves the paths empty and must
    // not make load() fail.
    for (const char* text : {"[]", R"({"whisperTurbo":3})", "{"}) {
        writeBundleList(text);
        EXPECT_TRUE(load().modelPaths.empty()) << text;
    }
}

// The list sits in the installed folder; whatever was put in its place is not read.
TEST(ModelLocations, APlacedListNeitherBlocksNorIsRead) {
    ModelFixtures::TemporaryFolder folder;
    const auto file = folder.path() / "ModelLocations.json";
    ModelFixtures::writeFile(file, R"({"whisperTurbo":"/m.bin"})");
    // Shows first that the ordinary file is read, so the refusals below come from what was put in
    // its place.
    EXPECT_EQ(AppSettings::readModelLocations(file), (std::map<std::string, std::string>{{"whisperTurbo", "/m.bin"}}));
    for (const auto& c : HostileFiles::cases) {
        SCOPED_TRACE(c.name);
        HostileFiles::place(file, c.kind, R"({"whisperTurbo":"/m.bin"})", AppSettings::largestModelLocationsBytes);
        // Expects no value at all; an empty map inside the optional would fail here.
        EXPECT_FALSE(HostileFiles::runFreeingFifo(file, [&] { return AppSettings::readModelLocations(file); }));
    }
}

TEST_F(AppSettingsLoad, WhisperSwitchRunsOnceForAValidModel) {
    const auto whisper = validWhisperFile();
    auto invalid = folder.path() / "small.bin";
    ModelFixtures::writeFile(invalid, "lmgg");
    struct Case {
        std::optional<std::int64_t> marker;
        std::filesystem::path path;
        EngineID expected;
    };
    // A marker other than 1, absent or 2, lets the switch run, but only with a valid model. At 1
    // the user's choice of qwen06 stands.
    for (const Case& c : {Case{std::nullopt, whisper, EngineID::whisperTurbo}, Case{2, whisper, EngineID::whisperTurbo},
                          Case{1, whisper, EngineID::qwen06}, Case{std::nullopt, invalid, EngineID::qwen06}}) {
        AppSettings mine;
        mine.engine = EngineID::qwen06;
        mine.modelPaths = {{"whisperTurbo", c.path.string()}};
        mine.whisperPreferenceRevision = c.marker;
        store(mine.encoded());
        const auto settings = load();
        EXPECT_EQ(settings.engine, c.expected) << c.path << " marker " << c.marker.value_or(-1);
        // The marker becomes 1 even when the model was invalid, so the chance is used up: by the
        // third case, a valid file added later no longer changes the engine.
        EXPECT_EQ(settings.whisperPreferenceRevision, 1);
        EXPECT_EQ(stored()["whisperPreferenceRevision"], 1);
    }
}

TEST(AppSettingsSave, ReportsTheReadBack) {
    Platform::MemoryUserDefaults defaults;
    AppSettings settings;
    // save() hands the encoded bytes to the function it is given, and that function's answer
    // decides the result.
    EXPECT_TRUE(settings.save([&](std::string_view bytes) { return AppSettings::persist(defaults, bytes); }));
    EXPECT_EQ(defaults.data(AppSettings::defaultsKey), settings.encoded());
    defaults.failWrites = true;
    // Makes the new bytes differ from those stored above; otherwise reading back the old document
    // would look like a successful write.
    settings.automaticPaste = false;
    EXPECT_FALSE(settings.save([&](std::string_view bytes) { return AppSettings::persist(defaults, bytes); }));
    settings.styleModel = std::string("\xff\xfe");  // not UTF-8: cannot be encoded
    defaults.failWrites = false;
    bool called = false;
    // The function would answer true, so false can only come from save() itself, which must give
    // up before passing on any bytes.
    EXPECT_FALSE(settings.save([&](std::string_view) { return called = true; }));
    EXPECT_FALSE(called);
}

} // namespace
