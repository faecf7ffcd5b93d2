import QtQuick
import Hushwright.UI

// The keyboard-focus ring: 2 points inside the edge, never scaled, no clicks.
Rectangle {
    property real ringOpacity: 0
    anchors.fill: parent
    color: "transparent"
    border.width: 2
    border.color: PamuliDesign.accent
    opacity: ringOpacity
    z: 100
}
