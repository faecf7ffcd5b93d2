import QtQuick
import QtQuick.Templates as T
import Hushwright.UI

// A button that brings its own look; the shared press, hover and focus response
// around it. With ownsDecoration only the press response (and the cursor) remain,
// and the focus ring where showsFocusRing asks for it.
T.AbstractButton {
    id: control
    property bool ownsDecoration: false
    property bool showsFocusRing: !ownsDecoration
    property real cornerRadius: 6
    readonly property ControlResponse response: response
    hoverEnabled: true
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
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
        focusRing: control.showsFocusRing
        hoverFill: !control.ownsDecoration
    }
    HoverHandler { cursorShape: response.pointingHand ? Qt.PointingHandCursor : Qt.ArrowCursor }

    background: ResponseBackground { response: response; radius: control.cornerRadius }
    FocusRing { radius: control.cornerRadius; ringOpacity: response.focusRingOpacity }
}
