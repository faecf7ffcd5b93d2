// The first launch on a real desktop: X display with openbox, a private bus
// with the accessibility bus, a PulseAudio server whose microphone plays
// speech made with espeak-ng, and a loopback HTTPS server with the Whisper
// model file and an OpenAI-compatible service. Return typed through XTEST
// walks the setup sheet; the model page downloads the model; on the try page
// the recording key held through XTEST dictates, and the service's text is
// typed out in the bubble; "使いはじめる" writes the flag, and the next
// launch shows no sheet.

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/Sha256.h"
#include "support/DesktopSession.h"
#include "support/LoopbackHttpsServer.h"
#include "support/ModelFixtures.h"
#include "support/PulseServer.h"
#include "support/Speech.h"
#include "support/XTestKeySender.h"

#ifdef HUSHWRIGHT_SETUP_SHEET

namespace {

using TestSupport::ChildProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string said(const ChildProcess& child) {
    std::string all;
    for (const auto& line : child.lines()) all += line + "\n";
    return all;
}

// `line` was said already, or is said within `limit`.
bool saysLine(ChildProcess& child, const std::string& line, std::chrono::milliseconds limit) {
    const auto& seen = child.lines();
    return std::find(seen.begin(), seen.end(), line) != seen.end() || child.waitForLine(line, limit);
}

std::string fileDigest(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    Platform::Sha256 hash;
    std::vector<char> block(1 << 20);
    while (in.read(block.data(), std::streamsize(block.size())) || in.gcount() > 0)
        hash.update(block.data(), std::size_t(in.gcount()));
    return Platform::Sha256::hex(hash.finalize());
}

struct SetupDesktop : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(session.ready()) << session.error();
        speech = TestSupport::speak(folder.path(), "今日はいい天気ですね");
        ASSERT_GT(speech.samples.size(), 16'000u) << "espeak-ng made no speech";
        pulse = std::make_unique<TestSupport::PulseServer>(
            TestSupport::PulseServerOptions{.rate = speech.rate, .channels = 1, .format = "s16le"});
        ASSERT_TRUE(pulse->running()) << pulse->error();
        ModelFixtures::writeGGMLFile(model, {}, 64u << 20);
        const std::string bytes = [&] {
            std::ifstream in(model, std::ios::binary);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }();
        server.routes().Get("/model.bin", [bytes](const httplib::Request&, httplib::Response& res) {
            res.set_content(bytes, "application/octet-stream");
        });
        server.routes().Post("/v1/audio/transcriptions", [this](const httplib::Request& request, httplib::Response& res) {
            if (request.get_header_value("Authorization") == "Bearer sk-test" && request.files.count("file")) ++uploads;
            res.set_content(R"({"text":"今日はいい天気ですね"})", "application/json");
        });
        server.start();
        fs::create_directories(home);
    }

    std::unique_ptr<ChildProcess> launch() {
        auto env = session.environment();
        env.push_back("QT_QPA_PLATFORM=xcb");
        env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
        env.push_back("PULSE_SERVER=" + pulse->address());
        env.push_back("HOME=" + home.string());
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{HUSHWRIGHT_SETUP_SHEET, home.string(), server.caBundle(), server.url("/model.bin"),
                                     std::to_string(fs::file_size(model)), fileDigest(model), server.url("/v1"),
                                     pulse->address()},
            env);
    }

    // The next launch on the same files: whether it shows the sheet.
    bool nextLaunchShowsSheet() {
        auto again = launch();
        EXPECT_TRUE(again->waitForLine("ready", 30s)) << said(*again);
        const bool shown = saysLine(*again, "sheet shown", 3s);
        again->send("quit");
        again->stop();
        return shown;
    }

    // The centre of a control of the sheet on the screen.
    std::optional<std::pair<int, int>> where(ChildProcess& tool, const std::string& name) {
        tool.send("where " + name);
        auto line = tool.nextLineStartingWith("at " + name + " ", 10s);
        if (!line || line->ends_with(" none")) return std::nullopt;
        std::istringstream in(line->substr(4 + name.size()));
        int x = 0, y = 0;
        in >> x >> y;
        return std::pair{x, y};
    }

    TestSupport::DesktopSession session;
    ModelFixtures::TemporaryFolder folder;
    fs::path home = folder.path() / "home";
    fs::path model = folder.path() / "served.bin";
    TestSupport::Speech speech;
    std::unique_ptr<TestSupport::PulseServer> pulse;
    TestSupport::LoopbackHttpsServer server;
    std::atomic<int> uploads{0};
};

