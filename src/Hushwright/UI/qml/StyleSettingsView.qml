import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Templates as T
import QtQuick.Layouts
import Hushwright.UI

// "言葉づかい": the per-application rewrite switch, the rules, the add menu and the model field.
ColumnLayout {
    id: root
    required property StyleSettingsModel model
    spacing: 8

    Text { text: "言葉づかい"; font: PamuliDesign.font(13, Font.Medium); color: PamuliDesign.secondary }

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
            SettingsRow {
                title: "アプリに合わせて整える"
                detail: root.model.subtitle
                PamuliSwitch {
                    objectName: "styleRewrite"
                    label: "アプリに合わせて整える"
                    on: root.model.rewriteOn
                    enabled: root.model.switchEnabled
                    onFlipped: (value) => root.model.setEnabledRequested(value)
                }
            }
            Repeater {
                model: root.model.rewriteOn ? root.model.rules : []
                delegate: ColumnLayout {
                    id: ruleRow
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 0
                    PamuliRule { Layout.fillWidth: true }
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        Layout.rightMargin: 16
                        Layout.topMargin: 10
                        Layout.bottomMargin: 10
                        spacing: 12
                        Image {
                            visible: ruleRow.modelData.icon.length > 0
                            source: visible ? "image://appicon/" + ruleRow.modelData.icon : ""
                            sourceSize: Qt.size(44, 44)
                            Layout.preferredWidth: 22
                            Layout.preferredHeight: 22
                        }
                        Text { text: ruleRow.modelData.appName; font: PamuliDesign.font(14, Font.Normal); color: PamuliDesign.ink }
                        Item { Layout.fillWidth: true }
                        PamuliPicker {
                            width: 150
                            Layout.preferredWidth: 150
                            label: ruleRow.modelData.appName
                            model: root.model.styleLabels
                            selectedIndex: ruleRow.modelData.style
                            onChosen: (index) => root.model.setStyle(ruleRow.modelData.bundleID, index)
                        }
                        PamuliPlainButton {
                            Accessible.name: "一覧から外す"
                            C.ToolTip.text: "一覧から外す"
                            C.ToolTip.visible: hovered
                            padding: 4
                            contentItem: Symbol { name: "minus.circle"; size: 16; tint: PamuliDesign.secondary }
                            onClicked: root.model.remove(ruleRow.modelData.bundleID)
                        }
                    }
                }
            }
            PamuliRule { Layout.fillWidth: true; visible: root.model.rewriteOn }
            RowLayout {
                visible: root.model.rewriteOn
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 10
                Layout.bottomMargin: 10
                PamuliPlainButton {
                    id: addButton
                    objectName: "addApplication"
                    Accessible.name: "アプリを追加"
                    padding: 4
                    contentItem: Row {
                        spacing: 4
                        Symbol { name: "plus"; size: 13; tint: PamuliDesign.accent; anchors.verticalCenter: parent.verticalCenter }
                        Text { text: "アプリを追加"; font: PamuliDesign.font(13, Font.Normal); color: PamuliDesign.accent }
                    }
                    onClicked: {
                        addMenu.rebuild(root.model.candidates())
                        addMenu.popup(addButton, 0, addButton.height)
                    }
                }
                Text { text: "いま起動中のアプリから選べます"; font: PamuliDesign.font(11, Font.Normal); color: PamuliDesign.secondary }
                Item { Layout.fillWidth: true }
                PamuliTextField {
                    objectName: "styleModel"
                    Layout.preferredWidth: 150
                    placeholderText: "gpt-4o-mini"
                    text: root.model.model
                    font: PamuliDesign.font(13, Font.Normal)
                    Accessible.name: "整えるのに使うモデル"
                    C.ToolTip.text: "整えるのに使うモデル"
                    C.ToolTip.visible: hovered
                    onTextEdited: root.model.model = text
                }
            }
        }
    }

    Text {
        visible: root.model.rewriteOn
        Layout.fillWidth: true
        text: PamuliDesign.lines("一覧にないアプリでは、認識した文章をそのまま入力します。整えるのに時間がかかったり失敗したりしたときも、元の文章を入力します。")
        font: PamuliDesign.font(11, Font.Normal)
        color: PamuliDesign.secondary
        wrapMode: Text.Wrap
    }

    // Built afresh from the running applications each time it opens.
    PamuliMenu {
        id: addMenu
        objectName: "addMenu"
        function rebuild(entries) {
            while (count > 0) takeItem(0).destroy()
            for (const entry of entries)
                addItem(entryItem.createObject(null, {text: entry.title, pid: entry.pid}))
        }
    }
    Component {
        id: entryItem
        PamuliMenuItem {
            property int pid
            onTriggered: root.model.add(pid)
        }
    }

    SheetPopup {
        id: confirm
        objectName: "sendConfirmation"
        shown: root.model.confirming
        onDismissed: root.model.cancelConfirm()
        padding: 20
        width: 380
        background: Rectangle { radius: 10; color: PamuliDesign.background; border.width: 1; border.color: PamuliDesign.line }
        contentItem: ColumnLayout {
            spacing: 12
            Text { text: "認識した文章を送信します"; font: PamuliDesign.font(15, Font.Medium); color: PamuliDesign.ink }
            Text {
                Layout.fillWidth: true
                text: PamuliDesign.lines("一覧に入れたアプリに入力するとき、認識した文章を OpenAI 互換 API に送って口調を整えます。音声・履歴・アプリ名は送りません。")
                font: PamuliDesign.font(12, Font.Normal)
                color: PamuliDesign.ink
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                PamuliButton { text: "キャンセル"; onClicked: root.model.cancelConfirm() }
                PamuliButton { text: "送信して整える"; primary: true; onClicked: root.model.confirmSend() }
            }
        }
    }
}
