// Whole dictations on KDE Plasma's own compositor and portal, headless: KWin
// 5.27 with XWayland, xdg-desktop-portal with Plasma's backend, the
// accessibility bus; the application's controller, desktop services and
// portal binding in this process (only its HTTP client trusts the loopback
// recogniser's test certificate), the microphone a PulseAudio pipe source
// playing Japanese speech. The recording key is Control + Alt + Space, bound
// through Plasma's global-shortcuts portal and pressed through KWin's own
// input, held past the key repeat: Plasma then sends the shortcut's
// activation again and again, which is still one press. The native GTK 3
// field takes the text through its editable text; what it shows is read from
// the receiver's own output.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <linux/input-event-codes.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <string>
#include <vector>

#include "Hushwright/App/InProcessDictation.h"
#include "Hushwright/App/LineDictationChecks.h"
#include "Hushwright/App/LoopbackDictation.h"
#include "Hushwright/UI/QmlHarness.h"
#include "support/KWinSession.h"
#include "support/ModelFixtures.h"
#include "Hushwright/App/AppSettings.h"
#include "Platform/UserDefaults.h"

#if defined(HUSHWRIGHT_GTK3_RECEIVER)

namespace {

using namespace std::chrono_literals;
using InProcess = DesktopTesting::InProcessDictation;
using State = InProcess::State;

constexpr const char* recognised = "今日はいい天気です";

// Counts the portal's Activated signals for any shortcut, on this thread's main context.
class Activations {
public:
    explicit Activations(const std::string& address) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus_)
            id_ = g_dbus_connection_signal_subscribe(
                bus_, nullptr, "org.freedesktop.portal.GlobalShortcuts", "Activated", nullptr, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
                    ++*static_cast<int*>(data);
                },
                &count_, nullptr);
    }
    ~Activations() {
        if (!bus_)
            return;
        g_dbus_connection_signal_unsubscribe(bus_, id_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    int count() const { return count_; }

private:
    GDBusConnection* bus_ = nullptr;
    guint id_ = 0;
    int count_ = 0;
};

class KWinDictation : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = TestSupport::KWinSession::unavailableReason()) GTEST_SKIP() << *why;
        plasma = std::make_unique<TestSupport::KWinSession>();
        ASSERT_TRUE(plasma->running()) << plasma->error();
        plasma->exportToEnvironment();
        Hushwright::UI::qmltest::ensureApplication();
        ASSERT_NO_FATAL_FAILURE(rig.start(folder.path(), recognised));
        auto options = rig.options(folder.path());
        options.shortcut = Hushwright::RecordingKey::controlOptionSpace;
        options.portalShortcut = true;
        dictation = std::make_unique<InProcess>(options);
        ASSERT_TRUE(dictation->start()) << dictation->error();
        const auto& session = dictation->desktop().session;
        ASSERT_TRUE(Platform::Linux::onWayland(session) && session.compositor == Platform::Linux::Compositor::kde)
            << "the session was not seen as Plasma on Wayland";
    }

    void TearDown() override {
        dictation.reset();
        plasma.reset();
    }

    // The components kglobalaccel (inside KWin) holds shortcuts for, as object paths.
    std::vector<std::string> plasmaComponents() const {
        std::vector<std::string> paths;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            plasma->busAddress().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!bus)
            return paths;
        if (GVariant* reply = g_dbus_connection_call_sync(bus, "org.kde.kglobalaccel", "/kglobalaccel",
                                                          "org.kde.KGlobalAccel", "allComponents", nullptr,
                                                          G_VARIANT_TYPE("(ao)"), G_DBUS_CALL_FLAGS_NONE, 10000,
                                                          nullptr, nullptr)) {
            GVariantIter* iter = nullptr;
            g_variant_get(reply, "(ao)", &iter);
            const gchar* path = nullptr;
            while (g_variant_iter_next(iter, "&o", &path))
                paths.emplace_back(path);
            g_variant_iter_free(iter);
            g_variant_unref(reply);
        }
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return paths;
    }

    ModelFixtures::TemporaryFolder folder;
    std::unique_ptr<TestSupport::KWinSession> plasma;
    DesktopTesting::LoopbackDictation rig;
    std::unique_ptr<InProcess> dictation;
};

