import QtQuick
import Hushwright.UI

// The hover fill and the scaled, dimmed body of a control.
Item {
    id: root
    required property ControlResponse response
    property real radius: 6
    default property alias content: body.data

    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: PamuliDesign.rail
        opacity: root.response.hoverFillOpacity
        scale: root.response.scale
        Behavior on opacity { enabled: root.response.duration > 0; ResponseAnimation { response: root.response } }
        Behavior on scale { enabled: root.response.duration > 0; ResponseAnimation { response: root.response } }
    }
    Item {
        id: body
        anchors.fill: parent
        scale: root.response.scale
        opacity: root.response.opacity
        Behavior on opacity { enabled: root.response.duration > 0; ResponseAnimation { response: root.response } }
        Behavior on scale { enabled: root.response.duration > 0; ResponseAnimation { response: root.response } }
    }
}
