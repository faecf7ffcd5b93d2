// The writing-style block: key presence, the send confirmation, the rules'
// edits, the model field, the default styles and the add menu's order.
#include "Hushwright/UI/StyleSettings.h"

#include <gtest/gtest.h>

#include "SettingsFixture.h"

namespace {

using namespace Hushwright;
using namespace Hushwright::UI;
using VoiceCore::StyleRule;
using VoiceCore::WritingStyle;
using App = Platform::ListedApplication;

// The identity is a plain string here, so an application without one is written out in braces in
// the table. The name stays optional, and an entry is a regular application unless the row says
// otherwise.
App app(int pid, std::string id, std::optional<std::string> name, bool regular = true) {
    return {pid, std::move(id), std::move(name), regular};
}

// Reduces a list to its pids in the same order, so that a row can state both the choice and the
// sorting in one short list.
std::vector<int> pids(const std::vector<App>& apps) {
    std::vector<int> out;
    for (const auto& a : apps) out.push_back(a.pid);
    return out;
}

TEST(StyleCandidates, OffersRegularOtherApplicationsWithoutARuleInComposedCodePointOrder) {
    // The one rule is shared by all rows. It takes pid 4 out of the first row and touches no
    // other.
    const std::vector<StyleRule> rules = {{"org.gnome.Evolution", "Evolution", WritingStyle::business}};
    // The first row tests the filter, the others the order. A missing name sorts before any given
    // one, so the second row gives 3, 2, 1. Two equal names stay as 7, 3, so the lower pid does
    // not win a tie.
    const struct {
        const char* name;
        std::vector<App> running;
        std::vector<int> offered;
    } cases[] = {
        {"not ourselves, not a dock, not without identity, not with a rule",
         {app(1, "Hushwright", "Hushwright"), app(2, "Dock", "Dock", false), {3, std::nullopt, "x", true},
          app(4, "org.gnome.Evolution", "Evolution"), app(5, "firefox", "Firefox")},
         {5}},
        {"sorted by name, a missing name first", {app(1, "b", "Beta"), app(2, "a", "Alpha"), app(3, "n", std::nullopt)},
         {3, 2, 1}},
        {"code points, not collation: upper case before lower", {app(1, "z", "zeta"), app(2, "Z", "Zeta")}, {2, 1}},
        {"equal names keep the window manager's order", {app(7, "x1", "Same"), app(3, "x2", "Same")}, {7, 3}},
        // "é" decomposed (e + U+0301) composes to U+00E9, which sorts after "f".
        {"composed form decides", {app(1, "e", "e\xCC\x81t\xC3\xA9"), app(2, "f", "f")}, {2, 1}},
        // U+1D400 (mathematical bold A, above U+FFFF) sorts after U+FF21 (fullwidth A) by code point,
        // though it comes first in UTF-16 order.
        {"code points above U+FFFF", {app(1, "m", "\xF0\x9D\x90\x80"), app(2, "w", "\xEF\xBC\xA1")}, {2, 1}},
    };
    // The last argument is our own identity. It is what removes pid 1 from the first row.
    for (const auto& c : cases) EXPECT_EQ(pids(styleCandidates(c.running, rules, "Hushwright")), c.offered) << c.name;
}

TEST(StyleDefaults, MailAndChatApplicationsGetTheirOwnStyles) {
    // The identity has to match exactly, case included: "com.apple.mail" is business, while the
    // same text in capitals falls back to polite. Polite is also the answer for an unknown and for
    // an empty identity.
    const struct {
        const char* id;
        WritingStyle style;
    } cases[] = {{"com.apple.mail", WritingStyle::business},     {"com.microsoft.Outlook", WritingStyle::business},
                 {"org.mozilla.Thunderbird", WritingStyle::business}, {"evolution", WritingStyle::business},
                 {"com.tinyspeck.slackmacgap", WritingStyle::casual}, {"jp.naver.line.mac", WritingStyle::casual},
                 {"com.hnc.Discord", WritingStyle::casual},       {"Slack", WritingStyle::casual},
                 {"discord", WritingStyle::casual},               {"org.gnome.gedit", WritingStyle::polite},
                 {"COM.APPLE.MAIL", WritingStyle::polite},        {"", WritingStyle::polite}};
    for (const auto& c : cases) EXPECT_EQ(defaultStyle(c.id), c.style) << c.id;
}

struct Block : SettingsTesting::ControllerFixture {
    explicit Block(bool diagnostic = false) : ControllerFixture(diagnostic) {}
    // The model is built straight in the caller's variable, so it needs no copy or move. It works
    // on this fixture's controller and must not outlive the fixture.
    StyleSettingsModel make() { return StyleSettingsModel(*controller, services()); }
};

TEST(StyleSettings, WithoutAKeyTheRewriteShowsOffWhateverIsStored) {
    Block f;
    // The setting is stored as on and stays so. What the block shows is on when both the setting
    // and the key are there.
    f.edit([](AppSettings& s) { s.styleRewriteEnabled = true; });
    auto block = f.make();
    EXPECT_FALSE(block.keyPresent());
    EXPECT_FALSE(block.rewriteOn());
    EXPECT_FALSE(block.switchEnabled());
    EXPECT_EQ(block.subtitle(), "設定の「モデル」で OpenAI 互換 API のキーを設定すると使えます");
    // Without a key the request stops here, before the question about sending is asked.
    block.setEnabledRequested(true);
    EXPECT_FALSE(block.confirming());
}

TEST(StyleSettings, SwitchingOnWaitsForTheConfirmationOffDoesNot) {
    Block f;
    f.cloudKey = "sk-test";
    auto block = f.make();
    EXPECT_EQ(block.subtitle(), "入力先のアプリごとに、口調をAIで整えてから入力します");
    EXPECT_TRUE(block.switchEnabled());
    block.setEnabledRequested(true);
    EXPECT_TRUE(block.confirming());
    // Asking has written nothing. The setting is still absent, which is different from a stored
    // false.
    EXPECT_FALSE(f.controller->settings().styleRewriteEnabled.has_value());
    block.cancelConfirm();
    EXPECT_FALSE(block.rewriteOn());
    // The cancelled question left no trace, so the same request asks again.
    block.setEnabledRequested(true);
    block.confirmSend();
    EXPECT_TRUE(block.rewriteOn());
    EXPECT_EQ(f.controller->settings().styleRewriteEnabled, std::optional(true));
    // Switching off sends nothing anywhere, so it is stored at once. From here on the setting is a
    // stored false and no longer absent.
    block.setEnabledRequested(false);
    EXPECT_FALSE(block.confirming());
    EXPECT_EQ(f.controller->settings().styleRewriteEnabled, std::optional(false));

    // Busy: only the switch is disabled.
    f.controller->setState(AppController::State::recording);
    EXPECT_FALSE(block.switchEnabled());
    f.controller->setState(AppController::State::idle);
}

TEST(StyleSettings, AddsEditsAndRemovesRulesKeepingTheirOrder) {
    Block f;
    f.cloudKey = "sk-test";
    // The running order differs from the menu's: by name, Slack comes before Thunderbird, and the
    // Japanese name comes last by its code points.
    f.apps.list = {app(11, "org.mozilla.Thunderbird", "Thunderbird"), app(12, "Slack", "Slack"),
                   app(13, "org.gnome.gedit", "テキストエディター")};
    f.apps.icons = {{"org.mozilla.Thunderbird", "thunderbird"}};
    auto block = f.make();
    auto menu = block.candidates();
    ASSERT_EQ(menu.size(), 3);
    EXPECT_EQ(menu[0].toMap()["title"].toString(), "Slack");
    // A rule is added by pid and takes the default style of its identity: business for 11, casual
    // for 12, polite for 13. The rules stand in the order of adding, not in the menu's order.
    for (int pid : {11, 12, 13}) block.add(pid);
    const std::vector<StyleRule> added = {{"org.mozilla.Thunderbird", "Thunderbird", WritingStyle::business},
                                          {"Slack", "Slack", WritingStyle::casual},
                                          {"org.gnome.gedit", "テキストエディター", WritingStyle::polite}};
    EXPECT_EQ(f.controller->settings().styleRules, added);
    EXPECT_TRUE(block.candidates().isEmpty());  // every running one has a rule now

    // The style arrives as a number, and 3 comes out as business. The rule is found by its
    // identity, and its neighbours must keep their styles.
    block.setStyle("Slack", 3);
    auto rules = *f.controller->settings().styleRules;
    EXPECT_EQ(rules[1].style, WritingStyle::business);
    EXPECT_EQ(rules[0].style, WritingStyle::business);
    EXPECT_EQ(rules[2].style, WritingStyle::polite);

    block.remove("org.mozilla.Thunderbird");
    // The list above was a copy, so it has to be read again after the removal.
    rules = *f.controller->settings().styleRules;
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].bundleID, "Slack");
    menu = block.candidates();
    ASSERT_EQ(menu.size(), 1);
    // With its rule gone, the running Thunderbird is offered again.
    EXPECT_EQ(menu[0].toMap()["pid"].toInt(), 11);

    // Rows know the icon of an installed application only.
    f.edit([](AppSettings& s) { s.styleRewriteEnabled = true; });
    // The rule added again goes to the end, not back to its old first place. Slack is now first,
    // and no icon is known for it.
    block.add(11);
    const auto shown = block.rules();
    EXPECT_EQ(shown.last().toMap()["icon"].toString(), "thunderbird");
    EXPECT_EQ(shown.first().toMap()["icon"].toString(), "");
}

TEST(StyleSettings, ModelFieldStoresWhatIsTypedAndEmptyMeansTheDefault) {
    Block f;
    auto block = f.make();
    // The spaces at both ends stay. Trimming while the user types would change the text under the
    // cursor.
    block.setModel("  gpt-4.1  ");
    EXPECT_EQ(f.controller->settings().styleModel, std::optional<std::string>("  gpt-4.1  "));
    // Empty text removes the setting instead of storing an empty name, and the field shows the
    // missing setting as empty again.
    block.setModel("");
    EXPECT_EQ(f.controller->settings().styleModel, std::nullopt);
    EXPECT_EQ(block.model(), "");
}

TEST(StyleSettings, ADiagnosticControllerBehavesAsIfNoKeyExisted) {
    Block f(true);
    // A key and a running application are both there, so the empty answers below come from the
    // diagnostic controller alone.
    f.cloudKey = "sk-test";
    f.apps.list = {app(11, "firefox", "Firefox")};
    auto block = f.make();
    EXPECT_FALSE(block.keyPresent());
    EXPECT_TRUE(block.candidates().isEmpty());
}

}  // namespace
