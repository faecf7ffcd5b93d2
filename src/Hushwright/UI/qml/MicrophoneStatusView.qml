import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Hushwright.UI

// The microphone card: the input device, its level and the ten-second check (full or compact form).
Item {
    id: root
    required property MicrophoneStatusModel model
    property bool compact: false
    implicitHeight: compact ? compactForm.implicitHeight : fullForm.implicitHeight
    implicitWidth: 420

    Component.onCompleted: model.appear()
    Component.onDestruction: model.disappear()

    component LevelBar: C.ProgressBar {
        id: bar
        property bool tinted: false
        from: 0
        to: 1
        value: root.model.level
        Accessible.name: root.model.levelAccessibleLabel
        // The idle track reads on the card in both appearances.
        background: Rectangle { implicitHeight: 6; radius: 3; color: PamuliDesign.line; border.width: 1; border.color: Qt.rgba(PamuliDesign.secondary.r, PamuliDesign.secondary.g, PamuliDesign.secondary.b, 0.45) }
        contentItem: Item {
            implicitHeight: 6
            Rectangle {
                width: parent.width * Math.max(0, Math.min(1, root.model.level))
                height: parent.height
                radius: 3
                color: bar.tinted ? PamuliDesign.accent : PamuliDesign.ink
            }
        }
    }

    // --- Full form ---
    Rectangle {
        id: fullForm
        visible: !root.compact
        width: parent.width
        implicitHeight: fullColumn.implicitHeight + 36
        radius: 10
        color: PamuliDesign.subtle
        ColumnLayout {
            id: fullColumn
            x: 18
            y: 18
            width: parent.width - 36
            spacing: 12
            Row {
                spacing: 6
                Symbol { name: "mic"; size: 16; anchors.verticalCenter: parent.verticalCenter }
                Text { text: root.model.name; font: PamuliDesign.font(15, Font.Medium); color: PamuliDesign.ink }
            }
            Text { text: root.model.statusLine; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.secondary }
            Text {
                visible: PamuliDesign.reduceMotion
                text: root.model.fullLevelText
                font: PamuliDesign.font(12, Font.Normal)
                color: PamuliDesign.ink
            }
            LevelBar { visible: !PamuliDesign.reduceMotion; Layout.fillWidth: true; tinted: true }
            Text {
                Layout.fillWidth: true
                text: PamuliDesign.lines(root.model.fullMessage)
                font: PamuliDesign.font(12, Font.Normal)
                color: PamuliDesign.secondary
                wrapMode: Text.Wrap
            }
            Row {
                spacing: 8
                PamuliButton {
                    visible: root.model.checkActive
                    text: "確認を停止"
                    onClicked: root.model.endCheck()
                }
                PamuliButton {
                    visible: !root.model.checkActive
                    text: "10秒間マイクを確認"
                    enabled: root.model.startEnabled
                    onClicked: root.model.beginCheck()
                }
                PamuliPlainButton {
                    visible: !root.model.checkActive
                    text: "デバイス名を更新"
                    Accessible.name: text
                    padding: 6
                    contentItem: Text { text: "デバイス名を更新"; font: PamuliDesign.font(13, Font.Normal); color: PamuliDesign.accent }
                    onClicked: root.model.refreshName()
                }
            }
        }
    }

    // --- Compact form ---
    ColumnLayout {
        id: compactForm
        visible: root.compact
        width: parent.width
        spacing: 8
        Text { text: "マイク"; font: PamuliDesign.font(13, Font.Medium); color: PamuliDesign.secondary }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: card.implicitHeight
            radius: 9
            color: "transparent"
            border.width: 1
            border.color: PamuliDesign.line
            clip: true
            ColumnLayout {
                id: card
                width: parent.width
                spacing: 0
                RowLayout {
                    Layout.margins: 16
                    spacing: 8
                    Text { text: "入力マイク"; font: PamuliDesign.font(14, Font.Normal); color: PamuliDesign.ink }
                    Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }
                    Text {
                        objectName: "microphoneName"
                        Layout.maximumWidth: 220
                        text: root.model.name
                        font: PamuliDesign.font(13, Font.Medium)
                        color: PamuliDesign.ink
                        maximumLineCount: 2
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                        horizontalAlignment: Text.AlignRight
                        Accessible.name: "システム入力マイク: " + root.model.name
                    }
                }
                PamuliRule { Layout.fillWidth: true }
                RowLayout {
                    Layout.margins: 16
                    spacing: 12
                    Text { text: "入力レベル"; font: PamuliDesign.font(14, Font.Normal); color: PamuliDesign.ink }
                    Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }
                    Item {
                        implicitWidth: 90
                        implicitHeight: 16
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            visible: PamuliDesign.reduceMotion
                            text: root.model.compactLevelText
                            font: PamuliDesign.font(12, Font.Normal)
                            color: PamuliDesign.ink
                        }
                        LevelBar {
                            visible: !PamuliDesign.reduceMotion
                            anchors.verticalCenter: parent.verticalCenter
                            width: 90
                        }
                    }
                    PamuliButton {
                        objectName: "microphoneCheck"
                        text: root.model.compactButtonTitle
                        enabled: root.model.compactButtonEnabled
                        onClicked: root.model.pressCompactButton()
                    }
                }
                Text {
                    objectName: "microphoneMessage"
                    visible: root.model.compactMessageShown
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.bottomMargin: 14
                    text: PamuliDesign.lines(root.model.compactMessage)
                    font: PamuliDesign.font(12, Font.Normal)
                    color: PamuliDesign.secondary
                    wrapMode: Text.Wrap
                }
            }
        }
    }
}
