/*
 * Drives the update section's download, staging, cancel and apply steps, and derives every text,
 * icon and button from one shared State plus the Inputs last supplied. A remote candidate goes
 * through prepareRemote(), then prepare() and complete(); a local folder enters at prepare(). Slow
 * calls run on the background executor and post their results back to the main queue, so State
 * needs no lock. A successful stage leaves a ticket in State, which apply() passes to the helper
 * before asking the application to quit. Jobs hold a shared pointer to Impl, so they can finish
 * after the view is gone.
 */
#include "Hushwright/Update/UpdateSettingsView.h"

#include "Hushwright/Update/UpdateFiles.h"

#include "Platform/Cancellation.h"

#include <cmath>
#include <ctime>
#include <stop_token>

namespace fs = std::filesystem;

namespace Hushwright {

namespace {

const char* const readyTitle = "アップデートの準備ができました";
// Shown both by a real staging run and by the diagnostic preview of one.
const char* const verifyingMessage = "署名と内容を検証し、更新用コピーを作っています。現在のアプリは変更していません。";
const char* const cancelledMessage = "更新準備を取り消しました。現在のアプリは変更していません。";
const char* const busyDownloadMessage =
    "ダウンロードした更新は処理中のため準備できませんでした。もう一度確認してください。";
// These strings are the storage keys themselves. Changing one makes values saved earlier read as
// unset, so the fallbacks in the constructor and appear() take over.
const char* const lastTicketKey = "pamuli.lastUpdateTicket";
const char* const checkOnLaunchKey = "pamuli.CheckUpdatesOnLaunch";
const char* const developerModeKey = "pamuli.developerMode";

// Keeps the first 12 characters of the hash, enough to tell two builds with the same version and
// build number apart by eye. A shorter or empty hash is used as it is, because substr from
// position 0 does not throw.
std::string identityText(const LocalAppUpdate::Identity& id) {
    return id.version + " (" + id.build + ") · " + id.executableSHA256.substr(0, 12);
}

// Formats in the computer's local time zone. A four-digit year gives 16 characters plus the
// terminator, well inside the 32-byte buffer. localtime_r fills the caller's struct instead of a
// shared static one.
std::string shortDate(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M", &local);
    return text;
}

// Forwards staging and download calls to LocalAppUpdate and AppUpdateFetcher, and storage and
// reveal calls to the supplied callbacks. It adds behaviour of its own in prepare(),
// removeFolder() and updateUnavailableReason().
class RealServices final : public UpdateSettingsServices {
public:
    RealServices(std::function<std::optional<bool>(std::string_view)> readBool,
                 std::function<void(std::string_view, bool)> writeBool,
                 std::function<std::optional<std::string>(std::string_view)> readString,
                 std::function<void(std::string_view, std::string_view)> writeString,
                 std::function<void(const fs::path&)> reveal)
        : readBool_(std::move(readBool)), writeBool_(std::move(writeBool)), readString_(std::move(readString)),
          writeString_(std::move(writeString)), reveal_(std::move(reveal)) {}

