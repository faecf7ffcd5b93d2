import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// One settings row: title and optional detail at the leading edge, the control at the trailing edge.
Item {
    id: root
    property string title
    property string detail
    default property alias control: trailing.data
    implicitHeight: Math.max(56, Math.max(texts.implicitHeight, trailing.childrenRect.height) + 28)
    Layout.fillWidth: true

    Column {
        id: texts
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.right: trailing.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3
        Text {
            width: parent.width
            text: PamuliDesign.lines(root.title)
            font: PamuliDesign.font(14, Font.Normal)
            color: PamuliDesign.ink
            wrapMode: Text.Wrap
        }
        Text {
            width: parent.width
            visible: root.detail.length > 0
            text: PamuliDesign.lines(root.detail)
            font: PamuliDesign.font(12, Font.Normal)
            color: PamuliDesign.secondary
            wrapMode: Text.Wrap
        }
    }
    Item {
        id: trailing
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        width: childrenRect.width
        height: childrenRect.height
    }
}
