import QtQuick
import Hushwright.UI

// Seven days at a glance: characters, time saved or sessions, and a bar per day.
Rectangle {
    id: card
    property MenuPopoverModel model
    property bool reduced: PamuliDesign.reduceMotion
    property bool grown: false
    implicitHeight: row.implicitHeight + 16
    radius: 9
    color: PamuliDesign.subtle
    Accessible.role: Accessible.StaticText
    Accessible.name: "7日間 " + (model ? model.statsCharacters : "") + "字 " + (model ? model.statsSecondLine : "")
    Accessible.description: "タイピングは1分あたり50字として計算した目安です"
    Component.onCompleted: grown = true

    Row {
        id: row
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: 10; topMargin: 8; bottomMargin: 8 }
        spacing: 12
        Column {
            id: texts
            spacing: 2
            anchors.bottom: parent.bottom
            Row {
                spacing: 3
                Text { text: "7日間"; font: PamuliDesign.font(11, Font.Normal); color: PamuliDesign.secondary; anchors.baseline: count.baseline }
                Text {
                    id: count
                    text: card.model ? card.model.statsCharacters : ""
                    font.pixelSize: 18
                    font.bold: true
                    color: PamuliDesign.ink
                }
                Text { text: "字"; font: PamuliDesign.font(11, Font.Normal); color: PamuliDesign.secondary; anchors.baseline: count.baseline }
            }
            Text {
                objectName: "statsSecondLine"
                text: card.model ? card.model.statsSecondLine : ""
                font: PamuliDesign.font(11, Font.Normal)
                color: PamuliDesign.secondary
            }
        }
        Item { width: Math.max(4, row.width - texts.width - bars.width - 24); height: 1 }
        Row {
            id: bars
            objectName: "statsBars"
            height: 26
            spacing: 3
            anchors.bottom: parent.bottom
            Accessible.ignored: true
            Repeater {
                model: card.model ? card.model.bars(true, true) : []
                Rectangle {
                    required property int index
                    required property var modelData
                    width: 6
                    radius: 3
                    anchors.bottom: parent.bottom
                    height: card.grown || card.reduced ? Math.max(3, modelData) : 3
                    color: PamuliDesign.accent
                    opacity: index === 6 ? 1 : 0.28
                    Behavior on height {
                        enabled: !card.reduced
                        SequentialAnimation {
                            PauseAnimation { duration: index * 40 }
                            NumberAnimation { duration: PamuliDesign.springDuration(0.45, 0.65); easing: PamuliDesign.springEasing(0.45, 0.65) }
                        }
                    }
                }
            }
        }
    }
}
