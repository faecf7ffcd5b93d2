import QtQuick
import QtQuick.Templates as T
import Hushwright.UI

// The one wide button that shows and changes the recording key: 180 × 34 whatever its label.
T.Button {
    id: control
    font: PamuliDesign.font(13, Font.Medium)
    leftPadding: 10
    rightPadding: 10
    width: 180
    height: 34
    implicitWidth: 180
    implicitHeight: 34
    hoverEnabled: true
    opacity: enabled ? 1 : 0.42
    Accessible.name: text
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
        color: PamuliDesign.ink
        elide: Text.ElideMiddle
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        scale: response.scale
        opacity: response.opacity
    }
    background: ResponseBackground {
        response: response
        radius: 7
        Rectangle {
            anchors.fill: parent
            radius: 7
            color: PamuliDesign.background
            border.width: 1
            border.color: PamuliDesign.line
        }
    }
    FocusRing { radius: 7; ringOpacity: response.focusRingOpacity }
}
