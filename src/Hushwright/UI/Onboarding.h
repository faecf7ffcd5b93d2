#pragma once
// The setup sheet's rules as pure functions: the page clamp, the footer's
// `canAdvance` and `primaryTitle` tables, the permission rows with their
// current and waiting states, the model page's card, the try page's status
// line, and the decisions of the small components (KeyCap sizes and pose,
// PopIn, ReadyPulse). SetupViewModel (SetupView.h) holds the state; QML binds.
//
//   auto rows = UI::setupPermissions(true, false, false, "右 Option");
//   UI::setupCanAdvance({.page = 1, .rows = rows});          // false: input monitoring missing
//   UI::TypewriterText text(QString::fromUtf8("👨‍👩‍👧"));        // text.count() == 1
//
// Pure; any thread.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "Hushwright/App/AppController.h"
#include "Hushwright/UI/ModelSettings.h"

namespace Hushwright::UI {

inline constexpr int setupPageCount = 5;
inline constexpr int welcomePage = 0, permissionPage = 1, modelPage = 2, tryPage = 3, celebrationPage = 4;

// Step titles by page; the rail shows entries 1 to 3.
inline constexpr std::array<std::string_view, setupPageCount> setupTitles = {
    "ようこそ", "コンピューターの許可", "音声認識モデル", "話してみる", "完了"};

int clampSetupPage(int page);

// One card of the permissions page.
struct SetupPermission {
    std::string id;     // "mic", "input", "ax"
    std::string title;
    std::string why;
    std::string icon;
    bool granted = false;
    bool required = true;
    // Under the spinner while the card waits, and its button's title then.
    std::string waitingText;
    std::string retryTitle;
    friend bool operator==(const SetupPermission&, const SetupPermission&) = default;
};

// The rows in their fixed order; input counts as granted only while the
// recording key's listener runs. `keyGrant` false (X11, where the listener
// needs nothing granted) leaves the input row out.
std::vector<SetupPermission> setupPermissions(bool microphoneAllowed, bool shortcutAvailable,
                                              bool accessibilityAllowed, const std::string& shortcutLabel,
                                              bool keyGrant = true);
// The page's title for that many rows: "3つの許可をください".
std::string setupPermissionsTitle(std::size_t rows);
int grantedCount(const std::vector<SetupPermission>& rows);
// The first row that is not granted; none when all are.
std::optional<std::size_t> currentPermission(const std::vector<SetupPermission>& rows);
bool permissionWaiting(const SetupPermission& row, const std::set<std::string>& asked);
// The row that celebrates when the granted count rose from `before` to `rows`:
// the first row, in list order, that became granted with this change, was
// asked for, and is not the one that celebrated last. A row granted earlier
// never celebrates again because another one, never asked for, arrived.
std::optional<std::string> justGrantedRow(const std::vector<SetupPermission>& before,
                                          const std::vector<SetupPermission>& rows,
                                          const std::set<std::string>& asked,
                                          const std::optional<std::string>& justGranted);

struct SetupFooterInputs {
    int page = 0;
    std::vector<SetupPermission> rows;
    bool recognizerProblem = false;
    bool busy = false;
    bool heardEmpty = true;
};
bool setupCanAdvance(const SetupFooterInputs& in);
std::string setupPrimaryTitle(const SetupFooterInputs& in);
// The primary button pulses only on the three numbered steps.
bool setupPulseActive(const SetupFooterInputs& in);

// The model page's card, from the shared download manager and the controller.
struct ModelCard {
    bool ready = false;              // the ready card instead of the recommendation
    double ringFraction = 0;         // the arc shown
    std::string ringCentre;          // "42%", "確認中", or empty: the waveform symbol
    std::string statusLine;
    bool statusRed = false;
    enum class Button { download, retry, cancel } button = Button::download;
    std::string buttonTitle;
    bool buttonPrimary = true;
    bool buttonEnabled = true;
    friend bool operator==(const ModelCard&, const ModelCard&) = default;
};
double downloadFraction(const VoiceCore::ModelDownloadProgress& progress);
ModelCard modelCard(const DownloadState& downloads, bool recognizerProblem, bool busy, bool diagnostic);
// "Whisper large-v3-turbo", or a cloud engine's name followed by "（外部API）".
std::string readyEngineLine(VoiceCore::EngineID engine);

// The try page's status line.
std::string tryStatusLine(AppController::State state, bool heardEmpty, const std::string& shortcutLabel);
bool tryRecording(AppController::State state);
bool tryProcessing(AppController::State state);

// A text typed out one user-perceived character at a time: the boundaries are
// found once, every step only cuts a prefix.
class TypewriterText {
public:
    TypewriterText() = default;
    explicit TypewriterText(const QString& text);
    const QString& text() const { return text_; }
    // Characters (grapheme clusters) of the text.
    int count() const { return int(boundaries_.size()) - 1; }
    // The first `characters` characters (clamped to 0...count()).
    QString prefix(int characters) const;

private:
    QString text_;
    std::vector<int> boundaries_{0};  // UTF-16 offsets, count() + 1 values
};

// KeyCap: the size table and the pose for the pressed state.
struct KeyCapMetrics {
    double fontSize, padding, minimumSide, cornerRadius, restingEdge, travel;
};
KeyCapMetrics keyCapMetrics(bool small);
struct KeyCapPose {
    double offsetY = 0;       // press travel
    double scale = 1;
    double borderWidth = 1;
    bool accentBorder = false;
    double edgeOffset = 5;    // shadow offset (the key's lower edge)
    double edgeOpacity = 0.18;
    friend bool operator==(const KeyCapPose&, const KeyCapPose&) = default;
};
KeyCapPose keyCapPose(bool pressed, bool reduced, bool small);
// What a screen reader says: the label followed by " キー".
QString keyCapAccessibleName(const QString& label);

// PopIn: the view's scale and opacity for its inputs.
struct PopInPose {
    double scale = 1;
    double opacity = 1;
    bool animated = true;
};
PopInPose popInPose(bool shown, bool reduced);

// ReadyPulse's one flag: `on` follows changes of `active`, never the value
// the modifier was made with, and never under reduced motion.
class ReadyPulseState {
public:
    explicit ReadyPulseState(bool active) : active_(active) {}
    // A new value of `active`; returns whether `on` changed.
    bool setActive(bool active, bool reduced);
    bool on() const { return on_; }
    // The glow shows while both are true.
    bool glowing() const { return active_ && on_; }

private:
    bool active_;
    bool on_ = false;
};

}  // namespace Hushwright::UI
