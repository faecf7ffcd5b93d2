import QtQuick
import QtQuick.Templates as T
import Hushwright.UI

// A one-line text field in the design's colours: ink on the page's background,
// a secondary placeholder, a line border and the focus ring.
T.TextField {
    id: control
    // Without a frame the field sits inside a capsule of its own (the search field).
    property bool framed: true
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, placeholder.implicitWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, contentHeight + topPadding + bottomPadding)
    leftPadding: framed ? 8 : 0
    rightPadding: framed ? 8 : 0
    topPadding: 6
    bottomPadding: 6
    font: PamuliDesign.font(13, Font.Normal)
    color: PamuliDesign.ink
    placeholderTextColor: PamuliDesign.secondary
    selectionColor: PamuliDesign.accent
    selectedTextColor: PamuliDesign.background
    verticalAlignment: TextInput.AlignVCenter
    opacity: enabled ? 1 : 0.42

    Text {
        id: placeholder
        x: control.leftPadding
        y: control.topPadding
        width: control.width - (control.leftPadding + control.rightPadding)
        height: control.height - (control.topPadding + control.bottomPadding)
        text: control.placeholderText
        font: control.font
        color: control.placeholderTextColor
        verticalAlignment: control.verticalAlignment
        elide: Text.ElideRight
        renderType: control.renderType
        visible: !control.length && !control.preeditText && (!control.activeFocus || control.horizontalAlignment !== Qt.AlignHCenter)
    }
    background: Rectangle {
        visible: control.framed
        implicitWidth: 160
        implicitHeight: 30
        radius: 6
        color: PamuliDesign.background
        border.width: 1
        border.color: PamuliDesign.line
    }
}
