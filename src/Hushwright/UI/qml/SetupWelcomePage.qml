import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// Page 0: the icon floating over widening rings, the headline, how the
// recording key works, and three selling points.
ColumnLayout {
    id: page
    required property SetupViewModel setup
    readonly property bool reduced: setup.reduced
    readonly property bool appeared: setup.appeared
    readonly property bool bob: setup.bob && !reduced
    spacing: 20

    component Rise: Text {
        id: rise
        property real delay: 0
        textFormat: Text.PlainText
        opacity: page.appeared ? 1 : 0
        transform: Translate {
            y: page.appeared || page.reduced ? 0 : 14
            Behavior on y { enabled: !page.reduced; SequentialAnimation { PauseAnimation { duration: rise.delay * 1000 } NumberAnimation { duration: PamuliDesign.springDuration(0.55, 0.8); easing: PamuliDesign.springEasing(0.55, 0.8) } } }
        }
        Behavior on opacity { enabled: !page.reduced; SequentialAnimation { PauseAnimation { duration: rise.delay * 1000 } NumberAnimation { duration: PamuliDesign.springDuration(0.55, 0.8); easing: PamuliDesign.springEasing(0.55, 0.8) } } }
    }

    Item { Layout.fillHeight: true }

    Item {
        objectName: "welcomeHero"
        Layout.preferredWidth: 160
        Layout.preferredHeight: 140
        Repeater {
            model: 3
            Rectangle {
                id: ring
                required property int index
                property real t: 0
                anchors.centerIn: parent
                width: 96
                height: 96
                radius: 48
                color: "transparent"
                border.width: 2
                border.color: Qt.rgba(PamuliDesign.accent.r, PamuliDesign.accent.g, PamuliDesign.accent.b, 0.25)
                scale: page.bob ? 1 + 0.28 * (index + 1) * t : 1
                opacity: page.reduced ? 0 : page.bob ? 0.8 * (1 - t) : 0.8
                SequentialAnimation {
                    running: page.bob
                    PauseAnimation { duration: 700 * ring.index }
                    NumberAnimation { target: ring; property: "t"; from: 0; to: 1; duration: 2200; easing: PamuliDesign.easeOutEasing; loops: Animation.Infinite }
                }
            }
        }
        SetupAppIcon {
            id: icon
            anchors.centerIn: parent
            property real drift: 0
            transform: [
                Rotation { origin.x: 48; origin.y: 48; angle: page.reduced ? 0 : 2 - 5 * icon.drift },
                Translate { y: page.reduced ? 0 : 2 - 8 * icon.drift }
            ]
            SequentialAnimation on drift {
                running: page.bob
                loops: Animation.Infinite
                NumberAnimation { from: 0; to: 1; duration: 1400; easing: PamuliDesign.easeInOutEasing }
                NumberAnimation { from: 1; to: 0; duration: 1400; easing: PamuliDesign.easeInOutEasing }
            }
            scale: page.appeared ? 1 : 0.4
            opacity: page.appeared ? 1 : 0
            Behavior on scale { enabled: !page.reduced; NumberAnimation { duration: PamuliDesign.springDuration(0.35, 0.55); easing: PamuliDesign.springEasing(0.35, 0.55) } }
            Behavior on opacity { enabled: !page.reduced; NumberAnimation { duration: PamuliDesign.springDuration(0.35, 0.55); easing: PamuliDesign.springEasing(0.35, 0.55) } }
        }
    }

    ColumnLayout {
        spacing: 4
        Rise { text: "話すだけで、"; delay: 0.1; font: PamuliDesign.font(34, Font.Medium); color: PamuliDesign.ink }
        Rise { text: "文章になる。"; delay: 0.22; font: PamuliDesign.font(34, Font.Medium); color: PamuliDesign.accent }
    }
    Rise {
        objectName: "welcomeInstruction"
        Layout.fillWidth: true
        text: PamuliDesign.lines(page.setup.shortcutLabel + " を押しながら話して、離す。いま使っているアプリに、そのまま文字が入ります。")
        delay: 0.34
        font: PamuliDesign.font(14, Font.Normal)
        color: PamuliDesign.secondary
        wrapMode: Text.Wrap
    }
    Row {
        spacing: 10
        Layout.alignment: Qt.AlignLeft
        PopIn { shown: page.appeared; delay: 0.5; reduced: page.reduced; Perk { icon: "bolt.fill"; text: "設定は2分" } }
        PopIn { shown: page.appeared; delay: 0.6; reduced: page.reduced; Perk { icon: "lock.shield.fill"; text: "標準はオフライン" } }
        PopIn { shown: page.appeared; delay: 0.7; reduced: page.reduced; Perk { icon: "app.badge.checkmark"; text: "どのアプリでも" } }
    }

    Item { Layout.fillHeight: true }
}
