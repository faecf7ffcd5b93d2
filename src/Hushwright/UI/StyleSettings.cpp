/*
 * Turns the controller's settings record into values a view can bind, and the view's actions into
 * edits of that record. Getters read the record afresh, edits go through editSettings, and two
 * controller signals are relayed as changed() so bindings reread. The model itself holds only
 * whether the confirmation is open and the last menu list. candidates() has to run before
 * add(pid), because the pid is looked up in that list. Styles cross to the view and back as
 * positions in allStyles.
 */
#include "Hushwright/UI/StyleSettings.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <map>

namespace Hushwright::UI {

namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

using VoiceCore::WritingStyle;

// The order is shared by styleLabels(), the rules' style index and setStyle(), so the view's index
// 3 means business in all three. Reordering changes what an index from the view selects.
constexpr std::array<WritingStyle, 4> allStyles = {WritingStyle::asIs, WritingStyle::polite, WritingStyle::casual,
                                                   WritingStyle::business};

// The design's identities beside the same applications' identities on Linux
// (desktop-file ids and window classes).
const std::map<std::string_view, WritingStyle>& styleTable() {
    // The keys are views of string literals, so they stay valid as long as the table. Matching is
    // exact and case-sensitive, which is why both "slack" and "Slack" are listed.
    static const std::map<std::string_view, WritingStyle> table = {
        {"com.apple.mail", WritingStyle::business},
        {"com.microsoft.Outlook", WritingStyle::business},
        {"org.mozilla.Thunderbird", WritingStyle::business},
        {"thunderbird", WritingStyle::business},
        {"org.gnome.Evolution", WritingStyle::business},
        {"evolution", WritingStyle::business},
        {"org.gnome.Geary", WritingStyle::business},
        {"com.tinyspeck.slackmacgap", WritingStyle::casual},
        {"jp.naver.line.mac", WritingStyle::casual},
        {"com.hnc.Discord", WritingStyle::casual},
        {"com.slack.Slack", WritingStyle::casual},
        {"slack", WritingStyle::casual},
        {"Slack", WritingStyle::casual},
        {"com.discordapp.Discord", WritingStyle::casual},
        {"discord", WritingStyle::casual},
        {"Discord", WritingStyle::casual},
    };
    return table;
}

// The composed form of a name, for a code-point comparison without collation.
icu::UnicodeString composed(const std::optional<std::string>& name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(name ? *name : std::string());
    // Without a normalizer the raw text still serves as a sort key, so a failure here can only
    // affect the order. A missing name becomes an empty key and sorts first.
    if (U_FAILURE(status)) return text;
    icu::UnicodeString out = nfc->normalize(text, status);
    return U_FAILURE(status) ? text : out;
}

// A style that is not in allStyles gives 4, one past the last position, which setStyle() refuses.
int styleIndex(WritingStyle style) {
    return int(std::find(allStyles.begin(), allStyles.end(), style) - allStyles.begin());
}

}  // namespace

WritingStyle defaultStyle(std::string_view bundleID) {
    const auto& table = styleTable();
    // "thunderbird" finds business, while "Thunderbird" is not a key and falls back to polite.
    auto found = table.find(bundleID);
    return found == table.end() ? WritingStyle::polite : found->second;
}

