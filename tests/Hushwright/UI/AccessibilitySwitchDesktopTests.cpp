// The accessibility permission on a real Linux desktop: a private display,
// bus and accessibility bus whose switch (org.a11y.Status.IsEnabled) is off,
// as on a default desktop, and the Qt receiver started without any override.
// With the switch off Qt shows no field to anyone and the insertion refuses;
// the setup page's 許可する turns the switch on, and a Qt field is accepted.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Hushwright/Input/InputTarget.h"
#include "Hushwright/UI/SetupView.h"
#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/X11Desktop.h"
#include "Platform/PermissionProbes.h"
#include "QmlHarness.h"
#include "SettingsFixture.h"
#include "support/DesktopSession.h"

#ifdef HUSHWRIGHT_INSERTION_RECEIVER

namespace {

using namespace std::chrono_literals;
using Hushwright::InputTarget;

// The receiver's focused line edit as a capture sees it within `limit`: the
// first permitted capture, or the last one.
InputTarget captureReceiver(Hushwright::InputServices& services, pid_t pid, std::chrono::milliseconds limit) {
    InputTarget last = InputTarget::capture(services, false);
    for (const auto deadline = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < deadline && !(last.processID == pid && last.permitted);) {
        std::this_thread::sleep_for(100ms);
        last = InputTarget::capture(services, false);
    }
    return last;
}

TEST(AccessibilitySwitchDesktop, AQtFieldIsRefusedWithTheSwitchOffAndAcceptedAfterAllowing) {
    TestSupport::DesktopSession session;
    ASSERT_TRUE(session.ready()) << session.error();
    session.useInThisProcess();
    Hushwright::UI::qmltest::ensureApplication();
    auto probes = Platform::makePermissionProbes();
    ASSERT_FALSE(probes->accessibilityTrusted()) << "a fresh accessibility bus starts switched off";

    auto before = session.startReceiver(HUSHWRIGHT_INSERTION_RECEIVER, /*forceAccessibility=*/false);
    ASSERT_TRUE(before->waitForLine("ready")) << "the receiver did not start";
    Platform::AtspiAccessibility accessibility;
    Platform::X11Workspace workspace;
    ASSERT_TRUE(workspace.connected());
    Hushwright::InputServices services{accessibility, workspace};
    const InputTarget refused = captureReceiver(services, before->pid(), 3s);
    EXPECT_EQ(refused.processID, before->pid()) << "the receiver has the focus";
    EXPECT_FALSE(refused.permitted);
    EXPECT_EQ(refused.element, nullptr) << "Qt shows no field while the switch is off";

    // The setup page's 許可する on the accessibility card (the second on X11, after the microphone's).
    SettingsTesting::ControllerFixture f(false, [&](Hushwright::ControllerServices& s) { s.probes = probes.get(); });
    ASSERT_FALSE(f.controller->accessibilityAllowed());
    Hushwright::UI::SetupViewModel setup(*f.controller, {.mainQueue = f.queue}, {.initialStep = 1});
    ASSERT_EQ(setup.permissionRows().value(1).toMap()["id"].toString(), "ax");
    setup.pressPermission(1);
    ASSERT_TRUE(f.settle());
    EXPECT_TRUE(probes->accessibilityTrusted());
    EXPECT_TRUE(f.controller->accessibilityAllowed());
    EXPECT_EQ(f.controller->permissionMessage(), Hushwright::accessibilitySwitchedOnGuidance);

    // Qt 6.4 reads the switch once, when it starts (hence the guidance to reopen
    // such applications): a Qt receiver started now is found and accepted.
    before->stop();
    auto after = session.startReceiver(HUSHWRIGHT_INSERTION_RECEIVER, /*forceAccessibility=*/false);
    ASSERT_TRUE(after->waitForLine("ready")) << "the receiver did not start";
    const InputTarget accepted = captureReceiver(services, after->pid(), 15s);
    EXPECT_EQ(accepted.processID, after->pid());
    EXPECT_TRUE(accepted.permitted) << accepted.reason;
    ASSERT_NE(accepted.element, nullptr);
    EXPECT_EQ(accepted.element->attribute(Platform::AXAttribute::role).string().value_or(""), "AXTextField");
    after->stop();
}

} // namespace

#endif
