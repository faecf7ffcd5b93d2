import QtQuick
import Hushwright.UI

// The application's icon on the setup sheet, with its soft drop shadow.
Item {
    id: root
    property real side: 96
    property real cornerRadius: 22
    implicitWidth: side
    implicitHeight: side
    Accessible.ignored: true

    SoftGlow {
        width: root.side
        height: root.side
        y: 6
        color: "black"
        strength: 0.15
        spread: 10
        cornerRadius: root.cornerRadius
    }
    Rectangle {
        anchors.fill: parent
        radius: root.cornerRadius
        color: "transparent"
        clip: true
        Image {
            anchors.fill: parent
            source: PamuliDesign.hasImage("app-icon") ? "image://pamuli/app-icon" : ""
            sourceSize: Qt.size(root.side * 2, root.side * 2)
            fillMode: Image.Stretch
            smooth: true
        }
    }
}
