import QtQuick
import Hushwright.UI

// A page with nothing to list: symbol, title and description, centred.
Item {
    id: root
    property string symbol
    property string title
    property string detail
    Column {
        anchors.centerIn: parent
        spacing: 8
        Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: root.symbol; size: 32; tint: PamuliDesign.secondary }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: root.title; font: PamuliDesign.font(17, Font.Medium); color: PamuliDesign.ink }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: root.detail; font: PamuliDesign.font(13, Font.Normal); color: PamuliDesign.secondary }
    }
}
