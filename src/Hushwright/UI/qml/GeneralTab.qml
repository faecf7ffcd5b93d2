import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// "一般": recording key and method, automatic insertion, fillers, sounds, login, help.
ColumnLayout {
    id: tab
    required property SettingsViewModel page
    readonly property GeneralTabModel general: page.general
    spacing: 20

    SettingsGroup {
        title: "入力"
        SettingsRow {
            title: "録音キー"
            ShortcutRecorderView { recorder: tab.page.recorder }
        }
        PamuliRule { Layout.fillWidth: true; visible: tab.general.onWayland }
        // Wayland: the key tap sees XWayland windows only; a compositor binding brings the key everywhere.
        ColumnLayout {
            objectName: "waylandBindings"
            visible: tab.general.onWayland
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            spacing: 8
            Text {
                Layout.fillWidth: true
                text: "Wayland のキー割り当て"
                font: PamuliDesign.font(14, Font.Normal)
                color: PamuliDesign.ink
            }
            Text {
                Layout.fillWidth: true
                text: PamuliDesign.lines(tab.general.keyRoute + (tab.general.bindingHint.length > 0 ? "\n" + tab.general.bindingHint : ""))
                font: PamuliDesign.font(12, Font.Normal)
                color: PamuliDesign.secondary
                wrapMode: Text.Wrap
            }
            RowLayout {
                visible: tab.general.portalKeyNote.length > 0
                Layout.fillWidth: true
                spacing: 12
                Text {
                    objectName: "portalKeyNote"
                    Layout.fillWidth: true
                    text: PamuliDesign.lines(tab.general.portalKeyNote)
                    font: PamuliDesign.font(12, Font.Normal)
                    color: PamuliDesign.secondary
                    wrapMode: Text.Wrap
                }
                PamuliButton {
                    objectName: "useControlAltSpace"
                    text: "Ctrl + Alt + Space にする"
                    onClicked: tab.general.useControlAltSpace()
                }
            }
            RowLayout {
                visible: tab.general.gnomeShortcutOffered
                Layout.fillWidth: true
                spacing: 12
                Text {
                    Layout.fillWidth: true
                    text: PamuliDesign.lines(tab.general.gnomeShortcutStatus.length > 0 ? tab.general.gnomeShortcutStatus
                          : "GNOME では、録音キーを GNOME のショートカットとして追加できます。押すたびに録音を開始・停止する切り替え式になります（押している間だけの録音はできません）")
                    font: PamuliDesign.font(12, Font.Normal)
                    color: PamuliDesign.secondary
                    wrapMode: Text.Wrap
                }
                PamuliButton {
                    objectName: "addGnomeShortcut"
                    text: "GNOME のショートカットに追加"
                    onClicked: tab.general.addGnomeShortcut()
                }
            }
            Repeater {
                model: tab.general.gnomeShortcutOffered ? [] : tab.general.bindingLines
                delegate: ColumnLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 4
                    Text {
                        Layout.fillWidth: true
                        text: modelData.compositor + "（" + modelData.file + "）"
                        font: PamuliDesign.font(12, Font.DemiBold)
                        color: PamuliDesign.ink
                    }
                    Text {
                        objectName: "bindingNote_" + modelData.compositor
                        visible: modelData.note.length > 0
                        Layout.fillWidth: true
                        text: PamuliDesign.lines(modelData.note)
                        font: PamuliDesign.font(12, Font.Normal)
                        color: PamuliDesign.secondary
                        wrapMode: Text.Wrap
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: lines.implicitHeight + 16
                        radius: 6
                        color: PamuliDesign.subtle
                        TextEdit {
                            id: lines
                            objectName: "bindingLines_" + modelData.compositor
                            anchors.fill: parent
                            anchors.margins: 8
                            text: modelData.text
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.WrapAnywhere
                            font.family: "monospace"
                            font.pixelSize: 12
                            color: PamuliDesign.ink
                        }
                    }
                }
            }
        }
        PamuliRule { Layout.fillWidth: true }
        SettingsRow {
            title: "録音方法"
            PamuliSegmented {
                objectName: "recordingMode"
                width: 244
                label: "録音方法"
                options: ["押している間", "押して切り替え"]
                currentIndex: tab.general.recordingMode
                enabled: !tab.general.busy
                onActivated: (index) => tab.general.recordingMode = index
            }
        }
        PamuliRule { Layout.fillWidth: true }
        SettingsRow {
            title: "自動で入力"
            detail: "認識した文章を入力欄へ"
            PamuliSwitch {
                objectName: "automaticPaste"
                label: "自動で入力"
                on: tab.general.automaticPaste
                enabled: !tab.general.busy
                onFlipped: (value) => tab.general.automaticPaste = value
            }
        }
        PamuliRule { Layout.fillWidth: true }
        SettingsRow {
            title: "言いよどみを取り除く"
            detail: "「えーと」「あのー」などを入力しない"
            PamuliSwitch {
                objectName: "fillerRemoval"
                label: "言いよどみを取り除く"
                on: tab.general.fillerRemoval
                enabled: !tab.general.busy
                onFlipped: (value) => tab.general.fillerRemoval = value
            }
        }
        PamuliRule { Layout.fillWidth: true }
        SettingsRow {
            title: "効果音"
            detail: "録音の開始・入力・失敗を小さな音で知らせる"
            PamuliSwitch {
                objectName: "soundFeedback"
                label: "効果音"
                on: tab.general.soundFeedback
                onFlipped: (value) => tab.general.soundFeedback = value
            }
        }
    }

    SettingsGroup {
        title: "起動"
        SettingsRow {
            title: "ログイン時に起動"
            PamuliSwitch {
                objectName: "loginEnabled"
                label: "ログイン時に起動"
                on: tab.general.loginEnabled
                onFlipped: (value) => tab.general.loginEnabled = value
            }
        }
    }

    SettingsDetails {
        objectName: "generalDetails"
        title: "うまく動かないとき"
        expanded: tab.page.generalDetails
        onExpandedChanged: tab.page.generalDetails = expanded
        content: Component {
            ColumnLayout {
                spacing: 12
                SettingsRow {
                    title: "録音キーでほかの機能が開く"
                    detail: tab.general.keyboardHint
                    PamuliButton { text: "キーボード設定"; onClicked: tab.general.openKeyboardSettings() }
                }
                SettingsRow {
                    title: "はじめの設定をやり直す"
                    PamuliButton { text: "開く"; onClicked: tab.general.showSetup() }
                }
            }
        }
    }
}
