import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Templates as T
import QtQuick.Layouts
import Hushwright.UI

// The modal sheet in which a new recording key is registered by pressing it.
SheetPopup {
    id: sheet
    required property ShortcutRecorderModel recorder
    // The window whose key events the sheet reads while open.
    property var hostWindow: null
    objectName: "registrationSheet"
    // Keys are the recorder's: Escape closes through it, never by the popup itself.
    closePolicy: C.Popup.NoAutoClose
    shown: recorder.presenting
    width: 520 + 56
    padding: 28
    onOpened: recorder.attachWindow(hostWindow)
    onDismissed: recorder.dismiss()
    background: Rectangle { radius: 12; color: PamuliDesign.background; border.width: 1; border.color: PamuliDesign.line }

    contentItem: ColumnLayout {
        spacing: 18
        Text { text: "録音キーを登録"; font: PamuliDesign.font(20, Font.Bold); color: PamuliDesign.ink }
        Text {
            Layout.fillWidth: true
            text: PamuliDesign.lines("右 Alt、Fn（キーボードが送る場合）、または Ctrl + Alt + 文字・数字・Space（Shift併用可）に対応しています。")
            font: PamuliDesign.font(13, Font.Normal)
            color: PamuliDesign.ink
            wrapMode: Text.Wrap
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.minimumHeight: 60
            radius: 10
            color: PamuliDesign.rail
            Text {
                objectName: "candidate"
                anchors.centerIn: parent
                text: sheet.recorder.candidate
                font.family: "monospace"
                font.pixelSize: 20
                color: PamuliDesign.ink
            }
        }
        Row {
            spacing: 6
            Accessible.role: Accessible.StaticText
            Accessible.name: sheet.recorder.message
            Symbol {
                name: sheet.recorder.ready ? "checkmark.circle" : "keyboard"
                tint: sheet.recorder.ready ? PamuliDesign.accent : PamuliDesign.ink
                size: 16
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "registrationMessage"
                width: 520 - 22
                text: PamuliDesign.lines(sheet.recorder.message)
                font: PamuliDesign.font(13, Font.Normal)
                color: sheet.recorder.ready ? PamuliDesign.accent : PamuliDesign.ink
                wrapMode: Text.Wrap
                Behavior on color { enabled: !PamuliDesign.reduceMotion; ColorAnimation { duration: 120; easing: PamuliDesign.easeOutEasing } }
            }
        }
        Text {
            Layout.fillWidth: true
            text: PamuliDesign.lines(sheet.recorder.note)
            font: PamuliDesign.font(11, Font.Normal)
            color: PamuliDesign.secondary
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "saveFailure"
            visible: sheet.recorder.saveFailed
            text: "保存できませんでした。もう一度お試しください。"
            font: PamuliDesign.font(13, Font.Normal)
            color: PamuliDesign.systemRed
        }
        RowLayout {
            Layout.fillWidth: true
            PamuliButton { objectName: "recordingKeyRestart"; text: "もう一度入力"; onClicked: sheet.recorder.restart() }
            // Back to the key a fresh installation records with: right Alt, which PC keyboards send.
            // Always enabled: disabled while a key is held, it left the focus chain
            // during the very Tab that moves to it (the recorder ignores it then).
            PamuliButton {
                objectName: "recordingKeyDefault"
                text: "右 Altに戻す"
                onClicked: sheet.recorder.selectDefaultKey()
            }
            Item { Layout.fillWidth: true }
            PamuliButton { objectName: "cancelButton"; text: "キャンセル"; onClicked: sheet.recorder.dismiss() }
            PamuliButton { objectName: "saveButton"; text: "保存"; primary: true; enabled: sheet.recorder.ready; onClicked: sheet.recorder.save() }
        }
    }

    // Once the candidate is ready, Return saves and Escape cancels (the recorder passes them on).
    Shortcut { sequences: ["Return", "Enter"]; enabled: sheet.visible && sheet.recorder.ready; onActivated: sheet.recorder.save() }
    Shortcut { sequence: "Escape"; enabled: sheet.visible && sheet.recorder.ready; onActivated: sheet.recorder.dismiss() }
}
