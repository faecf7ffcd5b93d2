import QtQuick
import Hushwright.UI

// The wordmark as a template image, or its text when the artwork is missing.
Item {
    id: root
    readonly property bool hasArtwork: PamuliDesign.hasImage("hushwright-logo-black")
    implicitWidth: hasArtwork ? 110 : wordmark.implicitWidth
    implicitHeight: hasArtwork ? 22.5 : wordmark.implicitHeight
    Accessible.role: Accessible.StaticText
    Accessible.name: "Hushwright"
    Accessible.ignored: !hasArtwork

    Image {
        visible: root.hasArtwork
        anchors.centerIn: parent
        width: 110
        height: 22.5
        source: root.hasArtwork ? PamuliDesign.symbol("hushwright-logo-black", PamuliDesign.ink) : ""
        sourceSize: Qt.size(274, 56)
        fillMode: Image.PreserveAspectFit
    }
    Text {
        id: wordmark
        visible: !root.hasArtwork
        text: "Hushwright"
        color: PamuliDesign.ink
        font: PamuliDesign.font(22, Font.Medium)
    }
}