    std::string currentIdentity() override { return LocalAppUpdate::currentIdentity(); }
    AppUpdateFetcher::Fetched fetchArchive(const AppUpdateFetcher::Manifest& m, const std::function<void(double)>& p,
                                           std::stop_token stop) override {
        return AppUpdateFetcher::fetchArchive(m, p, stop);
    }
    fs::path prepare(const fs::path& candidate, bool downloaded, std::stop_token stop) override {
        // The target is looked up again for each staging. Without one, the Failure thrown here
        // reaches the handler in Impl::prepare() and its text becomes the failure message.
        auto target = LocalAppUpdate::runningBundle();
        if (!target) throw LocalAppUpdate::Failure("現在のアプリの署名を確認できないため、更新できません。");
        return LocalAppUpdate::prepare(candidate, *target, downloaded, stop);
    }
    void discardPrepared(const fs::path& t) override { LocalAppUpdate::discardPrepared(t); }
    void launchHelper(const fs::path& t) override { LocalAppUpdate::launchHelper(t); }
    LocalAppUpdate::Ticket readTicket(const fs::path& t) override { return LocalAppUpdate::readTicket(t); }
    void removeFolder(const fs::path& f) override {
        // Removal is best effort: the error code overload keeps a leftover folder from throwing
        // into the main queue jobs that call this and replacing the real outcome of the update.
        std::error_code ignored;
        fs::remove_all(f, ignored);
    }
    void reveal(const fs::path& p) override { reveal_(p); }
    std::optional<fs::path> runningBundle() override { return LocalAppUpdate::runningBundle(); }
    // Tests in two steps, each with its own advice: first whether a running bundle is found at
    // all, then whether a signing requirement can be read from it.
    std::optional<std::string> updateUnavailableReason() override {
        auto bundle = LocalAppUpdate::runningBundle();
        if (!bundle)
            return "インストールしたアプリフォルダから起動していないため、アップデートは使えません。"
                   "開発用の実行では、更新の確認だけを行います。";
        try {
            // The returned requirement is not used; the call is made to see whether it throws.
            LocalAppUpdate::designatedRequirement(*bundle);
        } catch (const std::exception&) {
            return "このアプリフォルダには署名がないため、アップデートは使えません。"
                   "署名鍵を指定してインストールし直してください。";
        }
        return std::nullopt;
    }
    std::optional<bool> readBool(std::string_view k) override { return readBool_(k); }
    void writeBool(std::string_view k, bool v) override { writeBool_(k, v); }
    std::optional<std::string> readString(std::string_view k) override { return readString_(k); }
    void writeString(std::string_view k, std::string_view v) override { writeString_(k, v); }

private:
    std::function<std::optional<bool>(std::string_view)> readBool_;
    std::function<void(std::string_view, bool)> writeBool_;
    std::function<std::optional<std::string>(std::string_view)> readString_;
    std::function<void(std::string_view, std::string_view)> writeString_;
    std::function<void(const fs::path&)> reveal_;
};

} // namespace

// The view calls these callbacks without checking them, and calling an empty std::function throws,
// so each one should be set.
std::unique_ptr<UpdateSettingsServices> makeUpdateSettingsServices(
    std::function<std::optional<bool>(std::string_view)> readBool, std::function<void(std::string_view, bool)> writeBool,
    std::function<std::optional<std::string>(std::string_view)> readString,
    std::function<void(std::string_view, std::string_view)> writeString, std::function<void(const fs::path&)> reveal) {
    return std::make_unique<RealServices>(std::move(readBool), std::move(writeBool), std::move(readString),
                                          std::move(writeString), std::move(reveal));
}

// Must be owned by a shared_ptr, as the view's constructor arranges: shared_from_this() throws
// otherwise, and for the same reason the constructor here cannot post jobs.
struct UpdateSettingsView::Impl : std::enable_shared_from_this<Impl> {
    // The services and both queues are held by reference. Since queued jobs keep Impl alive beyond
    // the view, all three must outlive the last job, not just the view.
    Impl(Inputs in, UpdateSettingsServices& s, Platform::MainQueue& m, Platform::Executor& b)
        : inputs(std::move(in)), services(s), main(m), background(b) {}

    Inputs inputs;
    UpdateSettingsServices& services;
    Platform::MainQueue& main;
    Platform::Executor& background;
    State state;
    // Present from the moment prepare() posts its job until complete() runs. Copies of a
    // stop_source share one stop state, so a request made through this member is seen by the job's
    // own copy.
    std::optional<std::stop_source> worker;   // the running staging step
    // Separate from worker because the two phases follow each other: this one is reset before
    // prepare() sets the other.
    std::optional<std::stop_source> download; // the running download

