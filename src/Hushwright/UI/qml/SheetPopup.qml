import QtQuick
import QtQuick.Controls.Basic as B
import QtQuick.Templates as T
import Hushwright.UI

// A modal sheet inside the window, centred; Escape dismisses it. It reports its
// opening and closing to the window's model for the window's Escape rule.
B.Popup {
    id: sheet
    property MainViewModel main
    property bool shown: false
    signal dismissed()
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    padding: 0
    closePolicy: B.Popup.CloseOnEscape
    onShownChanged: shown ? sheet.open() : sheet.close()
    Component.onCompleted: if (shown) sheet.open()
    onOpened: if (main) main.sheetOpened()
    onClosed: {
        if (main) main.sheetClosed()
        if (shown) dismissed()
    }
    background: Rectangle { color: PamuliDesign.background; radius: 10; border.color: PamuliDesign.line }
}
