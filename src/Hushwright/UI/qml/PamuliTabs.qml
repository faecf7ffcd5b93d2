import QtQuick
import Hushwright.UI

// The underlined tab strip at the top of the settings page.
Item {
    id: root
    property var labels: []
    property int selection: 0
    property real horizontalInset: 0
    implicitHeight: 39
    height: 39

    TabStripState { id: tabs }

    PamuliRule { anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom }

    Row {
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.leftMargin: root.horizontalInset
        spacing: 28
        Repeater {
            model: root.labels.length
            delegate: PamuliPlainButton {
                id: tab
                required property int index
                readonly property bool selected: index === root.selection
                ownsDecoration: true
                showsFocusRing: true
                height: 39
                implicitWidth: label.implicitWidth
                onClicked: root.selection = index
                onHoveredChanged: hovered ? tabs.enter(index) : tabs.leave(index)
                Accessible.role: Accessible.PageTab
                Accessible.name: root.labels[index]
                Accessible.description: selected ? "選択中" : ""
                Accessible.selected: selected
                contentItem: Item {
                    Text {
                        id: label
                        anchors.top: parent.top
                        text: root.labels[tab.index]
                        font: PamuliDesign.font(13, Font.Normal)
                        color: PamuliDesign[tabs.labelRole(tab.index, root.selection)]
                        Behavior on color { ColorAnimation { duration: 120; easing: PamuliDesign.easeOutEasing } }
                    }
                }
                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 2
                    z: 50
                    color: tab.selected ? PamuliDesign.accent : "transparent"
                }
            }
        }
    }
}
