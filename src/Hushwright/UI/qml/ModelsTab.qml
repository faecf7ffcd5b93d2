import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as C
import Hushwright.UI

// "モデル": the speech-model section, the cloud block and the memory group.
ColumnLayout {
    id: tab
    required property SettingsViewModel page
    readonly property ModelSettingsModel models: page.models
    spacing: 20

    ModelSettings { page: tab.page }

    SettingsGroup {
        title: "メモリ"
        SettingsRow {
            title: "モデルの保持"
            detail: "常に保持すると、話し始めが速くなります"
            PamuliPicker {
                objectName: "memoryPolicy"
                label: "モデルの保持"
                implicitWidth: 200
                model: tab.models.memoryOptions
                selectedIndex: tab.models.memoryPolicy
                enabled: !tab.models.busy
                onChosen: (index) => tab.models.memoryPolicy = index
            }
        }
        PamuliRule { Layout.fillWidth: true }
        SettingsRow {
            title: "今すぐ解放"
            detail: "読み込み済みのモデルをメモリから外します"
            PamuliButton {
                objectName: "unloadNow"
                text: "解放"
                enabled: !tab.models.busy
                onClicked: tab.models.unloadNow()
            }
        }
    }
}