std::vector<Platform::ListedApplication> styleCandidates(std::vector<Platform::ListedApplication> running,
                                                         const std::vector<VoiceCore::StyleRule>& rules,
                                                         const std::string& ownIdentity) {
    std::erase_if(running, [&](const Platform::ListedApplication& app) {
        // The tests run left to right, so the identity is known to exist before it is
        // dereferenced. Whatever survives has a non-empty bundleID, and candidates() depends on
        // that.
        if (!app.regular || !app.bundleID || app.bundleID->empty() || *app.bundleID == ownIdentity) return true;
        return std::any_of(rules.begin(), rules.end(),
                           [&](const VoiceCore::StyleRule& rule) { return rule.bundleID == *app.bundleID; });
    });
    std::vector<std::pair<icu::UnicodeString, Platform::ListedApplication>> keyed;
    keyed.reserve(running.size());
    // The sort key is computed once per application instead of in each comparison. composed()
    // finishes reading the name before the pair's constructor moves the application out.
    for (auto& app : running) keyed.emplace_back(composed(app.localizedName), std::move(app));
    // Code-point order differs from plain UTF-16 order above U+FFFF: U+1F600 sorts after U+FF21
    // here, although its first UTF-16 unit, D83D, is the smaller one.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first.compareCodePointOrder(b.first) < 0; });
    std::vector<Platform::ListedApplication> out;
    out.reserve(keyed.size());
    for (auto& entry : keyed) out.push_back(std::move(entry.second));
    return out;
}

StyleSettingsModel::StyleSettingsModel(AppController& controller, SettingsServices services, QObject* parent)
    : QObject(parent), controller_(controller), services_(std::move(services)) {
    connect(&controller_, &AppController::settingsChanged, this, &StyleSettingsModel::changed);
    // switchEnabled() depends on the busy state as well as on the settings, so both signals have
    // to refresh the bindings.
    connect(&controller_, &AppController::busyChanged, this, &StyleSettingsModel::changed);
}

bool StyleSettingsModel::keyPresent() const {
    // A diagnostic controller never reads the key store.
    if (controller_.diagnostic() || !services_.cloudKey) return false;
    // Only the key's presence is kept, not its value. The lookup is repeated on each call, so one
    // refresh of the view can ask several times.
    return services_.cloudKey(VoiceCore::CloudProvider::openAICompatible).has_value();
}

bool StyleSettingsModel::rewriteOn() const {
    // A stored "on" without a key reads as off but stays stored, so the switch shows on again once
    // a key is found. The stored flag is tested first, which spares the key lookup when it is off.
    return controller_.settings().styleRewriteEnabled.value_or(false) && keyPresent();
}

QString StyleSettingsModel::subtitle() const {
    return keyPresent() ? q("入力先のアプリごとに、口調をAIで整えてから入力します")
                        : q("設定の「モデル」で OpenAI 互換 API のキーを設定すると使えます");
}

QVariantList StyleSettingsModel::rules() const {
    QVariantList list;
    for (const auto& rule : controller_.settings().styleRules.value_or(std::vector<VoiceCore::StyleRule>{})) {
        std::optional<std::string> icon;
        // An empty icon string in the map stands for no icon: no service, a diagnostic controller
        // or an application without one.
        if (services_.runningApps && !controller_.diagnostic()) icon = services_.runningApps->iconName(rule.bundleID);
        list.push_back(QVariantMap{{"bundleID", q(rule.bundleID)},
                                   {"appName", q(rule.appName)},
                                   {"style", styleIndex(rule.style)},
                                   {"icon", icon ? q(*icon) : QString()}});
    }
    return list;
}

QStringList StyleSettingsModel::styleLabels() {
    QStringList labels;
    for (auto style : allStyles) labels << q(VoiceCore::label(style));
    return labels;
}

QString StyleSettingsModel::model() const {
    // Unset reads as an empty field, the mirror of setModel(), which stores an empty field as
    // unset.
    const auto& stored = controller_.settings().styleModel;
    return stored ? q(*stored) : QString();
}

void StyleSettingsModel::setModel(const QString& text) {
    // Stored as typed: only an empty field means the default model.
    editSettings(controller_, [&](AppSettings& s) { s.styleModel = text.isEmpty() ? std::nullopt : std::optional(text.toStdString()); });
}

void StyleSettingsModel::setEnabledRequested(bool on) {
    if (on) {
        // Turning on needs a key and an idle controller, and a repeated request while the
        // confirmation is open is ignored. Nothing is stored on this path; confirmSend() does
        // that.
        if (!switchEnabled() || confirming_) return;
        confirming_ = true;
        Q_EMIT confirmingChanged();
        return;
    }
    // Turning off has no such conditions, so it also works while the controller is busy or after
    // the key is gone.
    editSettings(controller_, [](AppSettings& s) { s.styleRewriteEnabled = false; });
}

