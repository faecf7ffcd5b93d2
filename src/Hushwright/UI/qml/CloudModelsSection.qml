import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// "外部API（自分のAPIキーを使用）": one row per cloud provider, the dictionary-terms
// card, the two confirmations and the provider sheet.
ColumnLayout {
    id: root
    required property SettingsViewModel page
    required property CloudModelsModel cloud
    spacing: 10
    Layout.fillWidth: true

    Text {
        Layout.topMargin: 8
        text: "外部API（自分のAPIキーを使用）"
        font: PamuliDesign.font(14, Font.Medium)
        color: PamuliDesign.ink
    }
    Text {
        Layout.fillWidth: true
        text: PamuliDesign.lines("選ぶと、録音した音声がそのサービスに送信されます。料金は各サービスの契約に従います。")
        font: PamuliDesign.font(12, Font.Normal)
        color: PamuliDesign.secondary
        wrapMode: Text.Wrap
    }

    Repeater {
        model: root.cloud.rows
        delegate: Rectangle {
            id: row
            required property var modelData
            required property int index
            objectName: "cloudRow." + index
            Layout.fillWidth: true
            implicitHeight: Math.max(72, line.implicitHeight + 32)
            radius: 9
            color: modelData.active ? PamuliDesign.soft : PamuliDesign.background
            border.width: 1
            border.color: modelData.active ? PamuliDesign.accent : PamuliDesign.line
            RowLayout {
                id: line
                anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 16 }
                spacing: 14
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 5
                    Row {
                        spacing: 6
                        Text { text: row.modelData.name; font: PamuliDesign.font(14, Font.Medium); color: PamuliDesign.ink }
                        Symbol { name: "cloud"; size: 11; tint: PamuliDesign.secondary; anchors.verticalCenter: parent.verticalCenter }
                    }
                    Text {
                        objectName: "cloudStatus"
                        Layout.fillWidth: true
                        text: row.modelData.status
                        font: PamuliDesign.font(12, Font.Normal)
                        color: PamuliDesign.secondary
                    }
                }
                Item { Layout.preferredWidth: 8 }
                PamuliButton {
                    objectName: "cloudKey." + row.index
                    text: row.modelData.keyButton
                    enabled: row.modelData.keyEnabled
                    Accessible.name: row.modelData.name + " " + row.modelData.keyButton
                    onClicked: root.cloud.editKey(row.index)
                }
                Row {
                    visible: row.modelData.showsInUse
                    spacing: 4
                    Symbol { name: "checkmark"; size: 12; tint: PamuliDesign.accent; anchors.verticalCenter: parent.verticalCenter }
                    Text { text: "使用中"; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.accent }
                }
                PamuliButton {
                    objectName: "cloudUse." + row.index
                    visible: row.modelData.showsUse
                    text: "使う"
                    enabled: row.modelData.useEnabled
                    Accessible.name: row.modelData.name + "を使う"
                    onClicked: root.cloud.use(row.index)
                }
            }
        }
    }

    Rectangle {
        objectName: "termsCard"
        Layout.fillWidth: true
        implicitHeight: terms.implicitHeight + 24
        radius: 9
        color: "transparent"
        border.width: 1
        border.color: PamuliDesign.line
        RowLayout {
            id: terms
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; leftMargin: 16; rightMargin: 16 }
            spacing: 16
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                Text { text: "辞書の単語をSonioxに渡す"; font: PamuliDesign.font(14, Font.Normal); color: PamuliDesign.ink }
                Text {
                    Layout.fillWidth: true
                    text: PamuliDesign.lines("固有名詞や専門用語の認識が上がります。有効な辞書の単語（最大100語）を送ります")
                    font: PamuliDesign.font(12, Font.Normal)
                    color: PamuliDesign.secondary
                    wrapMode: Text.Wrap
                }
            }
            PamuliSwitch {
                objectName: "cloudTerms"
                label: "辞書の単語をSonioxに渡す"
                on: root.cloud.termsOn
                enabled: !root.cloud.busy
                onFlipped: (value) => root.cloud.setTerms(value)
            }
        }
    }

    AlertPopup {
        objectName: "termsAlert"
        main: null
        shown: root.cloud.confirmingTerms
        title: "辞書の単語を送信します"
        message: "Sonioxを使うとき、録音した音声と一緒に、辞書で有効にしている単語（置き換え後の表記）を認識のヒントとして送ります。履歴や入力先のアプリ名は送りません。"
        confirmText: "送信する"
        destructive: false
        onOpened: root.page.sheetOpened()
        onClosed: root.page.sheetClosed()
        onDismissed: root.cloud.dismissTerms()
        onConfirmed: root.cloud.confirmTerms()
    }
    AlertPopup {
        objectName: "useAlert"
        main: null
        shown: root.cloud.confirming >= 0
        title: "音声を外部に送信します"
        message: root.cloud.confirmMessage
        confirmText: root.cloud.confirmButton
        destructive: false
        onOpened: root.page.sheetOpened()
        onClosed: root.page.sheetClosed()
        onDismissed: root.cloud.dismissUse()
        onConfirmed: root.cloud.confirmUse()
    }
    SheetPopup {
        objectName: "cloudSheet"
        main: null
        width: 480
        height: sheetContent.item ? sheetContent.item.implicitHeight : 0
        shown: root.cloud.sheet !== null
        onOpened: root.page.sheetOpened()
        onClosed: root.page.sheetClosed()
        onDismissed: root.cloud.closeSheet()
        Loader {
            id: sheetContent
            anchors.fill: parent
            active: root.cloud.sheet !== null
            sourceComponent: CloudProviderSheet { sheet: root.cloud.sheet; onCancelled: root.cloud.closeSheet() }
        }
    }
}
