import QtQuick
import QtQuick.Templates as T
import Hushwright.UI

// Text button of the settings and sheets: filled primary, filled red destructive
// or outlined secondary.
T.Button {
    id: control
    property bool primary: false
    property bool destructive: false
    readonly property bool filled: primary || destructive
    property real cornerRadius: 6
    font: PamuliDesign.font(13, Font.Medium)
    leftPadding: 13
    rightPadding: 13
    topPadding: 8
    bottomPadding: 8
    hoverEnabled: true
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    opacity: enabled ? 1 : 0.42
    Accessible.name: text
    // Return and Enter press the focused button, as Space does.
    Keys.onReturnPressed: (event) => control.pressByKey(event)
    Keys.onEnterPressed: (event) => control.pressByKey(event)
    function pressByKey(event) {
        event.accepted = true
        if (control.enabled) control.clicked()
    }
    // A screen reader's press does what a click does (Qt runs no click for it).
    Accessible.onPressAction: if (control.enabled) control.clicked()

    ControlResponse {
        id: response
        pressed: control.down
        enabled: control.enabled
        focused: control.visualFocus
        reduced: PamuliDesign.reduceMotion
        pointerInside: control.hovered
    }
    HoverHandler { cursorShape: response.pointingHand ? Qt.PointingHandCursor : Qt.ArrowCursor }

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.destructive ? "white" : control.primary ? PamuliDesign.background : PamuliDesign.ink
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        scale: response.scale
        opacity: response.opacity
    }
    background: ResponseBackground {
        response: response
        radius: control.cornerRadius
        Rectangle {
            anchors.fill: parent
            anchors.margins: -0.5
            radius: control.cornerRadius + 0.5
            color: control.destructive ? PamuliDesign.systemRed : control.primary ? PamuliDesign.accent : PamuliDesign.background
            border.width: 1
            border.color: control.filled ? "transparent" : PamuliDesign.line
        }
    }
    FocusRing { radius: control.cornerRadius; ringOpacity: response.focusRingOpacity; onFill: control.filled }
}
