import QtQuick
import Hushwright.UI

// The focus ring over a text field: place it as the field's child.
Rectangle {
    property bool focused: parent ? parent.activeFocus : false
    anchors.fill: parent
    radius: 6
    color: "transparent"
    border.width: 2
    border.color: PamuliDesign.accent
    opacity: focused ? 0.7 : 0
}
