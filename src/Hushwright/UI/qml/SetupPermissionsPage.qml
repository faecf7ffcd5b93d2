import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// Page 1: one card per access, the current one open with its reason and
// button, a waiting card with its spinner until the access is granted.
ColumnLayout {
    id: page
    required property SetupViewModel setup
    readonly property bool reduced: setup.reduced
    spacing: 16

    SetupHeader {
        step: 1
        title: page.setup.permissionsTitle
        subtitle: "それぞれ一度だけ。準備ができたものから自動で確認して、次へ進めます。"
    }

    RowLayout {
        spacing: 10
        Layout.fillWidth: true
        Rectangle {
            objectName: "permissionProgress"
            Layout.fillWidth: true
            implicitHeight: 6
            radius: 3
            color: PamuliDesign.line
            Accessible.role: Accessible.ProgressBar
            Accessible.name: "許可の進み具合"
            Rectangle {
                height: parent.height
                radius: 3
                color: PamuliDesign.accent
                width: parent.width * page.setup.grantedCount / Math.max(1, page.setup.permissionCount)
                Behavior on width { enabled: !page.reduced; NumberAnimation { duration: PamuliDesign.springDuration(0.35, 0.55); easing: PamuliDesign.springEasing(0.35, 0.55) } }
            }
        }
        Text {
            objectName: "permissionCount"
            text: page.setup.grantedCount + " / " + page.setup.permissionCount
            font: PamuliDesign.font(12, Font.DemiBold)
            color: PamuliDesign.ink
        }
    }

    Repeater {
        model: page.setup.permissions
        delegate: Rectangle {
            id: card
            required property var modelData
            required property int index
            readonly property bool granted: modelData.granted
            readonly property bool current: modelData.current
            readonly property bool waiting: modelData.waiting
            objectName: "permissionCard." + modelData.id
            Layout.fillWidth: true
            implicitHeight: row.implicitHeight + 28
            radius: 12
            color: current ? PamuliDesign.background : PamuliDesign.subtle
            border.width: current ? 1.5 : 1
            border.color: current ? Qt.rgba(PamuliDesign.accent.r, PamuliDesign.accent.g, PamuliDesign.accent.b, 0.6) : PamuliDesign.line
            scale: current && !page.reduced ? 1.0 : 0.985
            opacity: granted || current || waiting ? 1.0 : 0.6
            Behavior on scale { enabled: !page.reduced; NumberAnimation { duration: PamuliDesign.springDuration(0.42, 0.72); easing: PamuliDesign.springEasing(0.42, 0.72) } }
            Behavior on opacity { enabled: !page.reduced; NumberAnimation { duration: PamuliDesign.springDuration(0.35, 0.55); easing: PamuliDesign.springEasing(0.35, 0.55) } }

            RowLayout {
                id: row
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 14 }
                spacing: 14
                Item {
                    Layout.alignment: Qt.AlignTop
                    implicitWidth: 40
                    implicitHeight: 40
                    Rectangle {
                        anchors.fill: parent
                        radius: 20
                        color: card.granted ? PamuliDesign.accent : card.current ? PamuliDesign.soft : PamuliDesign.subtle
                    }
                    Symbol {
                        id: badge
                        anchors.centerIn: parent
                        name: card.granted ? "checkmark" : card.modelData.icon
                        size: card.granted ? 16 : 17
                        tint: card.granted ? PamuliDesign.background : card.current ? PamuliDesign.accent : PamuliDesign.secondary
                        // One bounce when the access arrives.
                        SequentialAnimation on scale {
                            running: card.granted && !page.reduced
                            NumberAnimation { to: 1.25; duration: 120 }
                            NumberAnimation { to: 1; duration: PamuliDesign.springDuration(0.35, 0.55); easing: PamuliDesign.springEasing(0.35, 0.55) }
                        }
                    }
                    Loader {
                        anchors.centerIn: parent
                        width: 40
                        height: 40
                        active: !page.reduced && page.setup.justGranted === card.modelData.id
                        sourceComponent: ConfettiBurst { trigger: page.setup.cheer; spread: 0.9; count: 12 }
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        Text { text: card.modelData.title; font: PamuliDesign.font(15, Font.Medium); color: PamuliDesign.ink }
                        Rectangle {
                            visible: !card.modelData.required
                            implicitWidth: recommend.implicitWidth + 12
                            implicitHeight: recommend.implicitHeight + 4
                            radius: height / 2
                            color: PamuliDesign.soft
                            Text { id: recommend; anchors.centerIn: parent; text: "おすすめ"; font: PamuliDesign.font(10, Font.Medium); color: PamuliDesign.ink }
                        }
                        Text {
                            objectName: "grantedLabel"
                            visible: opacity > 0
                            opacity: card.granted ? 1 : 0
                            Behavior on opacity { enabled: !page.reduced; NumberAnimation { duration: 200 } }
                            text: "許可済み"
                            font: PamuliDesign.font(11, Font.Normal)
                            color: PamuliDesign.accent
                        }
                        Item { Layout.fillWidth: true }
                    }
                    Text {
                        objectName: "permissionWhy"
                        visible: card.modelData.reasonShown
                        Layout.fillWidth: true
                        text: PamuliDesign.lines(card.modelData.why)
                        font: PamuliDesign.font(12, Font.Normal)
                        color: PamuliDesign.secondary
                        wrapMode: Text.Wrap
                    }
                    RowLayout {
                        objectName: "permissionWaiting"
                        visible: card.waiting
                        spacing: 6
                        PamuliSpinner { Layout.preferredWidth: 12; Layout.preferredHeight: 12; running: card.waiting && !page.reduced; visible: card.waiting }
                        Text {
                            Layout.fillWidth: true
                            text: PamuliDesign.lines(card.modelData.waitingText)
                            font: PamuliDesign.font(11, Font.Normal)
                            color: PamuliDesign.secondary
                            wrapMode: Text.Wrap
                        }
                    }
                }
                Item { Layout.minimumWidth: 8; Layout.preferredWidth: 8 }
                PamuliButton {
                    objectName: "permissionButton." + card.modelData.id
                    Layout.alignment: Qt.AlignTop
                    visible: card.modelData.buttonShown
                    text: card.modelData.buttonTitle
                    primary: !card.waiting
                    enabled: !page.setup.diagnostic
                    onClicked: page.setup.pressPermission(card.index)
                }
            }
        }
    }

    RowLayout {
        objectName: "permissionGuidance"
        visible: page.setup.guidanceShown
        Layout.fillWidth: true
        spacing: 6
        Symbol { name: "info.circle"; size: 12; tint: PamuliDesign.secondary; Layout.alignment: Qt.AlignTop; Layout.preferredWidth: 12; Layout.preferredHeight: 12; Layout.topMargin: 2 }
        Text {
            Layout.fillWidth: true
            text: PamuliDesign.lines(page.setup.permissionMessage)
            font: PamuliDesign.font(11, Font.Normal)
            color: PamuliDesign.secondary
            wrapMode: Text.Wrap
        }
    }

    Item { Layout.fillHeight: true }
}
