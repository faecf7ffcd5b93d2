#pragma once
// The dedicated input probe of the developer section: it launches the input
// receiver shipped with the application, finds its text field the way a
// dictation captures its target, delivers two fixed texts through the guarded
// insertion and waits for the receiver to confirm each. It returns one
// Japanese result text; every detail goes to `diagnose`.
//
//   auto text = co_await CrossAppInputProbe::run(services, epoch, /*delayedDictation=*/true, diagnose, stop);
//
// While it runs, its clean-up (restore both inserters' clipboard, end the
// receiver, remove the probe folder) sits in currentCleanup(), for whoever
// stops it early; the run empties the slot itself when it returns, so the
// clean-up runs safely twice. Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Hushwright/Input/InputTarget.h"
#include "Hushwright/Input/SafeInsertion.h"
#include "Platform/Future.h"
#include "Platform/MainQueue.h"

namespace Hushwright {

struct CrossAppInputProbe {
    static std::function<void()>& currentCleanup() {
        static std::function<void()> cleanup;
        return cleanup;
    }

    struct Services {
        Platform::MainQueue& queue;
        const InputServices& input;
        // The controller's own insertion environment, made anew per inserter.
        std::function<SelectionInsertionEnvironment()> environment;
        // "PamuliInputReceiver.app" among the application's resources.
        std::filesystem::path receiverBundle;
        // Private to the user ($XDG_RUNTIME_DIR): the receiver's report decides pass or fail.
        std::filesystem::path folderParent;
        // Test seam: runs after each stage's capture and activity-epoch
        // reading, right before the text is delivered.
        std::function<void()> beforeSend;
    };

    static constexpr std::string_view receiverIdentifier = "local.personal.Hushwright.inputfixture";
    static constexpr std::string_view fieldIdentifier = "pamuli.synthetic.input";
    static constexpr std::string_view folderPrefix = "pamuli-crossapp-";

    static constexpr std::string_view successText =
        "別プロセスの専用欄で2回の直接入力を確認しました。貼付後のクリップボード復元は診断に記録しました。";
    static constexpr std::string_view untrustedText = "このHushwrightのAX回答はfalseです。テストは開始していません。";
    static constexpr std::string_view missingReceiverText = "専用テスト欄が見つかりません";
    static constexpr std::string_view identityText = "テスト欄の起動パスを確認できません";
    static constexpr std::string_view firstBlockedText = "取得・再照合・入力が停止しました。診断を確認してください。";
    static constexpr std::string_view secondBlockedText = "イベント経路が停止しました。診断を確認してください。";
    static constexpr std::string_view cancelledText = "専用入力テストを取り消しました";
    static constexpr std::string_view failedText =
        "専用欄の取得または入力確認を完了できませんでした。実文書へのテストは行っていません。";

    // `stop` is the probe task's cancellation.
    static Platform::Future<std::string> run(Services services, std::function<std::uint64_t()> activityEpoch,
                                             bool delayedDictation, DiagnosticCallback diagnose,
                                             std::stop_token stop = {});

    // Whether process `pid` runs bin/Receiver of `bundle` and the bundle is the receiver's.
    static bool runsReceiver(std::int32_t pid, const std::filesystem::path& bundle);

    // The resource inside the running copy (<bin>/../share/hushwright, or
    // share/hushwright beside the executable in a build tree).
    static std::filesystem::path bundledReceiver();
};

}  // namespace Hushwright
