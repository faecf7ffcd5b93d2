import QtQuick
import Hushwright.UI

// A one-shot spray of flakes from the centre; every change of `trigger`
// starts it again. Takes no clicks.
Item {
    id: root
    property int trigger: 0
    property real spread: 1
    property int count: 14
    property real progress: 0
    readonly property var poses: PamuliDesign.confettiPoses(count, spread, progress)
    enabled: false

    function restart() {
        flight.stop()
        progress = 0
        flight.start()
    }
    onTriggerChanged: restart()
    Component.onCompleted: restart()

    NumberAnimation {
        id: flight
        target: root
        property: "progress"
        from: 0
        to: 1
        duration: 900
        easing: PamuliDesign.easeOutEasing
    }
    Repeater {
        model: root.count
        Rectangle {
            required property int index
            readonly property var pose: root.poses[index]
            width: pose.width
            height: pose.height
            radius: 1.5
            color: pose.color
            x: root.width / 2 - width / 2 + pose.x
            y: root.height / 2 - height / 2 + pose.y
            rotation: pose.rotation
            opacity: pose.opacity
        }
    }
}
