import QtQuick
import Hushwright.UI

// A soft accent glow that breathes around its parent while `active` (a
// change of it, not its first value) and never under reduced motion.
Item {
    id: root
    property bool active: false
    property bool reduced: false
    property real cornerRadius: 6
    property real glow: 0
    readonly property alias on: rule.on
    readonly property alias glowing: rule.glowing
    anchors.fill: parent
    enabled: false

    ReadyPulseRule { id: rule; active: root.active; reduced: root.reduced }

    onGlowingChanged: {
        if (rule.glowing) {
            fade.stop()
            breathe.restart()
        } else {
            breathe.stop()
            // The glow needs `active` too: it goes at once when that turns false.
            if (!root.active) root.glow = 0
            else fade.restart()
        }
    }
    SequentialAnimation {
        id: breathe
        loops: Animation.Infinite
        NumberAnimation { target: root; property: "glow"; from: 0; to: 1; duration: 1100; easing: PamuliDesign.easeInOutEasing }
        NumberAnimation { target: root; property: "glow"; from: 1; to: 0; duration: 1100; easing: PamuliDesign.easeInOutEasing }
    }
    NumberAnimation { id: fade; target: root; property: "glow"; to: 0; duration: 200; easing: PamuliDesign.easeOutEasing }

    SoftGlow {
        objectName: "readyGlow"
        anchors.fill: parent
        color: PamuliDesign.accent
        strength: 0.45 * root.glow
        spread: 12 * root.glow
        cornerRadius: root.cornerRadius
        visible: root.glow > 0
    }
}
