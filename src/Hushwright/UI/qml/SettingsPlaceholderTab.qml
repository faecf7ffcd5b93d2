import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// A tab whose content comes with a later part of the page.
ColumnLayout {
    property string title
    spacing: 20
    Text {
        text: parent.title
        font: PamuliDesign.font(13, Font.Medium)
        color: PamuliDesign.secondary
    }
}
