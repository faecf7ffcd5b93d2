import QtQuick
import Hushwright.UI

// The recording key's row control: the key's name; a press opens the registration sheet.
PamuliShortcutButton {
    id: root
    required property ShortcutRecorderModel recorder
    objectName: "recordingKeyButton"
    text: recorder.label
    enabled: recorder.rowEnabled
    Accessible.name: "録音キーを変更"
    contentItem: Row {
        spacing: 8
        Text {
            width: root.width - 20 - 8 - 14
            text: root.recorder.label
            font: root.font
            color: PamuliDesign.ink
            elide: Text.ElideMiddle
            anchors.verticalCenter: parent.verticalCenter
        }
        Symbol { name: "keyboard"; size: 14; tint: PamuliDesign.secondary; anchors.verticalCenter: parent.verticalCenter }
    }
    onClicked: recorder.open()

    ShortcutRegistrationSheet { recorder: root.recorder; hostWindow: root.Window.window }
}
