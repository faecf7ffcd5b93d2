import QtQuick
import QtQuick.Controls.Basic as B
import QtQuick.Templates as T
import Hushwright.UI

// A modal sheet inside the window, centred; Escape dismisses it. It takes the
// keyboard when it opens (its first control gets the focus, Tab stays inside)
// and gives it back to the control that had it when it closes. It reports its
// opening and closing to the window's model for the window's Escape rule.
B.Popup {
    id: sheet
    property MainViewModel main
    property bool shown: false
    // Where the keyboard goes back to on closing, and whether it showed its ring
    // (opened from the keyboard): it comes back with the ring then.
    property Item returnFocus: null
    property bool returnRing: false
    signal dismissed()
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    padding: 0
    closePolicy: B.Popup.CloseOnEscape
    onShownChanged: shown ? sheet.open() : sheet.close()
    Component.onCompleted: if (shown) sheet.open()
    // Whether the item lies inside the sheet's content (items expose no ancestry test to QML).
    function holds(item) {
        for (let p = item; p; p = p.parent)
            if (p === sheet.contentItem) return true
        return false
    }
    // The first control takes the keyboard once the window is the active one:
    // a sheet opened behind another application's window (the dictionary
    // editor after reading a selected word) moves no focus there while it
    // is still in front.
    function focusFirstControl() {
        if (!sheet.opened) return
        const first = sheet.contentItem.nextItemInFocusChain(true)
        if (first && holds(first)) first.forceActiveFocus(Qt.TabFocusReason)
    }
    Connections {
        target: sheet.parent ? sheet.parent.Window.window : null
        enabled: sheet.opened && !sheet.focusGiven
        function onActiveChanged() {
            if (!target.active) return
            sheet.focusGiven = true
            sheet.focusFirstControl()
        }
    }
    property bool focusGiven: false
    onAboutToShow: {
        const window = sheet.parent ? sheet.parent.Window.window : null
        returnFocus = window ? window.activeFocusItem : null
        returnRing = returnFocus !== null && returnFocus.visualFocus === true
    }
    onOpened: {
        if (main) main.sheetOpened()
        const window = sheet.parent ? sheet.parent.Window.window : null
        focusGiven = !window || window.active
        if (focusGiven) focusFirstControl()
    }
    onClosed: {
        if (main) main.sheetClosed()
        if (returnFocus && returnFocus.visible)
            returnFocus.forceActiveFocus(returnRing ? Qt.TabFocusReason : Qt.OtherFocusReason)
        returnFocus = null
        if (shown) dismissed()
    }
    background: Rectangle { color: PamuliDesign.background; radius: 10; border.color: PamuliDesign.line }
}
