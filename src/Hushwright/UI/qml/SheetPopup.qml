import QtQuick
import QtQuick.Controls.Basic as B
import QtQuick.Templates as T
import Hushwright.UI

// A modal sheet inside the window, centred; Escape dismisses it. It takes the
// keyboard when it opens (the popup itself takes the focus, Tab stays inside)
// and gives it back to the control that had it when it closes. It reports its
// opening and closing to the window's model for the window's Escape rule.
B.Popup {
    id: sheet
    property MainViewModel main
    property bool shown: false
    // Where the keyboard goes back to on closing.
    property Item returnFocus: null
    signal dismissed()
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    padding: 0
    closePolicy: B.Popup.CloseOnEscape
    onShownChanged: shown ? sheet.open() : sheet.close()
    Component.onCompleted: if (shown) sheet.open()
    onAboutToShow: {
        const window = sheet.parent ? sheet.parent.Window.window : null
        returnFocus = window ? window.activeFocusItem : null
    }
    onOpened: {
        if (main) main.sheetOpened()
    }
    onClosed: {
        if (main) main.sheetClosed()
        if (returnFocus && returnFocus.visible) returnFocus.forceActiveFocus(Qt.OtherFocusReason)
        returnFocus = null
        if (shown) dismissed()
    }
    background: Rectangle { color: PamuliDesign.background; radius: 10; border.color: PamuliDesign.line }
}
