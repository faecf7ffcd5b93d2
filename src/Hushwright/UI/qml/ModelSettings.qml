import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as C
import Hushwright.UI

// The speech-model chooser: the local recognisers with the verdict on their
// files, the Whisper download, the local-model picker, the model status line
// and the cloud block. Hosted by the models tab and the setup sheet.
ColumnLayout {
    id: chooser
    required property SettingsViewModel page
    readonly property ModelSettingsModel models: page.models
    objectName: "modelSettings"
    Layout.fillWidth: true
    spacing: 14

    Component.onCompleted: { chooser.models.appear(); chooser.page.cloud.appear() }
    Component.onDestruction: chooser.models.disappear()


    RowLayout {
        Layout.fillWidth: true
        Text { text: "音声認識モデル"; font: PamuliDesign.font(14, Font.Medium); color: PamuliDesign.ink }
        Item { Layout.fillWidth: true }
        PamuliPlainButton {
            objectName: "recheckModels"
            ownsDecoration: false
            padding: 4
            enabled: chooser.models.recheckEnabled
            Accessible.name: "再確認"
            contentItem: Text { text: "再確認"; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.accent; opacity: parent.enabled ? 1 : 0.42 }
            onClicked: chooser.models.recheck()
        }
    }

    Row {
        objectName: "modelsChecking"
        visible: chooser.models.checking
        spacing: 8
        PamuliSpinner { width: 14; height: 14; running: !PamuliDesign.reduceMotion; anchors.verticalCenter: parent.verticalCenter }
        Text { text: "モデルを確認しています"; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.ink }
    }

    Repeater {
        model: chooser.models.rows
        delegate: Rectangle {
            id: row
            required property var modelData
            required property int index
            objectName: "modelRow." + modelData.engine
            Layout.fillWidth: true
            implicitHeight: Math.max(84, content.implicitHeight + 32)
            radius: 9
            color: modelData.active ? PamuliDesign.soft : PamuliDesign.background
            border.width: 1
            border.color: modelData.active ? PamuliDesign.accent : PamuliDesign.line
            RowLayout {
                id: content
                anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 16 }
                spacing: 14
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 5
                    Text { Layout.fillWidth: true; text: row.modelData.name; font: PamuliDesign.font(14, Font.Medium); color: PamuliDesign.ink }
                    Text {
                        objectName: "modelStatus"
                        Layout.fillWidth: true
                        text: PamuliDesign.lines(row.modelData.status)
                        font: PamuliDesign.font(12, Font.Normal)
                        color: PamuliDesign.secondary
                        wrapMode: Text.Wrap
                    }
                    ModelTransferStatus {
                        visible: row.modelData.showsTransfer
                        status: chooser.models.transfer
                    }
                }
                Item { Layout.minimumWidth: 8; Layout.preferredWidth: 8 }
                Row {
                    visible: row.modelData.control === "inUse"
                    spacing: 4
                    Symbol { name: "checkmark"; size: 12; tint: PamuliDesign.accent; anchors.verticalCenter: parent.verticalCenter }
                    Text { text: "使用中"; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.accent }
                }
                PamuliButton {
                    objectName: "modelAction." + row.modelData.engine
                    visible: row.modelData.control !== "inUse"
                    text: row.modelData.controlTitle
                    enabled: row.modelData.enabled
                    Accessible.name: row.modelData.accessibleLabel
                    Accessible.description: row.modelData.accessibleValue
                    onClicked: chooser.models.pressRow(row.index)
                }
            }
        }
    }

    Text {
        objectName: "modelStatusLine"
        visible: text.length > 0
        Layout.fillWidth: true
        text: PamuliDesign.lines(chooser.models.statusLine)
        font: PamuliDesign.font(12, Font.Normal)
        color: PamuliDesign.secondary
        wrapMode: Text.Wrap
    }

    PamuliDisclosure {
        objectName: "localModelDisclosure"
        title: "ローカルのモデルを使う"
        bound: true
        expanded: chooser.models.advancedExpanded
        onExpandedChanged: chooser.models.advancedExpanded = expanded
        font: PamuliDesign.font(12, Font.Normal)
        content: Component {
            ColumnLayout {
                spacing: 12
                Item { Layout.preferredHeight: 0 }
                RowLayout {
                    Layout.fillWidth: true
                    Text { text: "モデルの種類"; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.ink }
                    PamuliPicker {
                        objectName: "advancedEngine"
                        label: "モデルの種類"
                        implicitWidth: 220
                        model: chooser.models.engineOptions
                        selectedIndex: chooser.models.advancedEngine
                        onChosen: (index) => chooser.models.advancedEngine = index
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        Layout.fillWidth: true
                        text: PamuliDesign.lines("取得済みの対応モデルを指定します。ダウンロードは行いません。")
                        font: PamuliDesign.font(12, Font.Normal)
                        color: PamuliDesign.secondary
                        wrapMode: Text.Wrap
                    }
                    PamuliButton {
                        objectName: "chooseModelFile"
                        text: "ファイルを指定…"
                        enabled: !chooser.models.busy
                        onClicked: chooser.models.chooseFile()
                    }
                }
                TextEdit {
                    visible: text.length > 0
                    Layout.fillWidth: true
                    text: chooser.models.configuredPath
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    font: PamuliDesign.font(11, Font.Normal)
                    color: PamuliDesign.secondary
                }
            }
        }
    }

    CloudModelsSection { page: chooser.page; cloud: chooser.page.cloud }
}
