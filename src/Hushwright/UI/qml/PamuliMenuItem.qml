import QtQuick
import QtQuick.Templates as T
import Hushwright.UI

// One row of a PamuliMenu; a destructive one is written in red.
T.MenuItem {
    id: control
    property bool destructive: false
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 10
    rightPadding: 10
    topPadding: 5
    bottomPadding: 5
    font: PamuliDesign.font(13, Font.Normal)
    opacity: enabled ? 1 : 0.42
    Accessible.name: text
    Accessible.onPressAction: if (control.enabled) control.clicked()
    // Return and Enter run the current row, as Space does.
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()
    contentItem: Text {
        text: control.text
        font: control.font
        color: control.destructive ? PamuliDesign.systemRed : PamuliDesign.ink
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitWidth: 170
        implicitHeight: 26
        radius: 5
        color: control.highlighted ? PamuliDesign.soft : "transparent"
    }
}
