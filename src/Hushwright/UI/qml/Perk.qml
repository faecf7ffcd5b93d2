import QtQuick
import Hushwright.UI

// One selling point: a symbol and a few words on a soft capsule.
Rectangle {
    id: root
    property string icon
    property string text
    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 12
    radius: height / 2
    color: PamuliDesign.soft
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 5
        Symbol { name: root.icon; size: 12; tint: PamuliDesign.ink; anchors.verticalCenter: parent.verticalCenter }
        Text { text: root.text; font: PamuliDesign.font(12, Font.Medium); color: PamuliDesign.ink; anchors.verticalCenter: parent.verticalCenter }
    }
}