    // The line under the status; a failure's also changes the status above it.
    void say(std::string text) {
        state.message = std::move(text);
        state.failed = false;
    }
    void fail(std::string text) {
        state.message = std::move(text);
        state.failed = true;
    }

    // On the main queue, with this object kept alive for the job.
    void onMain(std::function<void(Impl&)> job) {
        // The job receives Impl by reference while the lambda owns a share of it, so callers need
        // not capture a second owner for use inside the job.
        main.post([self = shared_from_this(), job = std::move(job)] { job(*self); });
    }

    // Downloads the archive, then hands the unpacked application to prepare(). An earlier ticket
    // stays valid during the download and is discarded when prepare() starts, so a failed download
    // does not cost the user a stage that was ready.
    void prepareRemote(const AppUpdateFetcher::Manifest& manifest) {
        if (inputs.diagnostic || state.preparing || state.applying || inputs.isBusy) return;
        state.preparing = true;
        state.cancelling = false;
        // Set before anything has arrived so that statusTitle() speaks of a download and
        // chooseButtonLabel() does not claim a local folder is being checked.
        state.downloadedTicket = true;
        state.downloading = true;
        say("ダウンロードしています… 0%");
        std::stop_source stop;
        download = stop;
        background.post([self = shared_from_this(), manifest, stop] {
            // Called from the background job, so it touches no State itself and posts each step to
            // the main queue.
            auto progress = [self](double fraction) {
                self->onMain([fraction](Impl& me) {
                    // Drops a progress report that runs after the download has ended, which would
                    // otherwise overwrite the outcome message.
                    if (!me.state.preparing || !me.state.downloading) return;
                    // Truncated, not rounded: 0.996 shows 99%, so 100% does not appear before the
                    // fraction reaches 1.
                    const int percent = static_cast<int>(std::trunc(fraction * 100));
                    me.say("ダウンロードしています… " + std::to_string(percent) + "%");
                });
            };
            try {
                auto fetched = self->services.fetchArchive(manifest, progress, stop.get_token());
                self->onMain([fetched, stop](Impl& me) {
                    me.download.reset();
                    me.state.downloading = false;
                    // Must be cleared before the call to prepare() below, which refuses to start
                    // while preparing is set and would delete the workspace just downloaded.
                    me.state.preparing = false;
                    if (stop.stop_requested()) {
                        // Stopped, but the download had already finished: keep nothing.
                        me.services.removeFolder(fetched.workspace);
                        me.say(cancelledMessage);
                        me.state.downloadedTicket = false;
                        return;
                    }
                    // From here prepare() is responsible for the workspace: it removes the folder
                    // when it refuses to start, and complete() removes it after staging.
                    me.prepare(fetched.app, fetched.workspace, true);
                });
            } catch (const std::exception& e) {
                // Cancellation is an outcome the user asked for, so it gets a neutral message
                // instead of the failed state. The flag and text are copied out here because the
                // exception object does not live until the posted job runs.
                const bool cancelled = dynamic_cast<const Platform::CancellationError*>(&e) != nullptr;
                std::string text = e.what();
                self->onMain([text, cancelled](Impl& me) {
                    me.download.reset();
                    me.state.downloading = false;
                    if (cancelled)
                        me.say(cancelledMessage);
                    else
                        me.fail(text);
                    me.state.preparing = false;
                    me.state.downloadedTicket = false;
                });
            }
        });
    }

