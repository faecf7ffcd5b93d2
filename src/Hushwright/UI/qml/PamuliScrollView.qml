import QtQuick
import QtQuick.Controls.Basic as B
import Hushwright.UI

// Content taller than its frame: a hint line with two jumps above a scroll area
// that may start at its bottom.
Column {
    id: root
    property bool initialBottom: false
    default property alias content: inner.data
    spacing: 8
    readonly property alias flickable: flick

    function toTop() { flick.contentY = 0 }
    function toBottom() { flick.contentY = Math.max(0, flick.contentHeight - flick.height) }

    Row {
        width: parent.width
        spacing: 8
        Text { text: "上下にスクロールして項目を確認"; font: PamuliDesign.font(11, Font.Normal); color: PamuliDesign.secondary }
        Item { width: Math.max(0, root.width - 380); height: 1 }
        B.Button { text: "先頭へ"; flat: true; font: PamuliDesign.font(11, Font.Normal); onClicked: root.toTop() }
        B.Button { text: "下の項目へ ↓"; flat: true; font: PamuliDesign.font(11, Font.Normal); onClicked: root.toBottom() }
    }
    Flickable {
        id: flick
        width: parent.width
        height: root.height - y
        clip: true
        contentHeight: inner.implicitHeight + 17
        B.ScrollBar.vertical: B.ScrollBar { policy: B.ScrollBar.AlwaysOn }
        Column {
            id: inner
            y: 1
            width: flick.width
        }
        FocusFollower { flickable: flick; content: flick.contentItem }
    }
    Timer {
        interval: 100
        running: root.initialBottom && root.visible
        onTriggered: root.toBottom()
    }
}
