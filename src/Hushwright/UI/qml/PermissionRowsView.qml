import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// The three accesses with the summary above them and the outcome of the last
// check asked for by hand below; every button is a controller action.
ColumnLayout {
    id: root
    required property PermissionRowsModel model
    spacing: 20

    Rectangle {
        objectName: "permissionSummary"
        Layout.fillWidth: true
        implicitHeight: summary.implicitHeight + 28
        radius: 8
        color: root.model.missing > 0 ? PamuliDesign.color(0xFFF4DD, 0x3C3020) : PamuliDesign.soft
        RowLayout {
            id: summary
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 14 }
            spacing: 10
            Symbol { name: root.model.summarySymbol; size: 16; tint: PamuliDesign.ink }
            Text {
                objectName: "permissionSummaryText"
                Layout.fillWidth: true
                text: PamuliDesign.lines(root.model.summaryText)
                font: PamuliDesign.font(13, Font.Medium)
                color: PamuliDesign.ink
                wrapMode: Text.Wrap
            }
            PamuliPlainButton {
                objectName: "permissionRecheck"
                ownsDecoration: false
                padding: 4
                enabled: !root.model.reserved
                Accessible.name: "状態を再確認"
                contentItem: Text { text: "状態を再確認"; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.accent; opacity: parent.enabled ? 1 : 0.42 }
                onClicked: root.model.recheck()
            }
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 8
        Text { text: "必要なアクセス"; font: PamuliDesign.font(13, Font.Medium); color: PamuliDesign.secondary; Accessible.role: Accessible.Heading }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: list.implicitHeight
            radius: 9
            color: "transparent"
            border.width: 1
            border.color: PamuliDesign.line
            clip: true
            ColumnLayout {
                id: list
                anchors { left: parent.left; right: parent.right }
                spacing: 0
                Repeater {
                    model: root.model.rows
                    delegate: ColumnLayout {
                        id: entry
                        required property var modelData
                        required property int index
                        Layout.fillWidth: true
                        spacing: 0
                        PamuliRule { Layout.fillWidth: true; visible: entry.index > 0 }
                        Item {
                            objectName: "permissionRow." + entry.index
                            Layout.fillWidth: true
                            implicitHeight: Math.max(64, line.implicitHeight + 32)
                            RowLayout {
                                id: line
                                anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 16 }
                                spacing: 16
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 3
                                    // A filling child lets the column take the row's free width.
                                    Text { Layout.fillWidth: true; text: entry.modelData.title; font: PamuliDesign.font(14, Font.Normal); color: PamuliDesign.ink }
                                    Text { text: entry.modelData.subtitle; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.secondary }
                                }
                                Row {
                                    visible: entry.modelData.allowed
                                    spacing: 4
                                    Symbol { name: "checkmark"; size: 12; tint: PamuliDesign.accent; anchors.verticalCenter: parent.verticalCenter }
                                    Text { objectName: "permissionStatus"; text: entry.modelData.status; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.accent }
                                }
                                PamuliButton {
                                    objectName: "permissionAction." + entry.index
                                    visible: !entry.modelData.allowed
                                    text: entry.modelData.action
                                    primary: true
                                    enabled: !root.model.reserved
                                    Accessible.name: entry.modelData.title + " " + entry.modelData.action
                                    onClicked: root.model.pressRow(entry.index)
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "permissionOutcome"
        visible: root.model.panelShown
        Layout.fillWidth: true
        implicitHeight: Math.max(76, outcome.implicitHeight + 24)
        radius: 8
        color: PamuliDesign.subtle
        RowLayout {
            id: outcome
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 12 }
            spacing: 12
            Item {
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                Symbol {
                    id: outcomeSymbol
                    anchors.centerIn: parent
                    name: root.model.panelSymbol
                    size: 20
                    tint: PamuliDesign.ink
                }
            }
            ColumnLayout {
                id: texts
                Layout.fillWidth: true
                spacing: 4
                Text {
                    objectName: "permissionOutcomeMessage"
                    Layout.fillWidth: true
                    text: PamuliDesign.lines(root.model.panelMessage)
                    font: PamuliDesign.font(13, Font.Normal)
                    color: PamuliDesign.ink
                    wrapMode: Text.Wrap
                }
                Text {
                    Layout.fillWidth: true
                    text: PamuliDesign.lines(root.model.panelCaption)
                    font: PamuliDesign.font(10, Font.Normal)
                    color: PamuliDesign.secondary
                    wrapMode: Text.Wrap
                }
            }
            PamuliPlainButton {
                objectName: "permissionCancel"
                visible: root.model.panelButton === "cancel"
                ownsDecoration: false
                padding: 4
                Accessible.name: "キャンセル"
                contentItem: Text { text: "キャンセル"; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.accent }
                onClicked: root.model.cancelCheck()
            }
            PamuliButton {
                objectName: "permissionOpenSettings"
                visible: root.model.panelButton === "settings"
                text: "設定を開く"
                onClicked: root.model.openCheckSettings()
            }
        }
        // A new outcome fades in (ease-out, 0.12 s), at once with reduced motion.
        Connections {
            target: root.model
            function onChanged() {
                if (root.lastOutcome !== root.model.outcome) {
                    root.lastOutcome = root.model.outcome
                    if (!PamuliDesign.reduceMotion) outcomeFade.restart()
                }
            }
        }
        NumberAnimation { id: outcomeFade; targets: [outcomeSymbol, texts]; property: "opacity"; from: 0.3; to: 1; duration: 120; easing.type: Easing.OutQuad }
    }
    property string lastOutcome: model.outcome
}
