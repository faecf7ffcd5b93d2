import QtQuick
import QtQuick.Templates as T
import Hushwright.UI

// A thin vertical scroll bar in the design's colours, shown only while its
// list can scroll. Lists place it in their margin, beside the rows' controls.
T.ScrollBar {
    id: control
    policy: T.ScrollBar.AsNeeded
    implicitWidth: 10
    implicitHeight: 10
    padding: 2
    minimumSize: 0.08
    visible: control.size < 1.0
    contentItem: Rectangle {
        implicitWidth: 6
        radius: 3
        color: control.pressed ? PamuliDesign.secondary : Qt.rgba(PamuliDesign.secondary.r, PamuliDesign.secondary.g, PamuliDesign.secondary.b, 0.6)
    }
}
