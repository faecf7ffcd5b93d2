import QtQuick
import Hushwright.UI

// A drawn keyboard key with its caption; while pressed the face sinks into its
// lower edge. Long captions widen the key up to `maximumWidth`, then shrink to
// half size, then are cut. A screen reader names it "<label> キー".
Item {
    id: root
    property string label
    property bool pressed: false
    property bool reduced: false
    property bool small: false
    property real maximumWidth: 100000
    readonly property var pose: OnboardingRules.keyCap(pressed, reduced, small)
    readonly property real faceWidth: Math.min(maximumWidth,
                                               Math.max(pose.minimumSide, measure.implicitWidth + 2 * pose.padding))
    implicitWidth: faceWidth
    implicitHeight: pose.minimumSide + OnboardingRules.keyCap(false, false, small).edgeOffset
    Accessible.role: Accessible.StaticText
    Accessible.name: OnboardingRules.keyCapName(label)

    Text {
        id: measure
        visible: false
        text: root.label
        textFormat: Text.PlainText
        font: PamuliDesign.font(root.pose.fontSize, Font.DemiBold)
    }

    Item {
        id: key
        width: root.faceWidth
        height: root.pose.minimumSide
        y: root.pose.offsetY
        scale: root.pose.scale
        Behavior on y { enabled: !root.reduced; NumberAnimation { duration: PamuliDesign.springDuration(0.18, 0.6); easing: PamuliDesign.springEasing(0.18, 0.6) } }
        Behavior on scale { enabled: !root.reduced; NumberAnimation { duration: PamuliDesign.springDuration(0.18, 0.6); easing: PamuliDesign.springEasing(0.18, 0.6) } }

        // The blur-free shadow is the key's lower edge.
        Rectangle {
            objectName: "keyEdge"
            width: parent.width
            height: parent.height
            y: root.pose.edgeOffset
            radius: root.pose.cornerRadius
            color: Qt.rgba(0, 0, 0, root.pose.edgeOpacity)
        }
        Rectangle {
            objectName: "keyFace"
            anchors.fill: parent
            radius: root.pose.cornerRadius
            color: PamuliDesign.background
            border.width: root.pose.borderWidth
            border.color: root.pose.accentBorder ? PamuliDesign.accent : PamuliDesign.line
        }
        Text {
            objectName: "keyLabel"
            anchors.fill: parent
            anchors.leftMargin: root.pose.padding
            anchors.rightMargin: root.pose.padding
            text: root.label
            textFormat: Text.PlainText
            font: PamuliDesign.font(root.pose.fontSize, Font.DemiBold)
            color: PamuliDesign.ink
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: Math.ceil(root.pose.fontSize / 2)
            maximumLineCount: 1
            elide: Text.ElideRight
        }
    }
}
