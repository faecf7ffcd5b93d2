import QtQuick
import Hushwright.UI

// The copy label: as large as the largest of its three states, one
// accessibility element speaking the state's sentence.
Item {
    id: root
    required property CopyFeedback feedback
    property font font: PamuliDesign.font(13, Font.Medium)
    property color color: PamuliDesign.ink
    property bool iconOnly: false
    property real symbolSize: 13
    implicitWidth: iconOnly ? symbolSize : sizer.width
    implicitHeight: iconOnly ? symbolSize : sizer.height
    Accessible.role: Accessible.StaticText
    Accessible.name: feedback.accessibleLabel

    // The three states, stacked and invisible, reserve the room.
    Item {
        id: sizer
        visible: false
        readonly property var texts: root.feedback.allTexts
        width: Math.max(s0.implicitWidth, s1.implicitWidth, s2.implicitWidth) + root.symbolSize + 5
        height: Math.max(s0.implicitHeight, s1.implicitHeight, s2.implicitHeight, root.symbolSize)
        Text { id: s0; text: sizer.texts[0]; font: root.font }
        Text { id: s1; text: sizer.texts[1]; font: root.font }
        Text { id: s2; text: sizer.texts[2]; font: root.font }
    }
    Row {
        anchors.centerIn: parent
        spacing: 5
        Symbol {
            id: icon
            anchors.verticalCenter: parent.verticalCenter
            name: root.feedback.symbol
            tint: root.color
            size: root.symbolSize
            transform: Translate { id: lift }
        }
        Text {
            visible: !root.iconOnly
            anchors.verticalCenter: parent.verticalCenter
            text: root.feedback.text
            font: root.font
            color: root.color
        }
    }
    Connections {
        target: root.feedback
        function onBounceChanged() { if (!PamuliDesign.reduceMotion) bounceAnimation.restart() }
    }
    SequentialAnimation {
        id: bounceAnimation
        NumberAnimation { target: lift; property: "y"; to: -3; duration: 110; easing.type: Easing.OutQuad }
        NumberAnimation { target: lift; property: "y"; to: 0; duration: 190; easing.type: Easing.OutBounce }
    }
}
