import QtQuick
import Hushwright.UI

// Lets its one child spring in from 60 % and fade in `delay` seconds after
// `shown` turns true (and out the same way); with reduced motion it appears
// at once, at full size.
Item {
    id: root
    property bool shown: false
    property real delay: 0
    property bool reduced: false
    default property alias content: holder.data
    readonly property var pose: OnboardingRules.popIn(shown, reduced)
    implicitWidth: holder.children.length > 0 ? holder.children[0].implicitWidth : 0
    implicitHeight: holder.children.length > 0 ? holder.children[0].implicitHeight : 0

    Item {
        id: holder
        anchors.fill: parent
        scale: root.pose.scale
        opacity: root.pose.opacity
        Behavior on scale {
            enabled: root.pose.animated
            SequentialAnimation {
                PauseAnimation { duration: root.delay * 1000 }
                NumberAnimation { duration: PamuliDesign.springDuration(0.4, 0.55); easing: PamuliDesign.springEasing(0.4, 0.55) }
            }
        }
        Behavior on opacity {
            enabled: root.pose.animated
            SequentialAnimation {
                PauseAnimation { duration: root.delay * 1000 }
                NumberAnimation { duration: PamuliDesign.springDuration(0.4, 0.55); easing: PamuliDesign.springEasing(0.4, 0.55) }
            }
        }
    }
}
