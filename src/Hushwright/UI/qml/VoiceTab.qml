import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// "音声と言語": microphone, languages, live preview, writing styles.
ColumnLayout {
    id: tab
    required property SettingsViewModel page
    readonly property VoiceTabModel voice: page.voice
    spacing: 20

    MicrophoneStatusView { Layout.fillWidth: true; model: tab.page.microphone; compact: true }

    SettingsGroup {
        title: "言語"
        SettingsRow {
            title: "主な言語"
            PamuliPicker {
                objectName: "primaryLanguage"
                width: 220
                label: "主な言語"
                model: tab.voice.primaryOptions
                selectedIndex: tab.voice.primaryIndex
                enabled: !tab.voice.busy
                onChosen: (index) => tab.voice.primaryIndex = index
            }
        }
        PamuliRule { Layout.fillWidth: true }
        SettingsRow {
            title: "追加の言語"
            PamuliPicker {
                objectName: "secondaryLanguage"
                width: 220
                label: "追加の言語"
                model: tab.voice.secondaryOptions
                selectedIndex: tab.voice.secondaryIndex
                enabled: !tab.voice.busy
                onChosen: (index) => tab.voice.secondaryIndex = index
            }
        }
    }

    Text {
        Layout.fillWidth: true
        Layout.topMargin: -12
        text: PamuliDesign.lines("話した言語のまま文字にします。Qwenを使うときは、追加の言語を「なし」にしてください。")
        font: PamuliDesign.font(12, Font.Normal)
        color: PamuliDesign.secondary
        wrapMode: Text.Wrap
    }

    SettingsGroup {
        title: "録音中"
        SettingsRow {
            title: "文字のプレビュー"
            detail: "話している途中の結果を表示（Qwen 0.6Bを使用）"
            PamuliSwitch {
                objectName: "recordingPreview"
                label: "文字のプレビュー"
                on: tab.voice.recordingPreview
                enabled: !tab.voice.busy
                onFlipped: (value) => tab.voice.recordingPreview = value
            }
        }
    }

    StyleSettingsView { Layout.fillWidth: true; model: tab.page.style }
}
