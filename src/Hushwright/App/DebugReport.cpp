/*
 * Builds the controller's plain-text report as a list of lines that is joined with newlines at the
 * very end. The machine's facts come from InstallationFacts::current(), which puts up with
 * unreadable sources, while the report itself uses the copy kept in the services. The
 * application's location and the model paths pass through abbreviateHome and the cloud base URL
 * through displayURL before they enter a line. The report method is const and takes the rest from
 * the controller's present state and settings, so it shows one moment and changes nothing.
 */
#include "Hushwright/App/DebugReport.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "Hushwright/App/AppController.h"
#include "Platform/UserDefaults.h"
#include "VoiceCore/CloudRecognition.h"

namespace Hushwright {

namespace {

// A file that is missing or unreadable gives an empty string, because getline then leaves the line
// empty; the caller puts its own fallback in place. Trailing blanks are cut so that a value of
// spaces alone also counts as empty.
std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n'))
        line.pop_back();
    return line;
}

// Scans for the line that starts with the 12 characters "PRETTY_NAME=" and takes what follows,
// without its quotes. A missing file or key ends the loop and gives "Linux".
std::string osPrettyName() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0)
            continue;
        std::string value = line.substr(12);
        // The length is tested first because size() - 2 would wrap around for a value of one
        // character.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return "Linux";
}

} // namespace

InstallationFacts InstallationFacts::current() {
    InstallationFacts facts;
    facts.system = osPrettyName();
    facts.hardwareModel = firstLine("/sys/devices/virtual/dmi/id/product_name");
    if (facts.hardwareModel.empty())
        facts.hardwareModel = "PC";
    // With the error_code overload a failing read does not throw; the application's path then
    // simply stays empty.
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
        facts.applicationPath = exe.parent_path().string();
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    if (const char* home = std::getenv("HOME"))
        facts.home = home;
    return facts;
}

namespace DebugReport {

// Trailing slashes of the home are dropped first, so "/home/al/" works like "/home/al". For
// "/home/al/models/x.bin" the root is 8 characters long, the character at index 8 is '/', and the
// result is "~" plus "/models/x.bin". A path equal to the home becomes "~" alone.
std::string abbreviateHome(const std::string& path, const std::string& home) {
    std::string root = home;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    // An empty or "/" home would match every absolute path, so it shortens nothing.
    if (root.empty() || root == "/" || path.compare(0, root.size(), root) != 0)
        return path;
    // Only whole components: "/home/al" must not claim "/home/alice".
    if (path.size() > root.size() && path[root.size()] != '/')
        return path;
    return "~" + path.substr(root.size());
}

std::string modelPresence(VoiceCore::EngineID engine, const std::string& path) {
    std::error_code error;
    if (path.empty() || !std::filesystem::exists(path, error))
        return "ファイルなし";
    // A Qwen model is a directory and counts as present only when a weight file lies directly in
    // it; for the other engines it is enough that the path exists. A Qwen path that cannot be
    // opened as a directory reports missing weights.
    if (VoiceCore::isQwen(engine)) {
        std::filesystem::directory_iterator it(path, error);
        if (error)
            return "重みファイルなし";
        for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
            const std::string name = it->path().filename().string();
            // The suffix is 12 characters long; the size test keeps size() - 12 from wrapping on
            // shorter names.
            if (name.size() >= 12 && name.compare(name.size() - 12, 12, ".safetensors") == 0)
                return "あり";
            if (error)
                break;
        }
        return "重みファイルなし";
    }
    return "あり";
}

// Works on views in a fixed order: scheme, then query and fragment, then user information. After
// the scheme, "me:pw@host/v1?k=1" is cut to "me:pw@host/v1" and then to "host/v1". Text without
// "://" is handled the same way with an empty scheme.
std::string displayURL(std::string_view url) {
    std::string_view rest = url;
    std::string scheme;
    if (auto colon = rest.find("://"); colon != std::string_view::npos) {
        scheme = std::string(rest.substr(0, colon + 3));
        rest.remove_prefix(colon + 3);
    }
    // This cut comes before the search for '@' and '/', so that such characters inside a query
    // cannot be mistaken for parts of the authority.
    const auto cut = rest.find_first_of("?#");
    if (cut != std::string_view::npos)
        rest = rest.substr(0, cut);
    // Only the part before the first slash is searched, which leaves an '@' in the path alone.
    // Without a slash the whole rest is the authority. The last '@' counts, so a password that
    // contains one is removed entirely.
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    return scheme + std::string(rest);
}

std::string engineName(VoiceCore::EngineID engine) {
    if (engine == VoiceCore::EngineID::gemini)
        return "Gemini（提供終了）";
    return std::string(VoiceCore::displayName(engine));
}

} // namespace DebugReport

