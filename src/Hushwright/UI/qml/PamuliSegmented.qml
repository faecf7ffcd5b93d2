import QtQuick
import QtQuick.Templates as T
import Hushwright.UI

// A segmented picker: one of `options`, named by its row title.
Rectangle {
    id: root
    property string label
    property var options: []
    property int currentIndex: 0
    signal activated(int index)
    implicitHeight: 28
    radius: 7
    color: PamuliDesign.rail
    border.width: 1
    border.color: PamuliDesign.line
    opacity: enabled ? 1 : 0.42
    Accessible.role: Accessible.PageTabList
    Accessible.name: label

    Row {
        anchors.fill: parent
        anchors.margins: 2
        Repeater {
            model: root.options.length
            delegate: T.AbstractButton {
                id: segment
                required property int index
                readonly property bool selected: index === root.currentIndex
                width: (root.width - 4) / root.options.length
                height: root.height - 4
                enabled: root.enabled
                onClicked: if (!selected) root.activated(index)
                Accessible.role: Accessible.RadioButton
                Accessible.name: root.options[index]
                Accessible.checked: selected
                Accessible.onPressAction: if (segment.enabled) segment.clicked()
                background: Rectangle {
                    radius: 5
                    color: segment.selected ? PamuliDesign.background : "transparent"
                    border.width: segment.selected ? 1 : 0
                    border.color: PamuliDesign.line
                }
                FocusRing { radius: 5; ringOpacity: segment.visualFocus ? 0.7 : 0 }
                contentItem: Text {
                    text: root.options[segment.index]
                    font: PamuliDesign.font(12, segment.selected ? Font.Medium : Font.Normal)
                    color: PamuliDesign.ink
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }
}
