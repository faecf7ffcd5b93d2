import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as C
import Hushwright.UI

// One model download: the phase with its symbol and, while bytes arrive, a bar
// (indeterminate without a known total) with the byte counts. `status` is the
// map ModelSettingsModel.transfer gives.
ColumnLayout {
    id: root
    property var status: ({})
    readonly property bool known: (status.fraction ?? -1) >= 0
    spacing: 6
    Layout.fillWidth: true

    Row {
        spacing: 4
        Symbol { name: root.status.symbol ?? ""; size: 12; tint: PamuliDesign.secondary; anchors.verticalCenter: parent.verticalCenter }
        Text {
            objectName: "transferLabel"
            text: root.status.label ?? ""
            font: PamuliDesign.font(12, Font.Normal)
            color: PamuliDesign.secondary
        }
    }
    PamuliProgressBar {
        objectName: "transferBar"
        visible: root.status.downloading === true && (root.known || !PamuliDesign.reduceMotion)
        Layout.fillWidth: true
        indeterminate: !root.known
        from: 0
        to: 1
        value: root.known ? root.status.fraction : 0
        Accessible.name: root.known ? "モデル取得の進捗" : "総量未確認のモデル取得"
        Behavior on value { enabled: !PamuliDesign.reduceMotion; NumberAnimation { duration: 100; easing.type: Easing.Linear } }
    }
    Text {
        objectName: "transferBytes"
        visible: root.status.downloading === true
        text: root.status.bytes ?? ""
        font: PamuliDesign.font(11, Font.Normal)
        color: PamuliDesign.secondary
    }
}
