// The accessibility layer's reads against an application of the test's own on
// a private accessibility bus, which counts every question: the focus search
// given a hint answers as the whole search does, whatever moved since the hint
// was found, and what AT-SPI cannot tell is answered without asking.

#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/AtspiWorkspace.h"
#include "support/FakeAtspiBus.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using Bus = TestSupport::FakeAtspiBus;
using Platform::AXAttribute::focusedElement;

const std::set<unsigned> shown{Bus::showing, Bus::visible};

std::set<unsigned> with(std::set<unsigned> states, std::initializer_list<unsigned> more) {
    states.insert(more);
    return states;
}

// Two windows: the active one holds a panel with a group of the focused line
// and a second field; the other window one field of its own.
void build(Bus& bus) {
    const auto field = with(shown, {Bus::focusable, Bus::editable});
    bus.add("window", Bus::Node(Bus::frame, with(shown, {Bus::active})));
    bus.add("panel", Bus::Node(Bus::panel, shown, "window"));
    bus.add("group", Bus::Node(Bus::filler, shown, "panel"));
    bus.add("line", Bus::Node(Bus::entry, with(field, {Bus::focused}), "group").withText("abc", 3));
    bus.add("other", Bus::Node(Bus::entry, field, "group").withText("", 0));
    bus.add("dialog", Bus::Node(Bus::frame, shown));
    bus.add("far", Bus::Node(Bus::entry, field, "dialog").withText("", 0));
}

std::string nameOf(const Platform::AXElementRef& element) {
    if (!element)
        return "none";
    return element->attribute(Platform::AXAttribute::identifier).string().value_or("?");
}

