import QtQuick
import Hushwright.UI

// The wordmark as a template image, or its text when the artwork is missing.
Item {
    id: root
    readonly property bool hasArtwork: PamuliDesign.hasImage("tallimor-logo-black")
    implicitWidth: hasArtwork ? 112 : wordmark.implicitWidth
    implicitHeight: hasArtwork ? 26 : wordmark.implicitHeight
    Accessible.role: Accessible.StaticText
    Accessible.name: "tallimor"
    Accessible.ignored: !hasArtwork

    Image {
        visible: root.hasArtwork
        anchors.centerIn: parent
        width: 112
        height: 26
        source: root.hasArtwork ? PamuliDesign.symbol("tallimor-logo-black", PamuliDesign.ink) : ""
        sourceSize: Qt.size(224, 52)
        fillMode: Image.PreserveAspectFit
    }
    Text {
        id: wordmark
        visible: !root.hasArtwork
        text: "tallimor"
        color: PamuliDesign.ink
        font: PamuliDesign.font(22, Font.Medium)
    }
}
