// The cloud block and its provider sheet: rows by key state and engine, the
// confirmations, the save order (URL check, keyring, settings) with each step
// failing, the base-URL and key inputs that must be refused, the keyring read
// only when the block is built (never for a redraw), and a round trip through
// the real keyring (libsecret over the test session's gnome-keyring).
#include "Hushwright/UI/CloudSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "Hushwright/Recognition/CloudKeychain.h"
#include "Platform/Linux/LibsecretStore.h"
#include "SettingsFixture.h"
#include "support/FakeSecretStore.h"

namespace {

using namespace Hushwright;
using namespace Hushwright::UI;
using VoiceCore::CloudProvider;
using VoiceCore::EngineID;

// Exercises the cloud block and its sheet as plain models, without QML, against a controller
// fixture and, up to the last test, a fake secret store. Rows join two sources: the settings,
// whose edits show at once, and the key state, which is read by appear() and brought up to date by
// the sheet's own save or removal. Index 0 is Soniox and index 1 the OpenAI-compatible provider,
// for rows, use() and editKey() alike. A sheet belongs to its block and is reached through it.
constexpr const char* urlMessage = "APIのURLが正しくありません（https:// で始まる必要があります）";

TEST(CloudInput, BaseURLsTheSheetRefuses) {
    const struct {
        std::string typed;
        bool refused;
    } cases[] = {
        {"", false},
        {" \t ", false},  // blank: not checked, clears the stored URL
        {"https://api.groq.com/openai/v1", false},
        {"  https://api.example.com/v1/  ", false},
        {"https://api.example.com:8443/v1", false},
        {"http://x", true},
        {"https://", true},
        {"https://user:pw@host/", true},  // a password would sit in the settings file in clear
        {"https://host@evil.example/", true},
        {std::string(10 * 1024, '\x7f'), true},
        {"https://api.example.com/" + std::string(4096, 'a'), true},
        {"ftp://api.example.com", true},
    };
    for (const auto& c : cases) {
        const auto problem = baseURLProblem(c.typed);
        // Cut to 60 characters, or a failure of the 10,240-character case would flood the log.
        EXPECT_EQ(problem.has_value(), c.refused) << c.typed.substr(0, 60);
        if (problem) {
            EXPECT_EQ(*problem, urlMessage);
        }
    }
    // Trimming mends only the two ends. A break inside, as in "sk-a\nbc", survives it and is left
    // for keyHasControlCharacters to report.
    EXPECT_EQ(trimmedKey(" \n sk-abc \r\n"), "sk-abc");
    EXPECT_EQ(trimmedKey(" \n\t\r\n "), "");
    EXPECT_TRUE(keyHasControlCharacters("sk-a\nbc"));
    EXPECT_TRUE(keyHasControlCharacters("sk-a\tbc"));
    EXPECT_FALSE(keyHasControlCharacters("sk-abc_DEF-123"));
}

// A controller fixture with a cloud block on a fake keyring. The order of the members matters: the
// keychain is built on the store, and the model, made last in the constructor body, gets the
// address of the keychain. Destruction runs the other way, with the controller of the base class
// going last.
struct Block : SettingsTesting::ControllerFixture {
    TestSupport::FakeSecretStore store;
    CloudKeychain keys{store};
    std::unique_ptr<CloudModelsModel> cloud;
    explicit Block(bool diagnostic = false) : ControllerFixture(diagnostic) {
        cloud = std::make_unique<CloudModelsModel>(*controller, &keys, &opener);
    }
};

TEST(CloudBlock, RowsFollowKeysAndTheEngine) {
    Block f;
    f.cloud->appear();
    for (const auto& row : f.cloud->shownRows()) {
        EXPECT_EQ(row.status, "APIキー未設定");
        EXPECT_EQ(row.keyButton, "キーを設定");
        EXPECT_FALSE(row.showsUse);
        EXPECT_FALSE(row.showsInUse);
        EXPECT_FALSE(row.active);
    }
    // Selected without a key: neither "使用中" nor "使う", no highlight.
    f.edit([](AppSettings& s) { s.engine = EngineID::soniox; });
    // The engine alone does not make a row active; it needs a key as well.
    EXPECT_FALSE(f.cloud->shownRows()[0].active);
    EXPECT_FALSE(f.cloud->shownRows()[0].showsInUse);

    // These keys go straight into the keychain, past the model, so appear() has to run before the
    // rows can be expected to show them.
    ASSERT_TRUE(f.keys.setKey("sk-soniox", CloudProvider::soniox));
    ASSERT_TRUE(f.keys.setKey("sk-openai", CloudProvider::openAICompatible));
    f.cloud->appear();  // a new block build reads again
    const auto& soniox = f.cloud->shownRows()[0];
    EXPECT_EQ(soniox.status, "stt-rt-v5 · キー設定済み");
    EXPECT_EQ(soniox.keyButton, "設定");
    EXPECT_TRUE(soniox.active);
    EXPECT_TRUE(soniox.showsInUse);
    // This provider has a key but is not the selected engine, so it offers the use button where
    // the first row shows that it is in use.
    const auto& openai = f.cloud->shownRows()[1];
    EXPECT_EQ(openai.status, "gpt-4o-transcribe · キー設定済み");
    EXPECT_TRUE(openai.showsUse);
    // A modelPaths entry under the provider's name replaces the default model in the status:
    // gpt-4o-transcribe becomes whisper-large-v3-turbo. No appear() is needed, as only the
    // settings changed.
    f.edit([](AppSettings& s) { s.modelPaths["openAICompatible"] = "whisper-large-v3-turbo"; });
    EXPECT_EQ(f.cloud->shownRows()[1].status, "whisper-large-v3-turbo · キー設定済み");

    // "使う", then "キャンセル": the engine stays; then the confirmed one.
    f.cloud->use(1);
    // confirming() holds the index of the row being asked about, and -1 when no question is open.
    EXPECT_EQ(f.cloud->confirming(), 1);
    EXPECT_EQ(f.cloud->confirmButton(), "OpenAI 互換 API を使う");
    EXPECT_EQ(f.cloud->confirmMessage(),
              "録音した音声だけを OpenAI 互換 API に送信して文字にします。辞書・履歴・入力先のアプリ名は送りません。"
              "ローカルのモデルにはいつでも戻せます。");
    f.cloud->dismissUse();
    EXPECT_EQ(f.controller->settings().engine, EngineID::soniox);
    f.cloud->use(1);
    f.cloud->confirmUse();
    EXPECT_EQ(f.controller->settings().engine, EngineID::openAICompatible);
    EXPECT_EQ(f.cloud->confirming(), -1);

    // Busy: key and use buttons and the terms switch are disabled.
    f.controller->setState(AppController::State::recording);
    EXPECT_FALSE(f.cloud->shownRows()[0].keyEnabled);
    EXPECT_FALSE(f.cloud->shownRows()[0].useEnabled);
    // While recording, the request is dropped before the question is even raised.
    f.cloud->setTerms(true);
    EXPECT_FALSE(f.cloud->confirmingTerms());
}

TEST(CloudBlock, ARedrawReadsNoKeyAndADiagnosticControllerNever) {
    Block f;
    f.cloud->appear();
    const int reads = f.cloud->keyReads();
    EXPECT_EQ(reads, 2);
    // Counted at the store as well, so a read that bypassed the model's own counter would still be
    // noticed.
    const int storeCalls = f.store.calls();
    // The value alternates so that successive edits differ and the rows have a reason to be
    // rebuilt.
    for (int i = 0; i < 20; ++i) f.edit([&](AppSettings& s) { s.automaticPaste = i % 2 == 0; });
    f.controller->setState(AppController::State::recording);
    f.controller->setState(AppController::State::idle);
    (void)f.cloud->rows();
    EXPECT_EQ(f.cloud->keyReads(), reads);
    EXPECT_EQ(f.store.calls(), storeCalls);

    Block d(true);
    ASSERT_TRUE(d.keys.setKey("sk", CloudProvider::soniox));
    // Taken after setKey(), whose own use of the store must not count. The key is really there,
    // yet the diagnostic block below reports none because it never asks.
    const int before = d.store.calls();
    d.cloud->appear();
    EXPECT_EQ(d.store.calls(), before);
    EXPECT_EQ(d.cloud->shownRows()[0].status, "APIキー未設定");
    EXPECT_FALSE(d.cloud->shownRows()[0].keyEnabled);
    d.cloud->editKey(0);
    EXPECT_FALSE(d.cloud->sheet());
}

// The stored setting has three states: unset, on and off. Asking or cancelling leaves it unset,
// confirming stores true, and switching off stores an explicit false instead of returning to
// unset.
TEST(CloudBlock, TheTermsSwitchAsksBeforeItTurnsOn) {
    Block f;
    f.cloud->setTerms(true);
    EXPECT_TRUE(f.cloud->confirmingTerms());
    EXPECT_FALSE(f.controller->settings().cloudTermsEnabled.has_value());
    f.cloud->dismissTerms();
    EXPECT_FALSE(f.cloud->termsOn());
    f.cloud->setTerms(true);
    f.cloud->confirmTerms();
    EXPECT_EQ(f.controller->settings().cloudTermsEnabled, std::optional(true));
    f.cloud->setTerms(false);  // off at once
    EXPECT_EQ(f.controller->settings().cloudTermsEnabled, std::optional(false));
    EXPECT_FALSE(f.cloud->confirmingTerms());
}

// Each case has its own Block, so a failure switched on in one cannot reach the next. What save()
// returns follows the key: false while the URL, the key or the keyring is refused, but true once
// the key is stored, even if the settings file then cannot be written.
TEST(CloudSheet, SaveOrderWithEachStepFailing) {
    // 1. A bad URL: nothing stored, the sheet stays.
    {
        Block f;
        f.cloud->appear();
        f.cloud->editKey(1);
        auto* sheet = f.cloud->sheet();
        ASSERT_TRUE(sheet);
        // With no stored key and an empty field there is nothing to save.
        EXPECT_FALSE(sheet->saveEnabled());
        sheet->setKey(" \n ");
        EXPECT_FALSE(sheet->saveEnabled());  // blanks and line breaks only
        sheet->setKey("sk-new");
        sheet->setBaseURL("http://x");
        // The sequence number would also reveal a save that wrote unchanged values, which
        // comparing the settings could not.
        const auto seq = f.controller->settingsSaveSequence();
        EXPECT_FALSE(sheet->save());
        EXPECT_EQ(sheet->error(), urlMessage);
        EXPECT_TRUE(f.store.items().empty());
        EXPECT_EQ(f.controller->settingsSaveSequence(), seq);
        // The same pointer: the sheet is still open and was not replaced by a new one.
        EXPECT_EQ(f.cloud->sheet(), sheet);
    }
    // 2. The keyring refuses: the settings are untouched, a valid URL typed with it too.
    {
        Block f;
        f.store.failStore = true;
        f.cloud->editKey(1);
        auto* sheet = f.cloud->sheet();
        sheet->setKey("sk-new");
        sheet->setBaseURL("https://api.example.com/v1");
        sheet->setModelName("m");
        EXPECT_FALSE(sheet->save());
        EXPECT_EQ(sheet->error(), "キーリングに保存できませんでした");
        EXPECT_FALSE(f.controller->settings().cloudBaseURL.has_value());
        EXPECT_FALSE(f.controller->settings().modelPaths.count("openAICompatible"));
        // A key with a line break inside is refused before the keyring.
        f.store.failStore = false;
        // The store works again by now, so only the check of the key itself can refuse this save.
        sheet->setKey("sk-a\nb");
        EXPECT_FALSE(sheet->save());
        EXPECT_EQ(sheet->error(), "APIキーに改行などの制御文字は使えません");
        EXPECT_TRUE(f.store.items().empty());
    }
    // 2b. No secret service at all: rows not configured, the save says so.
    {
        Block f;
        f.store.unavailable = true;
        f.cloud->appear();
        // A keyring that cannot be reached reads like one without a key; the failure is first
        // named when saving.
        EXPECT_EQ(f.cloud->shownRows()[0].status, "APIキー未設定");
        f.cloud->editKey(0);
        f.cloud->sheet()->setKey("sk");
        EXPECT_FALSE(f.cloud->sheet()->save());
        EXPECT_EQ(f.cloud->sheet()->error(), "キーリングに保存できませんでした");
    }
    // 3. The settings file refuses: the key is kept, the sheet closes, the header shows the failure.
    {
        Block f;
        f.defaults.failWrites = true;
        f.cloud->editKey(1);
        auto* sheet = f.cloud->sheet();
        // All three fields are typed with blanks around them and stored without: "  sk-new \n"
        // becomes "sk-new". The slash at the end of the URL is not a blank and stays.
        sheet->setKey("  sk-new \n");
        sheet->setBaseURL("  https://api.example.com/v1/ ");
        sheet->setModelName(" whisper-1 ");
        EXPECT_TRUE(sheet->save());
        EXPECT_EQ(f.keys.key(CloudProvider::openAICompatible), std::optional<std::string>("sk-new"));
        EXPECT_EQ(f.controller->settings().cloudBaseURL, std::optional<std::string>("https://api.example.com/v1/"));
        EXPECT_EQ(f.controller->settings().modelPaths.at("openAICompatible"), "whisper-1");
        // The controller already holds the new values in memory; only the write to the file was
        // turned down.
        EXPECT_FALSE(f.controller->settingsSaveAccepted());
        EXPECT_EQ(f.cloud->keyRevision(), 1);
        // No appear() was called in this block, so the row learned of the key from the save
        // itself.
        EXPECT_EQ(f.cloud->shownRows()[1].status, "whisper-1 · キー設定済み");
    }
}

TEST(CloudSheet, StoredKeyModelOnlyRemovalAndHelp) {
    Block f;
    ASSERT_TRUE(f.keys.setKey("sk-old", CloudProvider::soniox));
    // The only local model path set here does not exist. With the Soniox key removed further down
    // there is no engine to fall back to, and the status asks for a model.
    f.edit([](AppSettings& s) {
        s.engine = EngineID::soniox;
        s.modelPaths["whisperTurbo"] = "/nonexistent/model.bin";
    });
    f.cloud->appear();
    f.cloud->editKey(0);
    auto* sheet = f.cloud->sheet();
    EXPECT_TRUE(sheet->hasStoredKey());
    EXPECT_EQ(sheet->keyPlaceholder(), "設定済み（変更するときだけ入力）");
    // The key field is empty, but a stored key is enough to allow saving, so the model can be
    // changed alone.
    EXPECT_TRUE(sheet->saveEnabled());
    EXPECT_FALSE(sheet->showsURL());
    sheet->setModelName("stt-rt-v6");
    EXPECT_TRUE(sheet->save());  // an empty key field leaves the stored key
    EXPECT_EQ(f.keys.key(CloudProvider::soniox), std::optional<std::string>("sk-old"));
    EXPECT_EQ(f.controller->settings().modelPaths.at("soniox"), "stt-rt-v6");
    // The sheet is looked for only after the queue has run. The raw pointer taken above is not
    // used past this point; the next editKey() gives a sheet to fetch anew.
    f.queue.runReady();
    EXPECT_FALSE(f.cloud->sheet());

    f.cloud->editKey(0);
    f.cloud->sheet()->openKeyHelp();
    EXPECT_EQ(f.opener.opened.back(), "https://console.soniox.com/");
    f.cloud->sheet()->removeKey();
    EXPECT_FALSE(f.keys.key(CloudProvider::soniox));
    EXPECT_EQ(f.controller->modelStatus(), "モデルを選択してください");
    EXPECT_EQ(f.cloud->shownRows()[0].status, "APIキー未設定");
    EXPECT_FALSE(f.cloud->sheet());
}

TEST(CloudSheet, ShowsTheStoredModelAndURLButNeverTheKey) {
    Block f;
    ASSERT_TRUE(f.keys.setKey("sk-secret", CloudProvider::openAICompatible));
    // Stored before the sheet opens, which must then show both values in its fields.
    f.edit([](AppSettings& s) {
        s.modelPaths["openAICompatible"] = "whisper-large-v3-turbo";
        s.cloudBaseURL = "https://api.groq.com/openai/v1";
    });
    f.cloud->editKey(1);
    auto* sheet = f.cloud->sheet();
    EXPECT_EQ(sheet->modelName(), "whisper-large-v3-turbo");
    EXPECT_EQ(sheet->baseURL(), "https://api.groq.com/openai/v1");
    EXPECT_EQ(sheet->exampleLine(), "例: Groq は https://api.groq.com/openai/v1 、モデル whisper-large-v3-turbo");
    EXPECT_EQ(sheet->urlPlaceholder(), "https://api.openai.com/v1");
    // A blank URL is not checked and clears the stored one.
    sheet->setBaseURL("   ");
    EXPECT_TRUE(sheet->save());
    EXPECT_FALSE(f.controller->settings().cloudBaseURL.has_value());
}

// The real keyring of the test session (scripts/services.d/keyring.sh).
TEST(CloudKeyring, SaveReopenAndRemove) {
    // Inside the test session a missing keyring is a failure, since the session should have
    // started one. Elsewhere the test is skipped, so a plain run neither fails nor touches a
    // developer's own keyring.
    if (!std::getenv("HUSHWRIGHT_TEST_KEYRING")) {
        if (std::getenv("HUSHWRIGHT_TEST_SESSION")) FAIL() << "the test session's keyring did not start";
        GTEST_SKIP() << "no test keyring: run through scripts/test.sh";
    }
    SettingsTesting::ControllerFixture f;
    Platform::Linux::LibsecretStore store;
    // A real keyring outlives the test process. Passing nullopt removes a key left by an earlier
    // run, which would break the first expectation of an unset key.
    CloudKeychain keys(store);
    (void)keys.setKey(std::nullopt, CloudProvider::openAICompatible);
    f.edit([](AppSettings& s) { s.engine = EngineID::openAICompatible; });
    {
        CloudModelsModel cloud(*f.controller, &keys, &f.opener);
        cloud.appear();
        EXPECT_EQ(cloud.shownRows()[1].status, "APIキー未設定");
        cloud.editKey(1);
        cloud.sheet()->setKey("sk-from-the-test");
        ASSERT_TRUE(cloud.sheet()->save()) << cloud.sheet()->error().toStdString();
        // The engine was selected before the key existed, so saving the key is enough to put the
        // row in use.
        EXPECT_TRUE(cloud.shownRows()[1].showsInUse);
    }
    {
        // The first model is gone by now, so what this one shows as configured must come from the
        // keyring and not from state kept in a model.
        CloudModelsModel reopened(*f.controller, &keys, &f.opener);
        reopened.appear();
        EXPECT_EQ(reopened.shownRows()[1].status, "gpt-4o-transcribe · キー設定済み");
        reopened.editKey(1);
        EXPECT_EQ(reopened.sheet()->keyPlaceholder(), "設定済み（変更するときだけ入力）");
        f.edit([](AppSettings& s) { s.modelPaths["qwen06"] = "/"; });  // an installed local engine to fall back to
        reopened.sheet()->removeKey();
        EXPECT_FALSE(keys.key(CloudProvider::openAICompatible));
        // Removing the key of the engine in use moves the selection to the local one. Its path "/"
        // exists on any Linux system, unlike the made-up path in the removal test above.
        EXPECT_EQ(f.controller->settings().engine, EngineID::qwen06);
        EXPECT_EQ(reopened.shownRows()[1].status, "APIキー未設定");
    }
}

}  // namespace