TEST(AtspiHint, TheHintedSearchAnswersAsTheWholeSearch) {
    const auto focus = [](const char* name) {
        return [name](Bus& b) { b.change(name, [](Bus::Node& n) { n.states.insert(Bus::focused); }); };
    };
    const auto blur = [](const char* name) {
        return [name](Bus& b) { b.change(name, [](Bus::Node& n) { n.states.erase(Bus::focused); }); };
    };
    struct Case {
        const char* name;
        std::function<void(Bus&)> move;
        const char* found; // by the whole search
    };
    const Case cases[] = {
        {"nothing moved", [](Bus&) {}, "line"},
        {"another field of the group focused",
         [&](Bus& b) {
             blur("line")(b);
             focus("other")(b);
         },
         "other"},
        {"another window active",
         [&](Bus& b) {
             b.change("window", [](Bus::Node& n) { n.states.erase(Bus::active); });
             b.change("dialog", [](Bus::Node& n) { n.states.insert(Bus::active); });
             blur("line")(b);
             focus("far")(b);
         },
         "far"},
        // The search passes over what is hidden below a window's own children,
        // and goes on inside a focused element to a focus of its own.
        {"the group hidden", [](Bus& b) { b.change("group", [](Bus::Node& n) { n.states.clear(); }); },
         "none"},
        {"the line hidden",
         [](Bus& b) {
             b.change("line", [](Bus::Node& n) {
                 n.states.erase(Bus::showing);
                 n.states.erase(Bus::visible);
             });
         },
         "none"},
        {"the panel focused too", focus("panel"), "line"},
        // A field is the focus, whatever its parts say (Qt's text edit shows a focused viewport).
        {"a focused part inside the line",
         [](Bus& b) { b.add("viewport", Bus::Node(Bus::filler, with(shown, {Bus::focused}), "line")); }, "line"},
        {"only the panel focused",
         [&](Bus& b) {
             blur("line")(b);
             focus("panel")(b);
         },
         "panel"},
        // Where the line sat before is no proof of where it sits now.
        {"the line moved into the other window",
         [](Bus& b) { b.change("line", [](Bus::Node& n) { n.parent = "dialog"; }); }, "none"},
        {"the line gone", [](Bus& b) { b.remove("line"); }, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus;
        ASSERT_TRUE(bus.ready()) << bus.error();
        build(bus);
        Platform::AtspiAccessibility accessibility;
        auto desktop = accessibility.systemWide();
        ASSERT_TRUE(desktop);
        // Found as a capture finds it, its window and selection read.
        const auto hint = desktop->attribute(focusedElement).element();
        ASSERT_EQ(nameOf(hint), "line");
        ASSERT_TRUE(hint->attribute(Platform::AXAttribute::window).element());
        ASSERT_TRUE(hint->attribute(Platform::AXAttribute::selectedTextRange).range());

        c.move(bus);
        Platform::AXAttributeValue hinted;
        {
            const auto hold = accessibility.holdReads(hint);
            hinted = desktop->focusedElement(hint);
        }
        const auto whole = desktop->attribute(focusedElement);
        EXPECT_EQ(nameOf(whole.element()), c.found);
        EXPECT_EQ(nameOf(hinted.element()), c.found);
        EXPECT_EQ(hinted.error, whole.error);
    }
}

// The bus of build(), its focused line found.
struct AtspiReads : ::testing::Test {
    Bus bus;
    Platform::AtspiAccessibility accessibility;
    Platform::AXElementRef line;

    void SetUp() override {
        ASSERT_TRUE(bus.ready()) << bus.error();
        build(bus);
        line = accessibility.systemWide()->attribute(focusedElement).element();
        ASSERT_TRUE(line);
    }
};

// AT-SPI shows no input-method composition: nothing to ask the application.
TEST_F(AtspiReads, TheCompositionIsAnsweredWithoutAsking) {
    bus.takeQuestions();
    const auto marked = line->attribute(Platform::AXAttribute::markedTextRange);
    EXPECT_EQ(marked.error, Platform::AXError::attributeUnsupported);
    EXPECT_EQ(bus.takeQuestions(), std::vector<std::string>{});
}

// The frontmost application is read afresh each time, in three waits however
// many windows: the applications, then their windows and processes together,
// then the windows' states together.
TEST_F(AtspiReads, TheFrontmostApplicationIsReadAfreshInThreeWaits) {
    struct Case {
        const char* name;
        std::function<void(Bus&)> move;
        bool found;
    };
    const Case cases[] = {
        {"a window active", [](Bus&) {}, true},
        {"the other window active",
         [](Bus& b) {
             b.change("window", [](Bus::Node& n) { n.states.erase(Bus::active); });
             b.change("dialog", [](Bus::Node& n) { n.states.insert(Bus::active); });
         },
         true},
        {"no window active", [](Bus& b) { b.change("dialog", [](Bus::Node& n) { n.states.erase(Bus::active); }); },
         false},
    };
    bus.add("third", Bus::Node(Bus::frame, shown));
    Platform::AtspiWorkspace workspace;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.move(bus);
        for (int read = 0; read < 2; ++read) {
            bus.takeQuestions();
            const auto waits = Platform::AtspiAccessibility::waits();
            const auto front = workspace.frontmostApplication();
            EXPECT_EQ(Platform::AtspiAccessibility::waits() - waits, 3u);
            ASSERT_EQ(front.has_value(), c.found);
            if (front) {
                EXPECT_EQ(front->pid, static_cast<std::int32_t>(::getpid()));
            }
            // Asked again, not remembered.
            const auto asked = bus.takeQuestions();
            EXPECT_EQ(std::count(asked.begin(), asked.end(), "dialog GetState"), 1);
        }
    }
}

