import QtQuick
import Hushwright.UI

// One of the popover's images "menu-<name>": a template tinted with `tint`,
// or in its own colours; an empty place when the artwork is missing.
Item {
    id: root
    property string name
    property bool template: true
    property color tint: PamuliDesign.ink
    implicitWidth: 16
    implicitHeight: 16
    Accessible.ignored: true
    Image {
        anchors.fill: parent
        visible: PamuliDesign.hasImage("menu-" + root.name)
        source: visible ? (root.template ? PamuliDesign.symbol("menu-" + root.name, root.tint)
                                         : "image://pamuli/menu-" + root.name) : ""
        sourceSize: Qt.size(Math.ceil(root.width * 2), Math.ceil(root.height * 2))
        fillMode: Image.PreserveAspectFit
        smooth: true
    }
}
