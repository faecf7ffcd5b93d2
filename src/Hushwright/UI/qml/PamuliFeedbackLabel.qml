import QtQuick
import Hushwright.UI

// Check mark and success text, or exclamation mark and failure text in red.
Row {
    id: root
    property string phase: "idle"
    property string successText
    property string failureText
    readonly property bool shown: phase !== "idle"
    readonly property color tint: phase === "failed" ? PamuliDesign.systemRed : PamuliDesign.secondary
    spacing: 4
    opacity: shown ? 1 : 0
    Accessible.role: Accessible.StaticText
    Accessible.name: label.text
    Accessible.ignored: !shown

    Symbol {
        anchors.verticalCenter: parent.verticalCenter
        name: root.phase === "succeeded" ? "checkmark.circle" : "exclamationmark.circle"
        tint: root.tint
        size: 12
    }
    Text {
        id: label
        anchors.verticalCenter: parent.verticalCenter
        text: root.phase === "succeeded" ? root.successText : root.phase === "failed" ? root.failureText : ""
        color: root.tint
        font: PamuliDesign.font(11, Font.Normal)
        maximumLineCount: 1
        elide: Text.ElideRight
        Behavior on text { enabled: !PamuliDesign.reduceMotion; SequentialAnimation {
            NumberAnimation { target: label; property: "opacity"; to: 0; duration: 60 }
            PropertyAction {}
            NumberAnimation { target: label; property: "opacity"; to: 1; duration: 60 } } }
    }
}
