import QtQuick
import Hushwright.UI

// A template symbol from the application's artwork, drawn in `tint`.
Image {
    id: root
    property string name
    property color tint: PamuliDesign.ink
    property real size: 16
    width: size
    height: size
    source: name.length > 0 ? PamuliDesign.symbol(name, tint) : ""
    sourceSize: Qt.size(Math.ceil(size * 2), Math.ceil(size * 2))
    fillMode: Image.PreserveAspectFit
    smooth: true
    Accessible.ignored: true
}
