import QtQuick
import QtQuick.Templates as T
import Hushwright.UI

// Runs the copy action and shows "コピー済み" or "コピー失敗" for 1.2 seconds.
// `copyAction` returns whether the copy succeeded.
T.AbstractButton {
    id: control
    property string title
    property bool primary: false
    property bool compact: false
    property bool iconOnly: false
    property string contextID
    property string resetID
    // The label's colour; by default white on the compact (indicator) look.
    property color ink: !compact && primary ? PamuliDesign.background : (compact ? "white" : PamuliDesign.ink)
    property var copyAction: function () { return false }
    readonly property CopyFeedback feedback: model
    hoverEnabled: true
    opacity: compact || enabled ? 1 : 0.42
    leftPadding: compact || iconOnly ? 0 : 13
    rightPadding: compact || iconOnly ? 0 : 13
    topPadding: compact || iconOnly ? 0 : 8
    bottomPadding: compact || iconOnly ? 0 : 8
    implicitWidth: iconOnly ? 28 : implicitContentWidth + leftPadding + rightPadding
    implicitHeight: iconOnly ? 28 : implicitContentHeight + topPadding + bottomPadding
    Accessible.role: Accessible.Button
    Accessible.name: model.accessibleLabel
    Accessible.onPressAction: if (control.enabled) control.clicked()
    onClicked: model.press(!!control.copyAction())
    onVisibleChanged: if (!visible) model.disappear()

    CopyFeedback { id: model; title: control.title; contextID: control.contextID; resetID: control.resetID }
    ControlResponse {
        id: response
        pressed: control.down
        enabled: control.enabled
        focused: control.visualFocus
        reduced: PamuliDesign.reduceMotion
        pointerInside: control.hovered
    }
    HoverHandler { cursorShape: response.pointingHand ? Qt.PointingHandCursor : Qt.ArrowCursor }

    contentItem: CopyFeedbackLabel {
        feedback: model
        iconOnly: control.iconOnly
        symbolSize: control.iconOnly ? 16 : (control.compact ? 11 : 13)
        font: control.compact ? Qt.font({ pixelSize: 11 }) : PamuliDesign.font(13, Font.Medium)
        color: control.ink
        scale: response.scale
        opacity: response.opacity
    }
    background: ResponseBackground {
        response: response
        radius: 6
        Rectangle {
            visible: !control.compact && !control.iconOnly
            anchors.fill: parent
            radius: 6
            color: control.primary ? PamuliDesign.accent : PamuliDesign.background
            border.width: 1
            border.color: control.primary ? "transparent" : PamuliDesign.line
        }
    }
    FocusRing { radius: 6; ringOpacity: response.focusRingOpacity }
}
