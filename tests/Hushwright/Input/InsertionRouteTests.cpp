#include "Hushwright/Input/InsertionRoute.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Hushwright::InsertionRoute;
using Hushwright::InsertionRouteFacts;
using Hushwright::InsertionRouteQuestions;

TEST(InsertionRoute, SessionWindowFieldAndProtocolsDecideTheRoute) {
    struct Case {
        const char* name;
        InsertionRouteFacts facts;
        InsertionRoute route;
    };
    // targetOnXServer, editableText, virtualKeyboard, dataControl, inputMethodReady, gtk3
    const Case cases[] = {
        {"x11_any_field", {true, false, false, false, false, false}, InsertionRoute::clipboardPaste},
        {"x11_editable_gtk3", {true, true, false, false, true, true}, InsertionRoute::clipboardPaste},
        {"xwayland_window_in_sway", {true, true, true, true, true, false}, InsertionRoute::clipboardPaste},
        {"wayland_gtk3_editable", {false, true, true, true, true, true}, InsertionRoute::editableText},
        {"wayland_gtk4_editable_on_gnome", {false, true, false, false, true, false}, InsertionRoute::editableText},
        {"wayland_qt_editable", {false, true, true, true, false, false}, InsertionRoute::editableText},
        {"sway_field_without_editable_text", {false, false, true, true, true, false},
         InsertionRoute::unicodeTyping},
        {"sway_input_method_composing_qt", {false, false, true, true, false, false},
         InsertionRoute::clipboardPaste},
        {"sway_input_method_composing_gtk3", {false, false, true, true, false, true}, InsertionRoute::copyOnly},
        {"sway_without_data_control", {false, false, true, false, false, false}, InsertionRoute::copyOnly},
        {"gnome_field_without_editable_text", {false, false, false, false, true, false},
         InsertionRoute::copyOnly},
        {"data_control_without_keyboard", {false, false, false, true, true, false}, InsertionRoute::copyOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hushwright::chooseInsertionRoute(c.facts), c.route);
    }
}

// Asking may cost a round trip to another program, and asking whether the
// virtual keyboard works adds one to the user's seat: each fact is asked only
// when the choice turns on it.
TEST(InsertionRoute, EachFactIsAskedOnlyWhenTheChoiceTurnsOnIt) {
    struct Case {
        const char* name;
        InsertionRouteFacts facts;
        const char* asked; // one letter a fact, in the order asked
    };
    // x targetOnXServer, e editableText, k virtualKeyboard, d dataControl, i inputMethodReady, g gtk3
    const Case cases[] = {
        {"xwayland_window", {true, true, true, true, true, true}, "x"},
        {"native_editable_field", {false, true, true, true, true, true}, "xe"},
        {"typed_where_no_input_method_composes", {false, false, true, true, true, false}, "xeki"},
        {"pasted_where_one_composes", {false, false, true, true, false, false}, "xekidg"},
        {"no_data_control", {false, false, true, false, false, true}, "xekid"},
        {"no_virtual_keyboard", {false, false, false, true, true, false}, "xek"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string asked;
        auto fact = [&](char letter, bool answer) {
            return [&asked, letter, answer] {
                asked += letter;
                return answer;
            };
        };
        const auto& f = c.facts;
        const InsertionRouteQuestions questions{fact('x', f.targetOnXServer), fact('e', f.editableText),
                                                fact('k', f.virtualKeyboard), fact('d', f.dataControl),
                                                fact('i', f.inputMethodReady), fact('g', f.gtk3)};
        EXPECT_EQ(Hushwright::chooseInsertionRoute(questions), Hushwright::chooseInsertionRoute(c.facts));
        EXPECT_EQ(asked, c.asked);
    }
}

} // namespace
