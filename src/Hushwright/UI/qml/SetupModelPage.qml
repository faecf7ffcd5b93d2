import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// Page 2: the ready card while the chosen recogniser works, otherwise the
// recommended Whisper download with its ring; the full chooser folded below.
ColumnLayout {
    id: modelPage
    required property SetupViewModel setup
    readonly property bool reduced: setup.reduced
    readonly property var card: setup.modelCard
    spacing: 16

    SetupHeader {
        step: 2
        title: "声を文字にするモデル"
        subtitle: "最初の一度だけダウンロードします。あとはこのコンピューターの中だけで動きます。"
    }

    Rectangle {
        objectName: "readyCard"
        visible: modelPage.card.ready
        Layout.fillWidth: true
        implicitHeight: readyRow.implicitHeight + 36
        radius: 14
        color: PamuliDesign.soft
        RowLayout {
            id: readyRow
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 18 }
            spacing: 14
            Item {
                implicitWidth: 44
                implicitHeight: 44
                Rectangle { anchors.fill: parent; radius: 22; color: PamuliDesign.accent }
                Symbol {
                    anchors.centerIn: parent
                    name: "checkmark"
                    size: 18
                    tint: PamuliDesign.background
                    SequentialAnimation on scale {
                        id: bounce
                        running: false
                        NumberAnimation { to: 1.3; duration: 120 }
                        NumberAnimation { to: 1; duration: PamuliDesign.springDuration(0.35, 0.55); easing: PamuliDesign.springEasing(0.35, 0.55) }
                    }
                    Connections { target: modelPage.setup; function onCheerChanged() { if (!modelPage.reduced) bounce.restart() } }
                }
                Loader {
                    anchors.fill: parent
                    active: !modelPage.reduced && modelPage.card.ready
                    sourceComponent: ConfettiBurst { trigger: modelPage.setup.cheer; spread: 1.2; count: 16 }
                }
            }
            ColumnLayout {
                spacing: 3
                Text { text: "準備できています"; font: PamuliDesign.font(16, Font.Medium); color: PamuliDesign.ink }
                Text { objectName: "readyEngine"; text: modelPage.setup.readyEngine; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.secondary }
            }
            Item { Layout.fillWidth: true }
        }
    }

    Rectangle {
        objectName: "recommendationCard"
        visible: !modelPage.card.ready
        Layout.fillWidth: true
        implicitHeight: recommendRow.implicitHeight + 36
        radius: 14
        color: PamuliDesign.background
        border.width: 1.5
        border.color: Qt.rgba(PamuliDesign.accent.r, PamuliDesign.accent.g, PamuliDesign.accent.b, 0.5)
        RowLayout {
            id: recommendRow
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 18 }
            spacing: 18
            Item {
                objectName: "progressRing"
                implicitWidth: 64
                implicitHeight: 64
                property real shown: modelPage.card.ringFraction
                Behavior on shown { enabled: !modelPage.reduced; NumberAnimation { duration: 300; easing: PamuliDesign.easeOutEasing } }
                onShownChanged: arc.requestPaint()
                Canvas {
                    id: arc
                    anchors.fill: parent
                    onPaint: {
                        const ctx = getContext("2d")
                        ctx.reset()
                        ctx.lineWidth = 5
                        ctx.strokeStyle = PamuliDesign.line
                        ctx.lineCap = "butt"
                        ctx.beginPath()
                        ctx.arc(32, 32, 29.5, 0, 2 * Math.PI)
                        ctx.stroke()
                        const f = parent.shown
                        if (f > 0) {
                            ctx.strokeStyle = PamuliDesign.accent
                            ctx.lineCap = "round"
                            ctx.beginPath()
                            ctx.arc(32, 32, 29.5, -Math.PI / 2, -Math.PI / 2 + 2 * Math.PI * f)
                            ctx.stroke()
                        }
                    }
                }
                Text {
                    objectName: "ringCentre"
                    anchors.centerIn: parent
                    visible: modelPage.card.ringCentre.length > 0
                    text: modelPage.card.ringCentre
                    font: PamuliDesign.font(13, Font.DemiBold)
                    color: PamuliDesign.ink
                }
                Symbol {
                    anchors.centerIn: parent
                    visible: modelPage.card.ringCentre.length === 0
                    name: "waveform"
                    size: 20
                    tint: PamuliDesign.accent
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 5
                RowLayout {
                    spacing: 6
                    Text { text: "Whisper large-v3-turbo"; font: PamuliDesign.font(16, Font.Medium); color: PamuliDesign.ink }
                    Rectangle {
                        implicitWidth: badgeText.implicitWidth + 14
                        implicitHeight: badgeText.implicitHeight + 4
                        radius: height / 2
                        color: PamuliDesign.accent
                        Text { id: badgeText; anchors.centerIn: parent; text: "おすすめ"; font: PamuliDesign.font(10, Font.Medium); color: PamuliDesign.background }
                    }
                }
                Text {
                    objectName: "modelStatusLine"
                    Layout.fillWidth: true
                    text: PamuliDesign.lines(modelPage.card.statusLine)
                    font: PamuliDesign.font(12, Font.Normal)
                    color: modelPage.card.statusRed ? PamuliDesign.systemRed : PamuliDesign.secondary
                    wrapMode: Text.Wrap
                }
            }
            Item { Layout.minimumWidth: 8; Layout.preferredWidth: 8 }
            PamuliButton {
                objectName: "modelButton"
                text: modelPage.card.buttonTitle
                primary: modelPage.card.buttonPrimary
                enabled: modelPage.card.buttonEnabled
                onClicked: modelPage.setup.pressModelButton()
            }
        }
    }

    PamuliDisclosure {
        objectName: "otherModels"
        title: "ほかのモデル・外部APIを使う"
        bound: true
        expanded: modelPage.setup.showOtherModels
        onExpandedChanged: modelPage.setup.showOtherModels = expanded
        font: PamuliDesign.font(12, Font.Normal)
        textColor: PamuliDesign.secondary
        content: Component {
            PamuliScrollView {
                objectName: "otherModelsScroll"
                width: parent ? parent.width : 0
                height: 220
                initialBottom: modelPage.setup.diagnosticBottom
                Item { width: 1; height: 10 }
                ModelSettings { width: parent.width; page: modelPage.setup.chooser }
            }
        }
    }

    Item { Layout.fillHeight: true; Layout.minimumHeight: 0 }
}
