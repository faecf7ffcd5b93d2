import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// An expandable section: a full-width header with a turning chevron, the content
// below only while open (built only then). Bound (`expanded` set by the caller
// and written by the header) or self-contained (`bound` false).
ColumnLayout {
    id: root
    property string title
    property bool bound: false
    property bool expanded: false
    property bool local: false
    property font font: PamuliDesign.font(13, Font.Normal)
    property color textColor: PamuliDesign.ink
    property Component content
    readonly property bool open: bound ? expanded : local
    spacing: 0
    Layout.fillWidth: true

    function toggle() {
        if (bound) expanded = !expanded
        else local = !local
    }

    // A button, so that Tab reaches it and Space or Return opens it.
    PamuliPlainButton {
        id: header
        objectName: "disclosureHeader"
        Layout.fillWidth: true
        text: root.title
        Accessible.name: root.title
        Accessible.description: root.open ? "開いています" : "閉じています"
        onClicked: root.toggle()
        contentItem: Item {
            implicitWidth: row.implicitWidth + 4
            implicitHeight: row.implicitHeight + 12
            Row {
                id: row
                anchors.left: parent.left
                anchors.leftMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Item {
                    width: 12
                    height: 12
                    anchors.verticalCenter: parent.verticalCenter
                    Symbol {
                        anchors.centerIn: parent
                        name: "chevron.right"
                        size: 10
                        tint: root.textColor
                        rotation: root.open ? 90 : 0
                        Behavior on rotation {
                            enabled: !PamuliDesign.reduceMotion
                            NumberAnimation { duration: PamuliDesign.springDuration(0.3, 0.85); easing: PamuliDesign.springEasing(0.3, 0.85) }
                        }
                    }
                }
                Text {
                    text: root.title
                    font: root.font
                    color: root.textColor
                }
            }
        }
    }
    Loader {
        id: body
        objectName: "disclosureContent"
        Layout.fillWidth: true
        Layout.topMargin: active ? 8 : 0
        active: root.open
        visible: active
        sourceComponent: root.content
        opacity: 0
        onLoaded: opacity = 1
        Behavior on opacity { enabled: !PamuliDesign.reduceMotion; NumberAnimation { duration: 160 } }
    }
}
