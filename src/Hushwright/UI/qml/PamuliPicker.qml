import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Templates as T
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
    indicator: Symbol {
        objectName: "pickerChevron"
        x: control.width - width - 8
        anchors.verticalCenter: parent.verticalCenter
        name: "chevron.right"
        size: 11
        rotation: 90
        tint: PamuliDesign.secondary
    }
    FocusRing { radius: 6; ringOpacity: control.visualFocus ? 0.7 : 0 }
    delegate: T.ItemDelegate {
        required property int index
        width: ListView.view ? ListView.view.width : implicitWidth
        implicitHeight: 26
        leftPadding: 10
        rightPadding: 10
        highlighted: control.highlightedIndex === index
        contentItem: Text {
            text: control.textAt(index)
            font: control.font
            color: PamuliDesign.ink
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 5
            color: parent.highlighted ? PamuliDesign.soft : "transparent"
        }
    }
    popup: T.Popup {
        y: control.height + 2
        width: Math.max(control.width, 180)
        implicitHeight: Math.min(contentItem.implicitHeight + topPadding + bottomPadding, 320)
        padding: 5
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.delegateModel
            currentIndex: control.highlightedIndex
        }
        background: Rectangle {
            radius: 8
            color: PamuliDesign.background
            border.width: 1
            border.color: PamuliDesign.line
        }
    }
}
