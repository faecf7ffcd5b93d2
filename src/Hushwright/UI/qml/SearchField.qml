import QtQuick
import QtQuick.Controls.Basic as B
import Hushwright.UI

// The pages' search capsule: magnifying glass and a plain field, untrimmed.
Rectangle {
    id: root
    property string label
    property alias text: field.text
    signal edited(string text)
    height: field.implicitHeight + 4
    radius: 6
    color: PamuliDesign.subtle
    Row {
        anchors { fill: parent; leftMargin: 10; rightMargin: 10 }
        spacing: 6
        Symbol { name: "magnifyingglass"; size: 13; tint: PamuliDesign.secondary; anchors.verticalCenter: parent.verticalCenter }
        PamuliTextField {
            id: field
            framed: false
            width: root.width - 40
            anchors.verticalCenter: parent.verticalCenter
            placeholderText: "検索"
            font: PamuliDesign.font(12, Font.Normal)
            Accessible.name: root.label
            onTextEdited: root.edited(text)
        }
    }
    PamuliFieldFocus { focused: field.activeFocus }
}