    // Stages a folder as the next version. The workspace, when given, is the temporary folder that
    // holds the selected application and has to be deleted once staging is over; a folder picked
    // by the user comes without one and is left alone.
    void prepare(const fs::path& selected, std::optional<fs::path> workspace, bool downloaded) {
        if (inputs.diagnostic) return;
        if (state.preparing || state.applying || inputs.isBusy) {
            if (workspace) services.removeFolder(*workspace);
            // A finished download must not vanish without a word.
            if (downloaded) fail(busyDownloadMessage);
            return;
        }
        // At most one stage is kept. If the old one cannot be discarded, its ticket stays in State
        // and the new staging does not start, so the section does not lose track of files still on
        // disk.
        if (state.ticket) {
            try {
                services.discardPrepared(*state.ticket);
            } catch (const std::exception& e) {
                fail(e.what());
                if (workspace) services.removeFolder(*workspace);
                return;
            }
        }
        state.downloadedTicket = downloaded;
        state.ticket.reset();
        state.candidateIdentity.clear();
        state.preparing = true;
        state.cancelling = false;
        say(verifyingMessage);
        std::stop_source stop;
        worker = stop;
        // Mirrors worker for readers of State, who cannot see the stop source.
        state.hasWorker = true;
        background.post([self = shared_from_this(), selected, workspace, downloaded, stop] {
            std::optional<fs::path> ticket;
            std::string error;
            bool cancelled = false;
            try {
                ticket = self->services.prepare(selected, downloaded, stop.get_token());
            } catch (const Platform::CancellationError&) {
                cancelled = true;
            } catch (const std::exception& e) {
                error = e.what();
            }
            self->onMain([ticket, error, cancelled, workspace, downloaded, stop](Impl& me) {
                // The stop is tested again here because a request can arrive after staging has
                // passed its last check. This runs on the same queue as cancelPreparation(), so
                // the answer cannot change while complete() works.
                me.complete(ticket, error, cancelled || stop.stop_requested(), workspace, downloaded);
            });
        });
    }

    // Settles a staging run on the main queue. There are three outcomes: a ticket that reads back
    // is published in State, a cancelled one is discarded, and anything else leaves a message and
    // no ticket.
    void complete(std::optional<fs::path> ticket, std::string error, bool cancelled, std::optional<fs::path> workspace,
                  bool downloaded) {
        if (ticket && cancelled) {
            try {
                services.discardPrepared(*ticket);
            } catch (const std::exception& e) {
                // The stage could not be removed, so saying that the preparation was cancelled
                // would be untrue; the removal error is shown instead.
                cancelled = false;
                error = e.what();
            }
            ticket.reset();
        }
        if (ticket) {
            try {
                // The ticket is read back before it is published, so the primary button offers a
                // restart only for a stage whose ticket can be decoded.
                auto decoded = services.readTicket(*ticket);
                state.ticket = ticket;
                state.candidateIdentity = identityText(decoded.replacement);
                // A downloaded update needs no extra line because the status row already says it
                // is ready. For a local folder the message tells where the old version is kept.
                say(downloaded ? ""
                               : "準備できました。適用するまでは現在のアプリが動作します。旧版の控え: " +
                                     decoded.backup.string());
            } catch (const std::exception& e) {
                // A stage whose ticket cannot be read back cannot be applied: remove it.
                error = e.what();
                // A second failure here is swallowed so that the first error, the reason the
                // ticket was unusable, is the one shown.
                try {
                    services.discardPrepared(*ticket);
                } catch (...) {
                }
            }
        }
        // Tests the published ticket, not the parameter: prepare() cleared it, so it is set only
        // if the read above succeeded.
        if (!state.ticket) {
            if (cancelled) say(cancelledMessage);
            else if (error.empty()) say("");
            else fail(error);
            state.downloadedTicket = false;
        }
        state.preparing = false;
        state.cancelling = false;
        worker.reset();
        state.hasWorker = false;
        // Done last and for every outcome, since staging reads the candidate from this folder and
        // has finished with it by now.
        if (workspace) services.removeFolder(*workspace);
    }

    // Covers all phases. A running download or staging is merely asked to stop, and its own
    // completion job cleans up and resets the flags; a finished stage is discarded at once. The
    // checks are independent because an older ticket may exist while a new download runs.
    void cancelPreparation() {
        if (inputs.diagnostic || state.applying) return;
        state.confirm = false;
        if (download) {
            state.cancelling = true;
            download->request_stop();
            say("現在のコピー処理が終了したら準備ファイルを削除します。");
        }
        if (worker) {
            state.cancelling = true;
            worker->request_stop();
            say("現在のコピー処理が終了したら準備ファイルを削除します。");
        }
        if (state.ticket) {
            try {
                services.discardPrepared(*state.ticket);
            } catch (const std::exception& e) {
                fail(e.what());
                return;
            }
            state.ticket.reset();
            state.candidateIdentity.clear();
            state.downloadedTicket = false;
            say(cancelledMessage);
        }
    }

