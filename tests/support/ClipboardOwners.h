#pragma once
// Programs that hold a display's CLIPBOARD for a desktop test, each on a
// connection of its own:
// - ClipboardManager: the desktop's clipboard manager (owner of
//   CLIPBOARD_MANAGER). Asked to convert SAVE_TARGETS, it reads the listed
//   targets from the clipboard's owner, takes the clipboard over and serves
//   what it read, as long as it runs, and answers (`Answer::keeps`). Other
//   managers refuse (answer with no property, save nothing), take it over
//   without answering, read it all and neither take it nor answer, or hang
//   (do nothing at all). It reads each target on its own, or all in one
//   MULTIPLE conversion (as some desktops' managers do).
// - PollingClipboardManager: a history that holds no CLIPBOARD_MANAGER and
//   reads the clipboard's text every 200 ms instead; once the clipboard has
//   no owner it takes it and serves the last text it read, as polling
//   managers do.
// - SilentClipboardOwner: takes the clipboard and never answers a request,
//   as a hung program does.
// - ClipboardWatcher: a history's eye: at each new owner of the clipboard
//   (XFixes), asks at once for its targets, as watching managers do, and
//   keeps what every owner offered (nothing when it did not answer).
//
//   TestSupport::ClipboardManager manager(display.name());
//   ASSERT_TRUE(manager.running());
//   ... an owner hands its clipboard off ...
//   EXPECT_EQ(manager.saved().at("UTF8_STRING"), "text");

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;

namespace TestSupport {

class ClipboardManager {
public:
    enum class Reading { oneByOne, multiple };
    enum class Answer { keeps, refuses, keepsWithoutAnswer, readsWithoutAnswer, hangs };
    explicit ClipboardManager(const std::string& display, Answer answer = Answer::keeps,
                              Reading reading = Reading::oneByOne);
    ~ClipboardManager();
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;

    bool running() const { return display_ != nullptr && started_; }
    // Target name -> data of the last accepted hand-off.
    std::map<std::string, std::string> saved() const;
    int requests() const { return requests_; }

private:
    void loop();

    Display* display_ = nullptr;
    unsigned long window_ = 0;
    Answer answer_ = Answer::keeps;
    Reading reading_ = Reading::oneByOne;
    bool started_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::string> saved_;
    std::thread thread_;
};

class PollingClipboardManager {
public:
    explicit PollingClipboardManager(const std::string& display);
    ~PollingClipboardManager();
    PollingClipboardManager(const PollingClipboardManager&) = delete;
    PollingClipboardManager& operator=(const PollingClipboardManager&) = delete;

    bool running() const { return display_ != nullptr; }
    // The last text it read; empty before the first.
    std::string last() const;

private:
    void loop();

    Display* display_ = nullptr;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::string last_;
    std::thread thread_;
};

class SilentClipboardOwner {
public:
    explicit SilentClipboardOwner(const std::string& display);
    ~SilentClipboardOwner();
    SilentClipboardOwner(const SilentClipboardOwner&) = delete;
    SilentClipboardOwner& operator=(const SilentClipboardOwner&) = delete;

    bool owning() const { return owning_; }

private:
    Display* display_ = nullptr;
    bool owning_ = false;
};

class ClipboardWatcher {
public:
    explicit ClipboardWatcher(const std::string& display);
    ~ClipboardWatcher();
    ClipboardWatcher(const ClipboardWatcher&) = delete;
    ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;

    bool running() const { return display_ != nullptr && started_; }
    // The targets each owner offered, oldest first.
    std::vector<std::vector<std::string>> seen() const;
    void forget();

private:
    void loop();

    Display* display_ = nullptr;
    bool started_ = false;
    int fixesEvents_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> seen_;
    std::thread thread_;
};

} // namespace TestSupport