// A word processor's window holds thousands of objects. Where the application
// can match the focused state itself, the focus is found without walking the
// tree, and what it names is checked to be what the walk would find; where it
// cannot, or names something the walk would not stop at, the walk decides.
TEST(AtspiLargeTree, TheFocusIsFoundWithoutWalkingTheWholeTree) {
    struct Case {
        const char* name;
        bool collection;
        std::function<void(Bus&)> arrange;
        const char* found;
        bool walked; // asked of most of the tree
    };
    const auto stale = [](Bus& b) {
        // A focused state left behind on an object the walk passes over.
        b.add("stale", Bus::Node(Bus::entry, {Bus::focused}, "p0").withText("", 0));
    };
    const Case cases[] = {
        {"matched by the application", true, [](Bus&) {}, "deep", false},
        {"no matching in the application", false, [](Bus&) {}, "deep", true},
        {"a hidden stale focus matched first", true, stale, "deep", false},
        // A word processor's document panel keeps a focused state around its focused paragraph.
        {"a focused container around it, matched", true,
         [](Bus& b) { b.change("doc", [](Bus::Node& n) { n.states.insert(Bus::focused); }); }, "deep", false},
        {"a focused container around it, walked", false,
         [](Bus& b) { b.change("doc", [](Bus::Node& n) { n.states.insert(Bus::focused); }); }, "deep", true},
        {"nothing focused", true, [](Bus& b) { b.change("deep", [](Bus::Node& n) { n.states.erase(Bus::focused); }); },
         "none", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus;
        ASSERT_TRUE(bus.ready()) << bus.error();
        if (c.collection)
            bus.offerCollection();
        bus.add("window", Bus::Node(Bus::frame, with(shown, {Bus::active})));
        constexpr int panels = 40, perPanel = 40;
        for (int p = 0; p < panels; ++p) {
            const auto panel = "p" + std::to_string(p);
            bus.add(panel, Bus::Node(Bus::panel, shown, "window"));
            for (int i = 0; i < perPanel; ++i)
                bus.add(panel + "_" + std::to_string(i), Bus::Node(Bus::filler, shown, panel));
        }
        bus.add("doc", Bus::Node(Bus::panel, shown, "p39_39"));
        bus.add("deep", Bus::Node(Bus::paragraph, with(shown, {Bus::focused, Bus::editable}), "doc").withText("", 0));
        c.arrange(bus);
        Platform::AtspiAccessibility accessibility;
        auto desktop = accessibility.systemWide();
        ASSERT_TRUE(desktop);
        bus.takeQuestions();
        EXPECT_EQ(nameOf(desktop->attribute(focusedElement).element()), c.found);
        const auto asked = bus.takeQuestions();
        const auto states = std::count_if(asked.begin(), asked.end(),
                                          [](const std::string& q) { return q.ends_with(" GetState"); });
        if (c.walked) {
            EXPECT_GT(states, panels * perPanel);
        } else {
            EXPECT_LT(asked.size(), 60u);
        }
    }
}

// A field is told by its role, states and interfaces: editable and showing
// its text is enough for the paste (browsers offer no EditableText), several
// lines where it takes them, and a password field stays a secure one.
TEST_F(AtspiReads, AFieldIsToldByItsRoleStatesAndInterfaces) {
    using Platform::AXAttribute::role;
    enum class Interfaces { text, editable };
    struct Case {
        const char* name;
        std::uint32_t role;
        std::set<unsigned> states;
        Interfaces interfaces;
        const char* told; // the role as the design names it
        bool settable;
    };
    const auto field = with(shown, {Bus::focused, Bus::focusable, Bus::editable});
    const auto fixed = with(shown, {Bus::focused, Bus::focusable});
    const Case cases[] = {
        {"a browser's text input", Bus::entry, field, Interfaces::text, "AXTextField", true},
        {"a browser's textarea", Bus::entry, with(field, {Bus::multiLine}), Interfaces::text, "AXTextArea", true},
        {"a toolkit's text view", Bus::text, with(field, {Bus::multiLine}), Interfaces::editable, "AXTextArea",
         true},
        {"a word processor's paragraph", Bus::paragraph, field, Interfaces::editable, "AXTextArea", true},
        {"an editable document", Bus::documentText, field, Interfaces::text, "AXTextArea", true},
        {"a paragraph of a page", Bus::paragraph, fixed, Interfaces::text, "AT-SPI:paragraph", false},
        {"a browser's password field", Bus::passwordText, field, Interfaces::text, "AXTextField", true},
        {"a read-only entry", Bus::entry, fixed, Interfaces::text, "AXTextField", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus.change("line", [&](Bus::Node& n) {
            n.role = c.role;
            n.states = c.states;
            n.editableText = c.interfaces == Interfaces::editable;
        });
        const auto focused = accessibility.systemWide()->attribute(focusedElement).element();
        ASSERT_EQ(nameOf(focused), "line");
        EXPECT_EQ(focused->attribute(role).string(), c.told);
        const auto settable = focused->isSettable(Platform::AXAttribute::value);
        EXPECT_EQ(settable.error, Platform::AXError::success);
        EXPECT_EQ(settable.settable, c.settable);
        EXPECT_EQ(focused->offersEditableText(), c.interfaces == Interfaces::editable);
        EXPECT_EQ(focused->attribute(Platform::AXAttribute::subrole).string().has_value(),
                  c.role == Bus::passwordText);
    }
}

// An application on the bus that never answers costs its read's time-out,
// and a delivery reads the front and the focus a dozen times: it is waited
// for once, and its silence remembered while it lasts.
TEST_F(AtspiReads, AnApplicationThatNeverAnswersIsWaitedForOnce) {
    bus.addSilentApplication();
    Platform::AtspiWorkspace workspace;
    auto desktop = accessibility.systemWide();
    ASSERT_TRUE(desktop);
    const auto timeouts = Platform::AtspiAccessibility::timeouts();
    for (int read = 0; read < 12; ++read) {
        SCOPED_TRACE(read);
        const auto front = workspace.frontmostApplication();
        ASSERT_TRUE(front);
        EXPECT_EQ(front->pid, static_cast<std::int32_t>(::getpid()));
        EXPECT_EQ(nameOf(desktop->attribute(focusedElement).element()), "line");
        EXPECT_TRUE(accessibility.application(front->pid));
        EXPECT_EQ(workspace.applicationsWithWindows().size(), 1u);
    }
    EXPECT_LE(Platform::AtspiAccessibility::timeouts() - timeouts, 1u);
}

// Insertions into a field whose toolkit counts an insertion's length in
// bytes: the first shows it, in a cut prefix and the rest; the next into the
// same application writes once. Each reads the field before its write in one
// wait, its focus right before each write in one, and after each write in one more.
TEST_F(AtspiReads, AnInsertionReadsTheFieldInOneWaitAndTheApplicationsUnitIsLearntOnce) {
    struct Insertion {
        const char* field;
        std::uint64_t waits; // the interfaces, the field, each write's focus, the write, its read-back, the caret
        long writes;
    };
    const Insertion insertions[] = {{"abc日本語", 9, 2}, {"abc日本語日本語", 6, 1}};
    for (const auto& insertion : insertions) {
        SCOPED_TRACE(insertion.field);
        bus.takeQuestions();
        const auto waits = Platform::AtspiAccessibility::waits();
        const auto result = line->insertTextAtCaret("日本語");
        EXPECT_EQ(Platform::AtspiAccessibility::waits() - waits, insertion.waits);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->outcome, Platform::TextInsertion::Outcome::inserted);
        EXPECT_EQ(result->fieldText, insertion.field);
        const auto asked = bus.takeQuestions();
        EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                                [](const std::string& q) { return q.starts_with("line InsertText"); }),
                  insertion.writes);
    }
}