    // Starts the helper on the staged ticket and asks the application to quit. Without a ticket,
    // or while other work is going on, it does nothing.
    void apply() {
        if (inputs.diagnostic || inputs.isBusy || state.preparing || state.applying || !state.ticket) return;
        // Stays true after a successful launch. That keeps disappear() and cancelPreparation()
        // from deleting the stage the helper is using while the application shuts down.
        state.applying = true;
        try {
            services.launchHelper(*state.ticket);
        } catch (const std::exception& e) {
            state.applying = false;
            fail(e.what());
            return;
        }
        state.lastTicketPath = state.ticket->string();
        // Stored once the helper has started, so that the next run can read it in appear() and
        // revealLastResult() can find the folder.
        services.writeString(lastTicketKey, state.lastTicketPath);
        inputs.quitForUpdate();
    }
};

UpdateSettingsView::UpdateSettingsView(Inputs inputs, UpdateSettingsServices& services, Platform::MainQueue& main,
                                       Platform::Executor& background)
    : impl_(std::make_shared<Impl>(std::move(inputs), services, main, background)) {
    State& s = impl_->state;
    // An unset preference means that checking at launch is on and developer mode is off.
    s.checkOnLaunch = services.readBool(checkOnLaunchKey).value_or(true);
    s.developerMode = services.readBool(developerModeKey).value_or(false);
    // Diagnostic mode fills State with fixed samples for each preview. The actions that download,
    // stage, apply or reveal return early in this mode, so the sample ticket path is not used as a
    // file.
    if (impl_->inputs.diagnostic) {
        s.identityLabel = "Hushwright 0.2.3 (8) · 診断用の表示";
        switch (impl_->inputs.previewState) {
        case PreviewState::idle:
            break;
        case PreviewState::preparing:
            s.preparing = true;
            s.message = verifyingMessage;
            break;
        case PreviewState::ready:
            s.ticket = fs::path("/diagnostic-only/update/ticket.json");
            s.candidateIdentity = "Hushwright 0.2.3 (9) · 表示確認用";
            s.message = "準備できました。適用するまでは現在のアプリが動作します。旧版の控えを同じフォルダに残します。";
            break;
        case PreviewState::failed:
            s.message = "署名の検証に失敗しました。信頼できる出典から取得したアプリフォルダを選び直してください。"
                        "現在のアプリは変更していません。";
            s.failed = true;
            break;
        }
    }
}

// Drops the view's share of Impl without asking running work to stop; disappear() is what requests
// that.
UpdateSettingsView::~UpdateSettingsView() = default;

const UpdateSettingsView::State& UpdateSettingsView::state() const { return impl_->state; }
const UpdateSettingsView::Inputs& UpdateSettingsView::inputs() const { return impl_->inputs; }
void UpdateSettingsView::setInputs(Inputs inputs) { impl_->inputs = std::move(inputs); }

std::string UpdateSettingsView::versionLine() const {
    return "バージョン " + impl_->inputs.appVersion + "（ビルド " + impl_->inputs.appBuild + "）";
}

std::string UpdateSettingsView::privacyLine() const {
    // The tap countdown borrows this line for a moment; the timer in tapVersion() gives it back.
    if (!impl_->state.tapHint.empty()) return impl_->state.tapHint;
    if (impl_->inputs.cloudProviderName)
        return "音声認識に " + *impl_->inputs.cloudProviderName + " を使用中です（録音した音声を送信します）。";
    return "音声も文章も、このコンピューターの中だけで処理します。";
}

std::string UpdateSettingsView::serverLine() const {
    // The host means something to a developer only.
    if (!impl_->state.developerMode)
        return "起動時に更新サーバーを確認し、新しい版があれば裏でダウンロードしておきます。音声・文章・履歴は送信しません。";
    std::string host = AppUpdateFetcher::updateBase();
    // Cuts the scheme, the extra 3 being the length of the separator. A port or path after the
    // host stays in the text, and a base without a scheme is shown whole.
    if (auto p = host.find("://"); p != std::string::npos) host = host.substr(p + 3);
    return "起動時に " + host +
           " を確認し、新しい版があれば裏でダウンロードしておきます。音声・文章・履歴は送信しません。";
}

// Activity wins over everything, then anything that can be installed. A failure shows its warning
// only when there is no update to offer.
UpdateSettingsView::Icon UpdateSettingsView::statusIcon() const {
    const auto& s = impl_->state;
    const auto& in = impl_->inputs;
    if (in.checking || s.preparing) return Icon::spinner;
    if (!s.ticket && !in.candidate && !in.preparedLabel) {
        if (s.failed || !in.checkFailure.empty()) return Icon::warning;
        return in.lastChecked ? Icon::upToDate : Icon::unchecked;
    }
    return Icon::update;
}

// The first matching case wins, from the most advanced state to the least. A known candidate comes
// before checking, so the offer stays visible while another check runs.
std::string UpdateSettingsView::statusTitle() const {
    const auto& s = impl_->state;
    const auto& in = impl_->inputs;
    if (s.ticket || in.preparedLabel) return (in.preparedLabel ? *in.preparedLabel + " " : "") + readyTitle;
    if (s.preparing)
        return s.downloadedTicket || (in.candidate && in.candidate->manifest) ? "アップデートをダウンロードしています"
                                                                             : "アップデートを準備しています";
    if (in.candidate) return "新しいバージョン v" + in.candidate->version + " (" + in.candidate->build + ") があります";
    if (in.checking) return "アップデートを確認しています…";
    if (s.failed) return "アップデートを準備できませんでした";
    // A check that could not reach the server found nothing, but proved nothing either;
    // nor does a start that did not ask it.
    if (!in.checkFailure.empty()) return "アップデートを確認できませんでした";
    if (!in.lastChecked) return "まだ確認していません";
    return "最新バージョンです";
}

std::optional<std::string> UpdateSettingsView::statusDetail() const {
    const auto& s = impl_->state;
    const auto& in = impl_->inputs;
    if (s.ticket || in.preparedLabel)
        return "再起動すると新しいバージョンに切り替わります。履歴・辞書・設定はそのまま引き継ぎます。";
    if (s.preparing) return std::nullopt;
    if (in.candidate) {
        if (in.candidate->manifest) return in.candidate->manifest->notes;
        // A local candidate shows its folder path, or the raw URL when it cannot be turned into
        // one.
        auto path = UpdateFiles::fromFileURL(in.candidate->url);
        return path ? path->string() : in.candidate->url;
    }
    if (in.checking) return std::nullopt;
    if (in.lastChecked) return "最終確認: " + shortDate(*in.lastChecked);
    // Reached only when no check has been made, where it explains why.
    if (!s.checkOnLaunch) return "自動確認はオフです";
    return std::nullopt;
}

// Picks label and availability in the order that pressPrimary() uses to choose the action. Change
// both together, or the button will do something other than it says.
UpdateSettingsView::Action UpdateSettingsView::primaryAction() const {
    const auto& s = impl_->state;
    const auto& in = impl_->inputs;
    const bool blocked = in.isBusy || s.preparing || s.applying;
    if (s.ticket || in.preparedLabel) return {"再起動してアップデート", true, !blocked};
    // The empty label means no button; the cancel button takes over during a preparation.
    if (s.preparing) return {};
    if (in.candidate)
        return {in.candidate->manifest ? "アップデート" : "この版で更新", true, !(in.isBusy || s.applying)};
    // A check is allowed even while the application is busy, since it replaces nothing; only a
    // check already running blocks it.
    return {"今すぐ確認", false, !in.checking};
}

std::string UpdateSettingsView::messageLine() const {
    const auto& s = impl_->state;
    const auto& in = impl_->inputs;
    if (!s.message.empty()) return s.message;
    // A failed check matters only while there is nothing to install. The detailed network text is
    // added on a second line in developer mode.
    if (!in.checking && !in.checkFailure.empty() && !in.candidate && !s.ticket && !in.preparedLabel)
        return s.developerMode && !in.checkFailureDetail.empty() ? in.checkFailure + "\n" + in.checkFailureDetail
                                                                 : in.checkFailure;
    return s.unavailableReason.value_or("");
}

std::string UpdateSettingsView::chooseButtonLabel() const {
    return impl_->state.preparing && !impl_->state.downloadedTicket ? "検証・準備中…" : "手元のアプリフォルダで更新…";
}

bool UpdateSettingsView::chooseEnabled() const {
    return !(impl_->inputs.isBusy || impl_->state.preparing || impl_->state.applying);
}

// Also offered for a finished stage, where cancelling means discarding it.
std::optional<std::string> UpdateSettingsView::cancelButtonLabel() const {
    if (!impl_->state.preparing && !impl_->state.ticket) return std::nullopt;
    return impl_->state.cancelling ? "取消処理中…" : "更新準備を取り消す";
}

bool UpdateSettingsView::cancelEnabled() const { return !(impl_->state.cancelling || impl_->state.applying); }

// Reads the last ticket path at once but asks for identity and availability in the background,
// because finding the reason may run a signing tool and would block the page.
void UpdateSettingsView::appear() {
    if (impl_->inputs.diagnostic) return;
    impl_->state.lastTicketPath = impl_->services.readString(lastTicketKey).value_or("");
    impl_->background.post([self = impl_] {
        std::string label = self->services.currentIdentity();
        std::optional<std::string> reason;
        try {
            reason = self->services.updateUnavailableReason();
        } catch (...) {
        }
        self->onMain([label, reason](Impl& me) {
            me.state.identityLabel = label;
            me.state.unavailableReason = reason;
        });
    });
}

// Leaving the page stops running work and also discards a stage that is ready but not applied.
// Once applying, the stage belongs to the helper and is kept.
void UpdateSettingsView::disappear() {
    if (!impl_->state.applying) impl_->cancelPreparation();
}

void UpdateSettingsView::pressPrimary() {
    const auto& s = impl_->state;
    const auto& in = impl_->inputs;
    // Uses the same rules as the drawn button, so a press that arrives after the state has changed
    // is ignored when the action is no longer enabled.
    Action action = primaryAction();
    if (!action.enabled || action.label.empty()) return;
    if (s.ticket) {
        // A downloaded update restarts straight away, while one staged from a local folder waits
        // for confirmApply() or dismissConfirm().
        if (s.downloadedTicket) impl_->apply();
        else impl_->state.confirm = true;
    } else if (in.preparedLabel) {
        in.applyPrepared();
    } else if (in.candidate) {
        if (in.candidate->manifest) {
            impl_->prepareRemote(*in.candidate->manifest);
        } else if (auto path = UpdateFiles::fromFileURL(in.candidate->url)) {
            impl_->prepare(*path, std::nullopt, false);
        }
    } else {
        in.rescan();
    }
}

void UpdateSettingsView::confirmApply() {
    impl_->state.confirm = false;
    impl_->apply();
}

void UpdateSettingsView::dismissConfirm() { impl_->state.confirm = false; }

// Seven taps switch developer mode on, each at most 2 seconds after the one before; a longer pause
// starts again at 1. Taps 1 to 3 set no hint, tap 4 says 3 more are needed, tap 6 says 1, and tap
// 7 saves the setting.
void UpdateSettingsView::tapVersion() {
    State& s = impl_->state;
    if (s.developerMode) return;
    const auto now = impl_->main.now();
    if (!s.lastVersionTap || now - *s.lastVersionTap > std::chrono::milliseconds(2000)) s.versionTaps = 1;
    else ++s.versionTaps;
    s.lastVersionTap = now;
    if (s.versionTaps >= 7) {
        s.developerMode = true;
        impl_->services.writeBool(developerModeKey, true);
        s.versionTaps = 0;
        s.tapHint = "デバッグ情報を表示しました";
    } else if (s.versionTaps >= 4) {
        s.tapHint = "あと" + std::to_string(7 - s.versionTaps) + "回でデバッグ情報を表示します";
    }
    // Each tap starts its own timer, which clears the hint only if it still has the text that tap
    // saw. If tap 5 follows tap 4 by one second, the timer of tap 4 finds a different text and
    // leaves it.
    impl_->main.postAfter(std::chrono::milliseconds(2500), [self = impl_, hint = s.tapHint] {
        if (self->state.tapHint == hint) self->state.tapHint.clear();
    });
}

// Resets the count as well, so after hiding the tools a full run of seven taps is needed to bring
// them back.
void UpdateSettingsView::setDeveloperMode(bool on) {
    impl_->state.developerMode = on;
    impl_->state.versionTaps = 0;
    impl_->state.lastVersionTap.reset();
}

void UpdateSettingsView::setCheckOnLaunch(bool on) {
    impl_->state.checkOnLaunch = on;
    impl_->services.writeBool(checkOnLaunchKey, on);
    // Switching the option on checks at once instead of waiting for the next launch.
    if (on) impl_->inputs.rescan();
}

void UpdateSettingsView::setShowDetails(bool on) { impl_->state.showDetails = on; }

// Passes the picked folder to the application through its callback and stages nothing itself,
// unlike choose(). A dismissed picker gives no path and changes nothing.
void UpdateSettingsView::chooseUpdateFolder(std::optional<fs::path> picked) {
    if (impl_->inputs.diagnostic || !picked) return;
    impl_->inputs.chooseFolder(picked);
}

void UpdateSettingsView::choose(std::optional<fs::path> picked) {
    const auto& s = impl_->state;
    if (impl_->inputs.diagnostic || s.preparing || s.applying || impl_->inputs.isBusy || !picked) return;
    impl_->prepare(*picked, std::nullopt, false);
}

void UpdateSettingsView::cancelPreparation() { impl_->cancelPreparation(); }
void UpdateSettingsView::apply() { impl_->apply(); }

void UpdateSettingsView::revealRunningApp() {
    if (impl_->inputs.diagnostic) return;
    if (auto bundle = impl_->services.runningBundle()) impl_->services.reveal(*bundle);
}

void UpdateSettingsView::revealTicket() {
    if (impl_->inputs.diagnostic || !impl_->state.ticket) return;
    impl_->services.reveal(*impl_->state.ticket);
}

void UpdateSettingsView::revealLastResult() {
    if (impl_->inputs.diagnostic || impl_->state.lastTicketPath.empty()) return;
    const fs::path folder = fs::path(impl_->state.lastTicketPath).parent_path();
    std::error_code ec;
    // Selects the result file beside the ticket when it exists, otherwise the folder. With the
    // error code overload, a path that cannot be examined counts as missing instead of throwing.
    impl_->services.reveal(fs::exists(folder / "result.txt", ec) ? folder / "result.txt" : folder);
}

void UpdateSettingsView::prepareRemote(const AppUpdateFetcher::Manifest& manifest) { impl_->prepareRemote(manifest); }

void UpdateSettingsView::prepare(const fs::path& selected, std::optional<fs::path> workspace, bool downloaded) {
    impl_->prepare(selected, std::move(workspace), downloaded);
}

} // namespace Hushwright
