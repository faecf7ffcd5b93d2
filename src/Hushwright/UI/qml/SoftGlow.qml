import QtQuick
import Hushwright.UI

// A soft halo or shadow around the parent's rounded shape, made of a few
// widening translucent outlines (the views have no blur effect). `strength`
// is the opacity at the edge, `spread` how far it reaches.
Item {
    id: root
    property color color: "black"
    property real strength: 0.15
    property real spread: 10
    property real cornerRadius: 0
    readonly property int steps: 5
    enabled: false
    Accessible.ignored: true

    Repeater {
        model: root.strength > 0 && root.spread > 0 ? root.steps : 0
        Rectangle {
            required property int index
            readonly property real grow: root.spread * (index + 1) / root.steps
            x: -grow
            y: -grow
            width: root.width + 2 * grow
            height: root.height + 2 * grow
            radius: root.cornerRadius + grow
            color: "transparent"
            border.width: root.spread / root.steps + 0.5
            border.color: root.color
            opacity: root.strength * (1 - index / root.steps) * 0.6
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: root.cornerRadius
        color: root.color
        opacity: root.strength
        visible: root.strength > 0
    }
}
