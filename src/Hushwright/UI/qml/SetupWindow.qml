import QtQuick
import Hushwright.UI

// The setup sheet's window: the sheet as drawn (840 x 610), made smaller as a
// whole where the screen has less room (a 1080-pixel screen at scale 2).
Rectangle {
    id: frame
    required property SetupViewModel setup
    implicitWidth: 840
    implicitHeight: 610
    color: PamuliDesign.background
    readonly property real fit: Math.min(1, width / 840, height / 610)

    SetupView {
        objectName: "setupSheet"
        setup: frame.setup
        width: 840
        height: 610
        scale: frame.fit
        transformOrigin: Item.TopLeft
        x: (frame.width - 840 * frame.fit) / 2
        y: (frame.height - 610 * frame.fit) / 2
    }
}
