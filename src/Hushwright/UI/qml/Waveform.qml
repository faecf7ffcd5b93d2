import QtQuick
import Hushwright.UI

// Nine capsules mirrored about the newest level in the middle.
Row {
    id: root
    property var heights: [4, 4, 4, 4, 4, 4, 4, 4, 4]
    property color color: "white"
    property bool animated: true
    spacing: 2
    Accessible.role: Accessible.Indicator
    Accessible.name: "録音中の音量"

    Repeater {
        model: 9
        Rectangle {
            required property int index
            anchors.verticalCenter: parent.verticalCenter
            width: 3
            height: root.heights[index]
            radius: 1.5
            color: root.color
            opacity: 0.95 - 0.12 * Math.abs(index - 4)
            Behavior on height {
                enabled: root.animated
                NumberAnimation {
                    duration: PamuliDesign.springDuration(0.18, 0.6)
                    easing: PamuliDesign.springEasing(0.18, 0.6)
                }
            }
        }
    }
}
