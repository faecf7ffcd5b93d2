import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// Shown while accessibility or the key listener is missing: turns the
// desktop's accessibility switch on, re-checks the key listener, opens the
// desktop's accessibility panel, and offers the running program to the file
// manager (drag or reveal). It changes nothing but that switch.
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
            Note { text: PamuliDesign.lines("すでにオンにしている場合は、「状態を再確認」で現在の結果を確かめてください。キー監視が動いていれば、録音キーは使えます。") }
            Row {
                spacing: 8
                PamuliButton { objectName: "switchOnAccessibility"; text: "アクセシビリティをオンにする"; enabled: !root.model.reserved; onClicked: root.model.switchOnAccessibility() }
                PamuliButton { objectName: "recheckKeyListener"; text: "キー監視を再確認"; enabled: !root.model.reserved; onClicked: root.model.recheckKeyListener() }
            }
            Note { text: PamuliDesign.lines("アクセシビリティは、ほかのアプリの入力欄を見つけるためのデスクトップのスイッチです。GNOMEでは「設定 → アクセシビリティ」、KDEでは「システム設定 → アクセシビリティ」にもあります。オンにした後、入力欄が見つからないアプリは一度終了して開き直してください。") }
            PamuliButton { objectName: "openAccessibilitySettings"; text: "アクセシビリティの設定を開く"; onClicked: root.model.openAccessibilitySettings() }
            Text {
                objectName: "recoveryError"
                visible: text.length > 0
                Layout.fillWidth: true
                text: PamuliDesign.lines(root.model.settingsError)
                font: PamuliDesign.font(12, Font.Normal)
                color: PamuliDesign.systemRed
                wrapMode: Text.Wrap
            }
            Note { text: PamuliDesign.lines("キー監視にデスクトップの許可はいりません。X11（または XWayland）のセッションで、録音キーの押下と解放だけを見ます。開始できないときは、Hushwrightをそのセッションで開き直してください。") }
            Note { text: PamuliDesign.lines("下の行は、起動中のHushwrightのプログラムです。ファイルマネージャーなど、ファイルを受け取れる場所へドラッグできます。") }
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
                        Text { text: "ファイルマネージャーへ"; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.secondary; Accessible.ignored: true }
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
                        Accessible.name: "現在のHushwrightをファイルマネージャーへドラッグ"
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
            PamuliButton { objectName: "revealApp"; text: "現在のHushwrightをファイルマネージャーで表示"; onClicked: root.model.reveal() }
            Note { text: PamuliDesign.lines("Hushwrightが変えるのは、ボタンを押したときのアクセシビリティのスイッチだけです。ほかの権限や設定は変更しません。") }
        }
    }
}