void StyleSettingsModel::confirmSend() {
    // Only an open confirmation can turn the rewrite on, so a second or stray call stores nothing.
    if (!confirming_) return;
    // Cleared before the edit, so whatever reacts to the new setting already sees the confirmation
    // closed.
    confirming_ = false;
    Q_EMIT confirmingChanged();
    editSettings(controller_, [](AppSettings& s) { s.styleRewriteEnabled = true; });
}

void StyleSettingsModel::cancelConfirm() {
    if (!confirming_) return;
    confirming_ = false;
    Q_EMIT confirmingChanged();
    // The switch springs back to the stored state.
    Q_EMIT changed();
}

QVariantList StyleSettingsModel::candidates() {
    // Cleared first, so without a service, or with a diagnostic controller, the menu is empty and
    // add(pid) cannot match an entry from an earlier opening.
    lastCandidates_.clear();
    if (services_.runningApps && !controller_.diagnostic())
        lastCandidates_ =
            styleCandidates(services_.runningApps->runningApplications(),
                            controller_.settings().styleRules.value_or(std::vector<VoiceCore::StyleRule>{}),
                            services_.ownIdentity);
    QVariantList list;
    // value_or evaluates its argument even when a name exists, so bundleID is dereferenced for
    // each entry. That holds because styleCandidates() dropped entries without one.
    for (const auto& app : lastCandidates_)
        list.push_back(QVariantMap{{"pid", app.pid}, {"title", q(app.localizedName.value_or(*app.bundleID))}});
    return list;
}

void StyleSettingsModel::add(int pid) {
    // The pid is matched against the list the menu was built from, not the processes of this
    // moment, so an application that quit meanwhile can still be added. An unknown pid does
    // nothing.
    auto found = std::find_if(lastCandidates_.begin(), lastCandidates_.end(),
                              [&](const Platform::ListedApplication& app) { return app.pid == pid; });
    if (found != lastCandidates_.end()) add(*found);
}

void StyleSettingsModel::add(const Platform::ListedApplication& application) {
    if (!application.bundleID) return;
    const std::string& id = *application.bundleID;
    editSettings(controller_, [&](AppSettings& s) {
        auto rules = s.styleRules.value_or(std::vector<VoiceCore::StyleRule>{});
        // Appends without looking for an existing rule and relies on styleCandidates() having left
        // out applications that have one. Without a name the identity is shown instead.
        rules.push_back({id, application.localizedName.value_or(id), defaultStyle(id)});
        s.styleRules = std::move(rules);
    });
}

void StyleSettingsModel::setStyle(const QString& bundleID, int style) {
    // The index comes from the view and is used to subscript allStyles below, so anything outside
    // 0 to 3 is dropped before the record is touched.
    if (style < 0 || style >= int(allStyles.size())) return;
    const std::string id = bundleID.toStdString();
    editSettings(controller_, [&](AppSettings& s) {
        auto rules = s.styleRules.value_or(std::vector<VoiceCore::StyleRule>{});
        // Each rule with this identity changes. An unknown identity changes none, though the list
        // is still written back, so an unset list becomes an empty one.
        for (auto& rule : rules)
            if (rule.bundleID == id) rule.style = allStyles[std::size_t(style)];
        s.styleRules = std::move(rules);
    });
}

void StyleSettingsModel::remove(const QString& bundleID) {
    const std::string id = bundleID.toStdString();
    editSettings(controller_, [&](AppSettings& s) {
        auto rules = s.styleRules.value_or(std::vector<VoiceCore::StyleRule>{});
        // Removes all rules with this identity, so duplicates go together.
        std::erase_if(rules, [&](const VoiceCore::StyleRule& rule) { return rule.bundleID == id; });
        s.styleRules = std::move(rules);
    });
}

}  // namespace Hushwright::UI
