import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// A titled, rounded box of rows; rows are separated by PamuliRule in the content.
ColumnLayout {
    id: root
    property string title
    default property alias content: box.data
    spacing: 8
    Layout.fillWidth: true

    Text {
        text: root.title
        font: PamuliDesign.font(13, Font.Medium)
        color: PamuliDesign.secondary
        Accessible.role: Accessible.Heading
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: box.implicitHeight
        radius: 9
        color: "transparent"
        border.width: 1
        border.color: PamuliDesign.line
        clip: true
        ColumnLayout {
            id: box
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 0
        }
    }
}
