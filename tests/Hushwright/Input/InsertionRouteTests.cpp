#include "Hushwright/Input/InsertionRoute.h"

#include <gtest/gtest.h>

namespace {

using Hushwright::InsertionRoute;
using Hushwright::InsertionRouteFacts;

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

} // namespace
