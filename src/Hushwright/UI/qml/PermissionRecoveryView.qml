import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// Shown while accessibility or the key listener is missing: opens the
// desktop's panels, offers the running program as a drag source and reveals
// it in the file manager. It never changes a permission itself.
PamuliDisclosure {
    id: root
    required property PermissionRecoveryModel model
    visible: model.shown
    title: "必要な場合だけ権限設定を確認"
    bound: true
    expanded: model.expanded
    onExpandedChanged: model.expanded = expanded
    font: PamuliDesign.font(13, Font.Normal)
    textColor: PamuliDesign.secondary
    Layout.topMargin: 18
    Layout.bottomMargin: 18

    component Note: Text {
        Layout.fillWidth: true
        font: PamuliDesign.font(12, Font.Normal)
        color: PamuliDesign.secondary
        wrapMode: Text.Wrap
    }
    content: Component {
        ColumnLayout {
            spacing: 12
            Item { Layout.preferredHeight: 0 }
            Note { text: "OS側ですでにオンにしている場合は、再登録せず「状態を再確認」で現在の結果を確認してください。入力監視の事前判定がfalseでも、キー監視が動作していれば未許可とは扱いません。" }
            Row {
                spacing: 8
                PamuliButton { objectName: "openAccessibility"; text: "アクセシビリティを開く"; onClicked: root.model.openSettings("Privacy_Accessibility") }
                PamuliButton { objectName: "openInputMonitoring"; text: "入力監視を開く"; onClicked: root.model.openSettings("Privacy_ListenEvent") }
            }
            Note { text: "下の行をデスクトップの設定のアプリ一覧へドラッグします。渡す対象は現在起動中のこのアプリです。追加後のスイッチはご自身でオンにしてください。" }
            Rectangle {
                objectName: "dragRow"
                Layout.fillWidth: true
                implicitHeight: dragLine.implicitHeight + 24
                radius: 8
                color: PamuliDesign.soft
                RowLayout {
                    id: dragLine
                    anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 12 }
                    spacing: 12
                    Accessible.ignored: true
                    Image {
                        source: PamuliDesign.hasImage("app-icon") ? "image://pamuli/app-icon" : ""
                        Layout.preferredWidth: 40
                        Layout.preferredHeight: 40
                        sourceSize: Qt.size(80, 80)
                        fillMode: Image.PreserveAspectFit
                        Accessible.ignored: true
                    }
                    ColumnLayout {
                        spacing: 4
                        Text { text: "現在のアプリをドラッグ"; font: PamuliDesign.font(13, Font.Medium); color: PamuliDesign.ink; Accessible.ignored: true }
                        Text { text: "デスクトップの設定のアプリ一覧へ"; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.secondary; Accessible.ignored: true }
                    }
                    Item { Layout.fillWidth: true }
                    Symbol { name: "arrow.up.forward"; size: 14; tint: PamuliDesign.secondary }
                }
                Loader {
                    anchors.fill: parent
                    active: root.model.dragAvailable
                    sourceComponent: AppDragSource {
                        objectName: "appDragSource"
                        appURL: root.model.appURL
                        Accessible.role: Accessible.Button
                        Accessible.name: "現在のtallimorをデスクトップの設定へドラッグ"
                        Accessible.description: "ドラッグで現在のアプリを渡します。キーボードまたはスクリーンリーダーで実行するとファイルマネージャーで表示します。"
                        Accessible.onPressAction: root.model.reveal()
                        onRevealRequested: root.model.reveal()
                    }
                }
            }
            TextEdit {
                objectName: "appPath"
                Layout.fillWidth: true
                text: root.model.appPath
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                font: PamuliDesign.font(12, Font.Normal)
                color: PamuliDesign.secondary
            }
            PamuliButton { objectName: "revealApp"; text: "現在のtallimorをファイルマネージャーで表示"; onClicked: root.model.reveal() }
            Note { text: "ドラッグはアプリの場所を渡す操作で、権限の付与を保証するものではありません。ドロップできない場合はファイルマネージャーで表示し、デスクトップの設定の追加（＋）から同じ場所のアプリを選んでください。デスクトップに再起動を求められた場合はtallimorを終了して開き直してください。" }
            Text {
                objectName: "recoveryError"
                visible: text.length > 0
                Layout.fillWidth: true
                text: root.model.settingsError
                font: PamuliDesign.font(12, Font.Normal)
                color: PamuliDesign.systemRed
                wrapMode: Text.Wrap
            }
            Note { text: "ローカル署名の更新では再許可が必要になる場合があります。アプリから権限を変更・リセットすることはありません。" }
        }
    }
}
