import QtQuick
import Hushwright.UI

// Stands where the settings page goes until that page exists.
Item {
    Text {
        anchors.centerIn: parent
        text: "設定"
        font: PamuliDesign.font(24, Font.Medium)
        color: PamuliDesign.secondary
    }
}
