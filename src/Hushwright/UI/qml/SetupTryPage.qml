import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// Page 3: a first real dictation. The key stage follows the controller's
// state (held key, level halo, working ring); the recognised text is typed
// out in the bubble.
ColumnLayout {
    id: tryPage
    required property SetupViewModel setup
    readonly property bool reduced: setup.reduced
    readonly property bool heardSome: setup.heard.length > 0
    spacing: 16

    SetupHeader {
        step: 3
        title: tryPage.heardSome ? "できました！" : "話してみましょう"
        subtitle: tryPage.heardSome ? "これで準備はおしまいです。" : "「今日はいい天気ですね」と言ってみてください。"
    }

    RowLayout {
        objectName: "tryStage"
        Layout.fillWidth: true
        spacing: 28
        Item {
            implicitWidth: 170
            implicitHeight: 170
            Layout.alignment: Qt.AlignVCenter
            Rectangle {
                objectName: "levelHalo"
                anchors.centerIn: parent
                width: 150
                height: 150
                radius: 75
                color: Qt.rgba(PamuliDesign.accent.r, PamuliDesign.accent.g, PamuliDesign.accent.b, 0.1)
                scale: tryPage.setup.recording && !tryPage.reduced ? 1 + Math.min(4 * tryPage.setup.level, 0.35) : 1
                Behavior on scale { enabled: !tryPage.reduced; NumberAnimation { duration: 120; easing: PamuliDesign.easeOutEasing } }
            }
            Canvas {
                id: workingRing
                objectName: "workingRing"
                anchors.centerIn: parent
                width: 128
                height: 128
                opacity: tryPage.setup.processing ? 1 : 0
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    ctx.lineWidth = 3
                    ctx.lineCap = "round"
                    ctx.setLineDash([6, 10])
                    ctx.strokeStyle = Qt.rgba(PamuliDesign.accent.r, PamuliDesign.accent.g, PamuliDesign.accent.b, 0.8)
                    ctx.beginPath()
                    ctx.arc(64, 64, 62, 0, 2 * Math.PI)
                    ctx.stroke()
                }
                RotationAnimator on rotation {
                    running: tryPage.setup.processing && !tryPage.reduced
                    from: 0
                    to: 360
                    duration: 2000
                    loops: Animation.Infinite
                }
                onOpacityChanged: if (opacity === 0) rotation = 0
            }
            KeyCap {
                objectName: "tryKeyCap"
                anchors.centerIn: parent
                maximumWidth: 166
                label: tryPage.setup.shortcutLabel
                pressed: tryPage.setup.recording
                reduced: tryPage.reduced
            }
            Loader {
                anchors.fill: parent
                active: !tryPage.reduced
                sourceComponent: ConfettiBurst { trigger: tryPage.setup.cheer; spread: 2.0; count: 22 }
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 10
            Text {
                objectName: "tryStatus"
                Layout.fillWidth: true
                text: PamuliDesign.lines(tryPage.setup.tryStatus)
                font: PamuliDesign.font(14, Font.Medium)
                color: PamuliDesign.ink
                wrapMode: Text.Wrap
            }
            Text {
                id: live
                objectName: "liveLine"
                visible: tryPage.setup.recording && tryPage.setup.liveText.length > 0
                Layout.fillWidth: true
                text: PamuliDesign.elideHead(tryPage.setup.liveText, font, width, 2)
                font: PamuliDesign.font(13, Font.Normal)
                color: PamuliDesign.secondary
                wrapMode: Text.Wrap
                maximumLineCount: 2
            }
            Rectangle {
                objectName: "resultBubble"
                visible: tryPage.heardSome
                Layout.fillWidth: true
                implicitHeight: bubbleText.implicitHeight + 28
                radius: 12
                color: PamuliDesign.soft
                // Enters with a fade and a scale from 0.9 anchored at its top-leading corner.
                transformOrigin: Item.TopLeft
                opacity: tryPage.heardSome ? 1 : 0
                scale: tryPage.heardSome || tryPage.reduced ? 1 : 0.9
                Behavior on opacity { enabled: !tryPage.reduced; NumberAnimation { duration: 200 } }
                Behavior on scale { enabled: !tryPage.reduced; NumberAnimation { duration: PamuliDesign.springDuration(0.35, 0.55); easing: PamuliDesign.springEasing(0.35, 0.55) } }
                Text {
                    id: bubbleText
                    objectName: "typedText"
                    anchors { left: parent.left; right: parent.right; top: parent.top; margins: 14 }
                    text: tryPage.setup.typedText
                    textFormat: Text.PlainText
                    font: PamuliDesign.font(18, Font.Normal)
                    color: PamuliDesign.ink
                    wrapMode: Text.Wrap
                }
            }
            Text {
                objectName: "tryFailure"
                visible: text.length > 0
                Layout.fillWidth: true
                text: PamuliDesign.lines(tryPage.setup.failureText)
                font: PamuliDesign.font(12, Font.Normal)
                color: PamuliDesign.systemRed
                wrapMode: Text.Wrap
            }
        }
    }

    Text {
        objectName: "tryKeyNote"
        // While the key is right Alt, the default on a PC keyboard: why it is not Fn.
        visible: tryPage.setup.shortcutLabel === "右 Alt"
        Layout.fillWidth: true
        text: PamuliDesign.lines("録音キーは右 Alt です。多くのPCキーボードは Fn キーを送らないため、はじめは右 Alt にしています。ほかのキーは設定の「録音キー」で選べます。")
        font: PamuliDesign.font(12, Font.Normal)
        color: PamuliDesign.secondary
        wrapMode: Text.Wrap
    }
    Text {
        Layout.fillWidth: true
        text: PamuliDesign.lines("このあと、メモやSlackなど別のアプリの入力欄で同じように話すと、そこへ直接入力されます。")
        font: PamuliDesign.font(12, Font.Normal)
        color: PamuliDesign.secondary
        wrapMode: Text.Wrap
    }

    Item { Layout.fillHeight: true; Layout.minimumHeight: 0 }
}
