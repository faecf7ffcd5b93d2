import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// Page 4: the closing celebration, with the key cap showing how the
// recording key works.
ColumnLayout {
    id: celebration
    required property SetupViewModel setup
    readonly property bool reduced: setup.reduced
    spacing: 18

    Item { Layout.fillHeight: true }

    Item {
        objectName: "celebrationHero"
        Layout.fillWidth: true
        implicitHeight: 140
        // The spray stays in the hero's band: it never flies over the headline below.
        Item {
            anchors.fill: parent
            clip: true
            Loader {
                anchors.fill: parent
                active: !celebration.reduced
                sourceComponent: ConfettiBurst { trigger: celebration.setup.cheer; spread: 2.6; count: 30 }
            }
        }
        SetupAppIcon {
            id: icon
            anchors.centerIn: parent
            side: 88
            cornerRadius: 20
            scale: celebration.setup.appeared ? 1 : 0.5
            Behavior on scale { enabled: !celebration.reduced; NumberAnimation { duration: PamuliDesign.springDuration(0.35, 0.55); easing: PamuliDesign.springEasing(0.35, 0.55) } }
            transform: Translate { id: lift }
            SequentialAnimation {
                id: bounce
                NumberAnimation { target: lift; property: "y"; to: -14; duration: 160; easing.type: Easing.OutQuad }
                NumberAnimation { target: lift; property: "y"; to: 0; duration: PamuliDesign.springDuration(0.35, 0.55); easing: PamuliDesign.springEasing(0.35, 0.55) }
            }
            Connections { target: celebration.setup; function onCheerChanged() { if (!celebration.reduced) bounce.restart() } }
        }
    }

    Text {
        Layout.alignment: Qt.AlignHCenter
        text: "準備完了！"
        font: PamuliDesign.font(30, Font.Medium)
        color: PamuliDesign.ink
    }

    Row {
        Layout.alignment: Qt.AlignHCenter
        spacing: 10
        KeyCap {
            anchors.verticalCenter: parent.verticalCenter
            objectName: "celebrationKeyCap"
            small: true
            maximumWidth: Math.max(34, celebration.width - 320)
            label: celebration.setup.shortcutLabel
            pressed: celebration.setup.demo % 2 === 1
            reduced: celebration.reduced
        }
        Text { text: "を押しながら話す"; font: PamuliDesign.font(15, Font.Normal); color: PamuliDesign.ink; anchors.verticalCenter: parent.verticalCenter }
        Symbol { name: "arrow.right"; size: 14; tint: PamuliDesign.secondary; anchors.verticalCenter: parent.verticalCenter }
        Text { text: "離すと入力"; font: PamuliDesign.font(15, Font.Normal); color: PamuliDesign.ink; anchors.verticalCenter: parent.verticalCenter }
    }

    Text {
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: celebration.width
        text: PamuliDesign.lines("パネルの Hushwright のアイコンから、履歴・辞書・設定にいつでも戻れます。")
        font: PamuliDesign.font(13, Font.Normal)
        color: PamuliDesign.secondary
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }

    Row {
        Layout.alignment: Qt.AlignHCenter
        spacing: 10
        Perk { icon: "clock"; text: "履歴は自動で保存" }
        Perk { icon: "book"; text: "辞書で言葉を補正" }
        Perk { icon: "lock.shield.fill"; text: "標準はこのコンピューターの中だけ" }
    }

    Item { Layout.fillHeight: true }
}
