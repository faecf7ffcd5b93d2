import QtQuick
import QtQuick.Controls.Basic as B
import Hushwright.UI

// A symbol in a 28-point square that is clickable all over, with a tooltip.
PamuliPlainButton {
    id: button
    property string symbol
    property string label
    width: 28
    height: 28
    Accessible.name: label
    B.ToolTip.visible: hovered
    B.ToolTip.text: label
    contentItem: Item {
        Symbol { anchors.centerIn: parent; name: button.symbol; size: 16; tint: PamuliDesign.secondary }
    }
}