TEST_F(KWinDictation, PlasmasPortalBindsTheKeyAndAHeldKeyDictatesOnceIntoANativeGtk3Field) {
    // Plasma 5.27 registers the shortcut from the session itself and reports its key.
    const auto& routes = dictation->controller().sessionRoutes();
    ASSERT_TRUE(InProcess::spin([&] { return routes.portalBound; }, 60s))
        << "the portal never bound the key\n" << plasma->log("portal");
    EXPECT_EQ(routes.portalKeys, "Ctrl+Alt+Space");
    const auto components = plasmaComponents();
    EXPECT_NE(std::find(components.begin(), components.end(), "/component/hushwright"), components.end())
        << "Plasma files the shortcut under the session's fixed token";

    auto env = plasma->environment();
    env.push_back("GDK_BACKEND=wayland");
    TestSupport::ChildProcess child({HUSHWRIGHT_GTK3_RECEIVER}, env);
    ASSERT_TRUE(child.waitForLine("ready"));
    // KWin gives a new window the focus a moment after it maps: a key goes again until the field shows it.
    bool focused = false;
    for (int attempt = 0; attempt < 40 && !focused; ++attempt) {
        ASSERT_TRUE(plasma->key(KEY_H, true) && plasma->key(KEY_H, false));
        focused = child.nextLineStartingWith("line:", 500ms) == "line:h";
    }
    ASSERT_TRUE(focused) << "the window never took a key";
    ASSERT_TRUE(plasma->key(KEY_BACKSPACE, true) && plasma->key(KEY_BACKSPACE, false));
    ASSERT_TRUE(child.waitForLine("line:"));
    child.send("focus line");
    ASSERT_TRUE(child.waitForLine("focused:line"));

    Activations activations(plasma->busAddress());
    ASSERT_TRUE(plasma->key(KEY_LEFTCTRL, true) && plasma->key(KEY_LEFTALT, true) && plasma->key(KEY_SPACE, true));
    ASSERT_TRUE(InProcess::spin([&] { return dictation->controller().state() == State::recording; }, 15s))
        << "the key never started a recording: " << dictation->controller().statusMessage();
    ASSERT_TRUE(rig.play()) << "the server never read the speech";
    // Held well past the repeat delay.
    InProcess::spin([] { return false; }, 1500ms);
    EXPECT_EQ(dictation->controller().state(), State::recording) << "a repeated activation ended the recording";
    ASSERT_TRUE(plasma->key(KEY_SPACE, false) && plasma->key(KEY_LEFTALT, false) && plasma->key(KEY_LEFTCTRL, false));
    ASSERT_TRUE(dictation->waitForEnd()) << "the dictation never ended";
    EXPECT_GE(activations.count(), 2) << "Plasma sent no repeated activation: the hold tested nothing";
    ASSERT_NO_FATAL_FAILURE(DesktopTesting::expectLineDictation(*dictation, child, recognised,
                                                                VoiceCore::InsertionResult::inserted,
                                                                true, 1));
    // Nothing starts again after the release.
    InProcess::spin([] { return false; }, 1s);
    EXPECT_NE(dictation->controller().state(), State::recording);
    EXPECT_EQ(dictation->storedRecords().size(), 1u);
    child.send("quit");
    child.stop();
}

#if defined(HUSHWRIGHT_APP)

// The application itself, started as a Plasma user starts it (with Qt told
// to use Wayland, as many do for every program): its portal route binds the
// key it was set to, at once, with nothing opened.
TEST(KWinApplication, TheApplicationsPortalRouteBindsTheChosenKeyAtStart) {
    if (auto why = TestSupport::KWinSession::unavailableReason()) GTEST_SKIP() << *why;
    TestSupport::KWinSession plasma;
    ASSERT_TRUE(plasma.running()) << plasma.error();
    ModelFixtures::TemporaryFolder user;
    for (const char* name : {"home", "config", "data", "cache", "run"})
        std::filesystem::create_directories(user.path() / name);
    std::filesystem::permissions(user.path() / "run", std::filesystem::perms::owner_all);
    // Set up already (a model chosen), the key Control + Alt + Space: the start opens no window.
    const auto model = user.path() / "data" / "ggml.bin";
    ModelFixtures::writeFile(model, "model");
    Platform::FileUserDefaults defaults(user.path() / "config" / "Hushwright" / "user-defaults.json");
    Hushwright::AppSettings settings;
    settings.modelPaths = {{"whisperTurbo", model.string()}};
    settings.memoryPolicy = VoiceCore::MemoryPolicy::everySession;
    settings.shortcut = Hushwright::RecordingKey::controlOptionSpace;
    ASSERT_TRUE(settings.save([&](std::string_view bytes) { return Hushwright::AppSettings::persist(defaults, bytes); }));
    ASSERT_TRUE(defaults.setBoolean("pamuli.SetupCompleted.v4", true));

    auto env = plasma.environment();
    for (const auto& [variable, name] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"},
                                         {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
                                         {"XDG_RUNTIME_DIR", "run"}})
        TestSupport::setVariable(env, variable, (user.path() / name).string());
    TestSupport::setVariable(env, "PULSE_SERVER", "unix:" + (user.path() / "run" / "no-pulse").string());
    TestSupport::setVariable(env, "QT_QPA_PLATFORM", "wayland");
    // Its messages go to the error output.
    TestSupport::ChildProcess app({"/bin/sh", "-c", "exec \"$0\" 2>&1", HUSHWRIGHT_APP}, env);
    const bool bound =
        app.waitForLine("Hushwright: 録音キーをデスクトップのショートカットに登録しました（Ctrl+Alt+Space）", 90s);
    std::string said;
    for (const auto& line : app.lines())
        said += line + "\n";
    EXPECT_TRUE(bound) << said << plasma.log("portal");
    app.stop();
}

#endif

} // namespace

#endif
