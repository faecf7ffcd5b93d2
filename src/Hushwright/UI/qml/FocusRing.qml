import QtQuick
import Hushwright.UI

// The keyboard-focus ring: 2 points inside the edge, never scaled, no clicks.
// On an accent-filled control it takes the page's colour, which reads on the fill.
Rectangle {
    property real ringOpacity: 0
    property bool onFill: false
    anchors.fill: parent
    color: "transparent"
    border.width: 2
    border.color: onFill ? PamuliDesign.background : PamuliDesign.accent
    opacity: ringOpacity
    z: 100
}