// The user moved to another field while the insertion read the one it
// writes: whichever write comes next is not made, and what was written
// before stays as the read-back shows it.
TEST_F(AtspiReads, AFieldThatLostTheFocusIsNotWritten) {
    using Outcome = Platform::TextInsertion::Outcome;
    auto moveFocus = [](Bus::Tree& tree) {
        tree.at("line").states.erase(Bus::focused);
        tree.at("other").states.insert(Bus::focused);
    };
    struct Case {
        const char* name;
        std::optional<std::pair<int, int>> selection;
        const char* movedAt;  // the question after which the focus moves
        Outcome outcome;
        const char* field;
        long writes;
    };
    const Case cases[] = {
        {"while the field is read", std::nullopt, "line GetText", Outcome::refused, "abc", 0},
        {"before the selection is taken out", std::pair{1, 3}, "line GetText", Outcome::refused, "abc", 0},
        {"between the two writes of a field counting bytes", std::nullopt, "line InsertText", Outcome::mismatch,
         "abc日", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus.change("other", [](Bus::Node& n) { n.states.erase(Bus::focused); });
        bus.change("line", [&](Bus::Node& n) {
            n.states.insert(Bus::focused);
            n.content = "abc";
            n.caret = 3;
            n.selection = c.selection;
        });
        bus.whenAsked(c.movedAt, moveFocus);
        bus.takeQuestions();
        const auto result = line->insertTextAtCaret("日本語");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->outcome, c.outcome);
        const auto asked = bus.takeQuestions();
        EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                                [](const std::string& q) {
                                    return q.starts_with("line InsertText") || q.starts_with("line DeleteText");
                                }),
                  c.writes)
            << testing::PrintToString(asked);
        const auto now = line->attribute(Platform::AXAttribute::value).string();
        EXPECT_EQ(now.value_or("?"), c.field);
    }
}

} // namespace