std::string AppController::debugReport() const {
    using VoiceCore::CloudProvider;
    using VoiceCore::EngineID;
    const InstallationFacts& facts = services_.installation;
    auto home = [&](const std::string& path) { return DebugReport::abbreviateHome(path, facts.home); };
    auto allowed = [](bool on) { return on ? std::string("許可") : std::string("未許可"); };
    std::vector<std::string> lines;
    lines.push_back("Hushwright v" + facts.shortVersion + " (" + facts.build + ")");
    lines.push_back(facts.system + " · " + facts.hardwareModel);
    lines.push_back("アプリの場所: " + home(facts.applicationPath));
    lines.emplace_back();
    // Indexed by the numeric value of the state, so the names must stay in the order of the State
    // enumeration, and a new state needs its entry here.
    static constexpr const char* stateNames[] = {"idle",      "recording", "loading",   "transcribing",
                                                 "completed", "failed",    "cancelling"};
    lines.push_back(std::string("状態: ") + stateNames[static_cast<int>(state_)] + " · " + statusMessage_);
    lines.push_back("使用モデル: " + DebugReport::engineName(settings_.engine) + " · 保持: " +
                    std::string(VoiceCore::rawValue(settings_.memoryPolicy)));
    lines.push_back("モデルの状態: " + modelStatus_);
    for (CloudProvider provider : {CloudProvider::soniox, CloudProvider::openAICompatible}) {
        const std::string raw(VoiceCore::rawValue(provider));
        // An entry that exists but is empty is treated like a missing one, and the provider's
        // default model is shown.
        auto entry = settings_.modelPaths.find(raw);
        const std::string model = entry != settings_.modelPaths.end() && !entry->second.empty()
                                      ? entry->second
                                      : std::string(VoiceCore::defaultModel(provider));
        // Only has_value() is kept; the key itself never reaches a line. Without a key service the
        // provider shows as not set.
        const bool hasKey = services_.cloudKey && services_.cloudKey(provider).has_value();
        std::string line = "  " + std::string(VoiceCore::displayName(provider)) + ": " + model +
                           " [キー" + (hasKey ? "設定済み" : "未設定") + "]";
        if (provider == CloudProvider::openAICompatible) {
            const std::string base = settings_.cloudBaseURL && !settings_.cloudBaseURL->empty()
                                         ? *settings_.cloudBaseURL
                                         : std::string(VoiceCore::defaultBaseURL(provider));
            line += " " + DebugReport::displayURL(base);
        }
        lines.push_back(std::move(line));
    }
    for (EngineID engine : VoiceCore::engineSelectionOrder()) {
        auto entry = settings_.modelPaths.find(std::string(VoiceCore::rawValue(engine)));
        std::string line = "  " + DebugReport::engineName(engine) + ": ";
        if (entry == settings_.modelPaths.end() || entry->second.empty())
            line += "未設定";
        else
            line += home(entry->second) + " [" + DebugReport::modelPresence(engine, entry->second) + "]";
        lines.push_back(std::move(line));
    }
    lines.emplace_back();
    lines.push_back("録音キー: " + shortcutLabel() + " · " +
                    (settings_.recordingMode == VoiceCore::RecordingMode::toggle ? "押して切り替え" : "押している間") +
                    " · 自動入力: " + (settings_.automaticPaste ? "オン" : "オフ"));
    // Both must hold: the monitor was set up and its tap is still enabled at this moment.
    lines.push_back(std::string("キー監視: ") + (shortcutAvailable_ && shortcut_->tapEnabled() ? "動作中" : "停止"));
    lines.push_back("マイク: " + allowed(microphoneAllowed_) + " · アクセシビリティ: " + allowed(accessibilityAllowed_) +
                    " · 入力監視: " + allowed(inputMonitoringAllowed_));
    lines.push_back("履歴の保存先: " + (storageError_ ? "エラー: " + *storageError_ : std::string("正常")));
    lines.emplace_back();
    // The launch check counts as on when there is no defaults store or no stored choice.
    const bool checksOnLaunch =
        !services_.defaults || services_.defaults->boolean("pamuli.CheckUpdatesOnLaunch").value_or(true);
    std::string lastCheck = "未確認";
    if (lastUpdateCheck_) {
        // Shown in local time to the minute; the text takes 16 characters and its terminator, well
        // within the buffer.
        const std::time_t t = std::chrono::system_clock::to_time_t(lastUpdateCheck_->toTimePoint());
        std::tm local{};
        localtime_r(&t, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
        lastCheck = text;
    }
    lines.push_back(std::string("アップデートの自動確認: ") + (checksOnLaunch ? "オン" : "オフ") + " · 最終確認: " +
                    lastCheck);
    lines.push_back("利用可能な更新: " + (availableUpdateLabel_ ? *availableUpdateLabel_ : std::string("なし")));
    const auto timing = services_.lastCloudTiming ? services_.lastCloudTiming() : std::nullopt;
    lines.push_back("直近のSoniox計測(ms): " + (timing ? *timing : std::string("なし")));
    std::string report;
    // The newline goes before each line except the first, so the report has no trailing newline.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i)
            report += '\n';
        report += lines[i];
    }
    return report;
}

} // namespace Hushwright
