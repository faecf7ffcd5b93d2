import QtQuick
import Hushwright.UI

// Shows each new save result for 1.5 seconds in a fixed 126 × 20 frame.
Item {
    id: root
    property alias sequence: feedback.sequence
    property alias accepted: feedback.accepted
    property string successText
    property string failureText
    readonly property string phase: feedback.phase
    width: 126
    height: 20
    implicitWidth: 126
    implicitHeight: 20
    clip: true
    onVisibleChanged: if (!visible) feedback.disappear()

    ActionFeedback { id: feedback }

    PamuliFeedbackLabel {
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        phase: feedback.phase
        successText: root.successText
        failureText: root.failureText
        Behavior on opacity { enabled: !PamuliDesign.reduceMotion; NumberAnimation { duration: 120; easing: PamuliDesign.easeOutEasing } }
    }
}
