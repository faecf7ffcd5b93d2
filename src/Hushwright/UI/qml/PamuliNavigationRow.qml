import QtQuick
import QtQuick.Templates as T
import Hushwright.UI

// One sidebar entry: symbol and title, selected in accent on soft, hover and focus of its own.
T.AbstractButton {
    id: row
    property string title
    property string symbol
    property bool current: false
    property bool reduceMotion: PamuliDesign.reduceMotion
    width: parent ? parent.width : implicitWidth
    implicitWidth: label.implicitWidth + 20
    implicitHeight: Math.max(36, label.implicitHeight + 16)
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    text: title
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: title + "を表示"
    Accessible.selected: current
    Accessible.checkable: true
    Accessible.onPressAction: if (row.enabled) row.clicked()
    Accessible.checked: current
    Keys.onReturnPressed: event => { row.clicked(); event.accepted = true }
    Keys.onEnterPressed: event => { row.clicked(); event.accepted = true }
    onVisibleChanged: if (!visible) hoverFill.opacity = 0

    background: Rectangle {
        radius: 8
        color: row.current ? PamuliDesign.soft : "transparent"
        Rectangle {
            id: hoverFill
            anchors.fill: parent
            radius: 8
            color: PamuliDesign.soft
            opacity: !row.current && row.hovered ? 0.65 : 0
            Behavior on opacity { enabled: !row.reduceMotion; NumberAnimation { duration: 100; easing.type: Easing.OutQuad } }
        }
        Rectangle {
            anchors.fill: parent
            radius: 8
            color: "transparent"
            border.width: 2
            border.color: PamuliDesign.accent
            opacity: row.visualFocus ? 0.7 : 0
        }
    }
    contentItem: Row {
        id: label
        leftPadding: 10
        spacing: 8
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            name: row.symbol
            size: 15
            tint: row.current ? PamuliDesign.accent : PamuliDesign.secondary
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: row.title
            font: PamuliDesign.font(13, Font.Normal)
            color: row.current ? PamuliDesign.accent : PamuliDesign.secondary
        }
    }
}
