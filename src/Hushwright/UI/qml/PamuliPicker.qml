import QtQuick
import QtQuick.Controls.Basic as C
import Hushwright.UI

// A pop-up picker named by its row title (hidden label).
C.ComboBox {
    id: control
    property string label
    // The shown choice; a pick is reported by chosen() and the view follows the owner's answer.
    property int selectedIndex: 0
    signal chosen(int index)
    currentIndex: selectedIndex
    onActivated: (index) => {
        chosen(index)
        currentIndex = Qt.binding(() => selectedIndex)
    }
    implicitHeight: 28
    font: PamuliDesign.font(13, Font.Normal)
    opacity: enabled ? 1 : 0.42
    Accessible.name: label
    background: Rectangle {
        radius: 6
        color: PamuliDesign.background
        border.width: 1
        border.color: PamuliDesign.line
    }
    contentItem: Text {
        leftPadding: 10
        text: control.displayText
        font: control.font
        color: PamuliDesign.ink
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
