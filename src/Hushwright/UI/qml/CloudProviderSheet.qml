import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as C
import Hushwright.UI

// One cloud provider's key, model and (OpenAI-compatible) base URL. The key
// field is a password field: it is never filled from the keyring and what is
// typed reaches the model only to be saved.
Item {
    id: root
    required property CloudProviderSheetModel sheet
    signal cancelled()
    implicitWidth: 480
    implicitHeight: column.implicitHeight + 48

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: 432
        spacing: 16

        Text { text: root.sheet.title; font: PamuliDesign.font(18, Font.Medium); color: PamuliDesign.ink }
        Text {
            Layout.fillWidth: true
            text: PamuliDesign.lines(root.sheet.description)
            font: PamuliDesign.font(12, Font.Normal)
            color: PamuliDesign.secondary
            wrapMode: Text.Wrap
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Text { text: "APIキー"; font: PamuliDesign.font(12, Font.Medium); color: PamuliDesign.secondary }
            PamuliTextField {
                id: keyField
                objectName: "cloudKeyField"
                Layout.fillWidth: true
                echoMode: TextInput.Password
                inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhHiddenText
                placeholderText: root.sheet.keyPlaceholder
                font: PamuliDesign.font(13, Font.Normal)
                Accessible.name: "APIキー"
                Accessible.passwordEdit: true
                // Our own accessible (SecretFieldAccessibility): named, never its text.
                property bool hushwrightSecret: true
                property string hushwrightSecretName: "APIキー"
                onTextEdited: root.sheet.setKey(text)
                // Nothing typed outlives the sheet.
                Component.onDestruction: text = ""
                PamuliFieldFocus {}
            }
        }
        PamuliPlainButton {
            objectName: "cloudKeyHelp"
            ownsDecoration: false
            padding: 0
            Accessible.name: "APIキーを取得する"
            contentItem: Text { text: "APIキーを取得する"; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.accent }
            onClicked: root.sheet.openKeyHelp()
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Text { text: "モデル"; font: PamuliDesign.font(12, Font.Medium); color: PamuliDesign.secondary }
            PamuliTextField {
                objectName: "cloudModelField"
                Layout.fillWidth: true
                placeholderText: root.sheet.modelPlaceholder
                text: root.sheet.modelName
                font: PamuliDesign.font(13, Font.Normal)
                Accessible.name: "モデル"
                onTextEdited: root.sheet.modelName = text
                PamuliFieldFocus {}
            }
        }
        ColumnLayout {
            visible: root.sheet.showsURL
            Layout.fillWidth: true
            spacing: 6
            Text { text: "APIのURL"; font: PamuliDesign.font(12, Font.Medium); color: PamuliDesign.secondary }
            PamuliTextField {
                objectName: "cloudURLField"
                Layout.fillWidth: true
                placeholderText: root.sheet.urlPlaceholder
                text: root.sheet.baseURL
                font: PamuliDesign.font(13, Font.Normal)
                Accessible.name: "APIのURL"
                onTextEdited: root.sheet.baseURL = text
                PamuliFieldFocus {}
            }
            Text {
                Layout.fillWidth: true
                text: PamuliDesign.lines(root.sheet.exampleLine)
                font: PamuliDesign.font(11, Font.Normal)
                color: PamuliDesign.secondary
                wrapMode: Text.Wrap
            }
        }
        Text {
            text: "キーはこのコンピューターのキーリングにだけ保存します。"
            font: PamuliDesign.font(11, Font.Normal)
            color: PamuliDesign.secondary
        }
        Text {
            objectName: "cloudSheetError"
            visible: text.length > 0
            Layout.fillWidth: true
            text: PamuliDesign.lines(root.sheet.error)
            font: PamuliDesign.font(12, Font.Normal)
            color: PamuliDesign.systemRed
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            PamuliButton {
                objectName: "cloudRemoveKey"
                visible: root.sheet.hasStoredKey
                text: "キーを削除"
                onClicked: root.sheet.removeKey()
            }
            Item { Layout.fillWidth: true }
            PamuliButton { objectName: "cloudCancel"; text: "キャンセル"; onClicked: root.cancelled() }
            PamuliButton {
                objectName: "cloudSave"
                text: "保存"
                primary: true
                enabled: root.sheet.saveEnabled
                onClicked: root.sheet.save()
            }
        }
    }
    Keys.onReturnPressed: if (root.sheet.saveEnabled) root.sheet.save()
}
