#pragma once
// An accessibility bus of the test's own with one application on it, all
// served by this process: a private dbus-daemon, the registry's desktop that
// lists the application, and the application's tree (roles, states, parents,
// text), which the test builds and changes between reads. Every question put
// to the tree is written down. While the object lives, this process's
// AT_SPI_BUS_ADDRESS names the bus; the application's process is this one.
//
//   TestSupport::FakeAtspiBus bus;
//   using Bus = TestSupport::FakeAtspiBus;
//   bus.add("window", Bus::Node(Bus::frame, {Bus::active}));
//   bus.add("line", Bus::Node(Bus::entry, {Bus::focused}, "window").withText("abc", 3));
//   ... bus.takeQuestions() == {"line GetState", "window Parent", ...}

#include "support/PrivateBus.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

class FakeAtspiBus {
public:
    // AT-SPI's numbers for the roles and states the tests use.
    enum Role : std::uint32_t {
        filler = 20,
        frame = 23,
        menu = 33,
        menuBar = 34,
        pageTab = 37,
        panel = 39,
        passwordText = 40,
        pushButton = 43,
        tableCell = 56,
        text = 61,
        paragraph = 73,
        application = 75,
        entry = 79,
        documentFrame = 82,
        documentText = 94,
    };
    enum State : unsigned {
        active = 1,
        editable = 7,
        enabled = 8,
        multiLine = 17,
        focusable = 11,
        focused = 12,
        showing = 25,
        singleLine = 26,
        visible = 30,
    };

    struct Node {
        // `parent` by its name; the application's root ("root") for a window.
        Node(std::uint32_t role, std::set<unsigned> states, std::string parent = "root")
            : role(role), states(std::move(states)), parent(std::move(parent)) {}
        // Offering Text and EditableText, with `content` (offsets in characters);
        // an insertion's length counts bytes, as in GTK 3.
        Node& withText(std::string content, int caret) {
            text = true;
            this->content = std::move(content);
            this->caret = caret;
            return *this;
        }
        // Text without EditableText, as Chromium's fields show it.
        Node& withReadableText(std::string content, int caret) {
            withText(std::move(content), caret);
            editableText = false;
            return *this;
        }

        std::uint32_t role;
        std::set<unsigned> states;
        std::string parent;
        bool text = false;
        bool editableText = true; // with `text`
        std::string content; // UTF-8
        int caret = 0;
        std::optional<std::pair<int, int>> selection;
    };

    FakeAtspiBus();
    ~FakeAtspiBus();
    FakeAtspiBus(const FakeAtspiBus&) = delete;
    FakeAtspiBus& operator=(const FakeAtspiBus&) = delete;

    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }

    // Adds `node` as `name`, the last child of its parent.
    void add(const std::string& name, Node node);
    void change(const std::string& name, const std::function<void(Node&)>& edit);
    // The node is gone: questions to it fail as to an object that no longer exists.
    void remove(const std::string& name);
    // Once a question starting with `question` ("line GetText") has been
    // asked, before it is answered, `edit` changes the tree: the user acting
    // between two questions of ours. `edit` runs on the bus's thread with
    // every node by name.
    using Tree = std::map<std::string, Node>;
    void whenAsked(std::string question, std::function<void(Tree&)> edit);

    // The application answers Collection's GetMatches (states matched all
    // together, the objects in tree order), as GTK 3 and the browsers do.
    void offerCollection();

    // Registers one more application on the desktop that never answers (as a
    // program stuck in its own work): every question to it runs into the asker's time-out.
    void addSilentApplication();

    // What was asked since the last call, in order: "<name> <method or property>",
    // a method's arguments after it ("line GetText (0, 3)"), the desktop's
    // questions as "desktop …".
    std::vector<std::string> takeQuestions();

    struct Served;

private:
    PrivateBus bus_;
    std::unique_ptr<Served> served_;
    std::optional<std::string> previousAddress_;
    bool ready_ = false;
    std::string error_;
};

} // namespace TestSupport
