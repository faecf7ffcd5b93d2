import QtQuick
import Hushwright.UI

// A spinning indicator of eight dots fading round the wheel. The dots are drawn
// at rest and only the wheel turns, with an ordinary property animation on the
// GUI thread: Qt's BusyIndicator fades its content in with an animator, which a
// grab of a window that never rendered on screen does not run, so it stayed
// invisible in off-screen pictures. With reduced motion the wheel stands still.
Item {
    id: root
    property bool running: true
    property color tint: PamuliDesign.secondary
    implicitWidth: 20
    implicitHeight: 20
    visible: running
    Accessible.ignored: true

    Item {
        id: wheel
        anchors.fill: parent
        Repeater {
            model: 8
            Rectangle {
                required property int index
                width: Math.max(2, root.width * 0.16)
                height: Math.max(4, root.height * 0.3)
                radius: width / 2
                x: (root.width - width) / 2
                color: root.tint
                // The leading dot is full; the trail fades behind it.
                opacity: 0.2 + 0.8 * (index / 7)
                transform: Rotation { origin.x: width / 2; origin.y: root.height / 2; angle: index * 45 }
            }
        }
        RotationAnimation on rotation {
            running: root.running && root.visible && !PamuliDesign.reduceMotion
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
        }
    }
}