TEST_F(SetupDesktop, FirstLaunchWalksTheSheetToAFirstDictationAndFinishes) {
    auto tool = launch();
    ASSERT_TRUE(tool->waitForLine("sheet shown", 30s)) << said(*tool);
    ASSERT_TRUE(tool->waitForLine("page 0", 5s)) << said(*tool);
    TestSupport::XTestKeySender keys(session.displayName());
    ASSERT_TRUE(keys.connected());
    ASSERT_TRUE(saysLine(*tool, "sheet active", 30s)) << said(*tool);

    // Welcome → permissions; once the desktop grants the microphone and the key listener, Return goes on
    // (accessibility never blocks).
    keys.tap(XK_Return);
    ASSERT_TRUE(tool->waitForLine("page 1", 10s)) << said(*tool);
    const auto seen = tool->lines();
    if (std::none_of(seen.begin(), seen.end(), [](const std::string& l) { return l.starts_with("permissions 11"); })) {
        ASSERT_TRUE(tool->nextLineStartingWith("permissions 11", 30s)) << said(*tool);
    }
    keys.tap(XK_Return);
    ASSERT_TRUE(tool->waitForLine("page 2", 10s)) << said(*tool);

    // No model yet: Return does nothing until the download from the loopback server is in.
    keys.tap(XK_Return);
    std::this_thread::sleep_for(1500ms);  // the page has slid into place
    auto button = where(*tool, "modelButton");
    ASSERT_TRUE(button) << said(*tool);
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        keys.moveTo(button->first, button->second);
        std::this_thread::sleep_for(300ms);  // the pointer's arrival reaches the window first
        keys.click(1);
        started = tool->waitForLine("download downloading", 5s);
    }
    ASSERT_TRUE(started) << said(*tool);
    ASSERT_TRUE(tool->waitForLine("download available", 120s)) << said(*tool);
    ASSERT_TRUE(tool->waitForLine("problem 0", 30s)) << said(*tool);
    EXPECT_FALSE(tool->lastLineStartingWith("page 3", 10ms)) << "Return advanced without a model";
    keys.tap(XK_Return);
    ASSERT_TRUE(tool->waitForLine("page 3", 10s)) << said(*tool);

    // The OpenAI-compatible service is chosen; the recording key dictates the speech.
    tool->send("use-openai");
    ASSERT_TRUE(tool->waitForLine("problem 0", 10s)) << said(*tool);
    keys.press(XK_Alt_R);
    ASSERT_TRUE(tool->nextLineStartingWith("state 1 ", 10s)) << said(*tool);
    pulse->feed(std::span<const std::int16_t>(speech.samples));
    std::vector<std::int16_t> tail(speech.rate / 2, 0);
    pulse->feed(std::span<const std::int16_t>(tail));
    ASSERT_TRUE(pulse->waitFed());
    std::this_thread::sleep_for(500ms);
    keys.release(XK_Alt_R);
    ASSERT_TRUE(tool->waitForLine("typed 今日はいい天気ですね", 60s)) << said(*tool);
    EXPECT_EQ(uploads.load(), 1);

    // What a screen reader hears: the footer's buttons and the key cap by name.
    const std::string tree = session.accessibleTree("setup_sheet", "右 Alt キー");
    for (const char* name : {"|あとで設定する", "|戻る", "|次へ", "|右 Alt キー"})
        EXPECT_NE(tree.find(name), std::string::npos) << name << "\n" << tree;

    keys.tap(XK_Return);
    ASSERT_TRUE(tool->waitForLine("page 4", 10s)) << said(*tool);
    keys.tap(XK_Return);
    ASSERT_TRUE(tool->waitForLine("sheet hidden", 10s)) << said(*tool);
    ASSERT_TRUE(tool->waitForLine("flag 1", 5s)) << said(*tool);
    tool->send("quit");
    tool->stop();
    EXPECT_FALSE(nextLaunchShowsSheet());
}

TEST_F(SetupDesktop, EscapeLeavesWithoutTheFlag) {
    auto tool = launch();
    ASSERT_TRUE(tool->waitForLine("sheet shown", 30s)) << said(*tool);
    TestSupport::XTestKeySender keys(session.displayName());
    ASSERT_TRUE(keys.connected());
    ASSERT_TRUE(saysLine(*tool, "sheet active", 30s)) << said(*tool);
    keys.tap(XK_Return);
    ASSERT_TRUE(tool->waitForLine("page 1", 10s)) << said(*tool);
    keys.tap(XK_Escape);
    ASSERT_TRUE(tool->waitForLine("sheet hidden", 10s)) << said(*tool);
    ASSERT_TRUE(tool->waitForLine("flag 0", 5s)) << said(*tool);
    tool->send("quit");
    tool->stop();
    EXPECT_TRUE(nextLaunchShowsSheet());
}

}  // namespace

#endif
