import QtQuick
import QtQuick.Templates as T
import Hushwright.UI

// A button that brings its own look; the shared press, hover and focus response
// around it. With ownsDecoration only the press response (and the cursor) remain.
T.AbstractButton {
    id: control
    property bool ownsDecoration: false
    property real cornerRadius: 6
    readonly property ControlResponse response: response
    hoverEnabled: true
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding

    ControlResponse {
        id: response
        pressed: control.down
        enabled: control.enabled
        focused: control.visualFocus
        reduced: PamuliDesign.reduceMotion
        pointerInside: control.hovered
        focusRing: !control.ownsDecoration
        hoverFill: !control.ownsDecoration
    }
    HoverHandler { cursorShape: response.pointingHand ? Qt.PointingHandCursor : Qt.ArrowCursor }

    background: ResponseBackground { response: response; radius: control.cornerRadius }
    FocusRing { radius: control.cornerRadius; ringOpacity: response.focusRingOpacity }
}
