import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as C
import Hushwright.UI

// The first-run setup sheet: the progress rail, the page (replaced at every
// page change, sliding in the direction of the move, or cross-fading with
// reduced motion) and the footer with its three buttons.
Rectangle {
    id: root
    required property SetupViewModel setup
    readonly property bool reduced: setup.reduced
    implicitWidth: 840
    implicitHeight: 610
    color: PamuliDesign.background

    readonly property int pageSpringMs: PamuliDesign.springDuration(0.42, 0.72)

    Shortcut {
        sequences: ["Return", "Enter"]
        onActivated: root.setup.primary()
    }

    Rectangle {
        id: rail
        objectName: "setupRail"
        width: 200
        height: parent.height
        color: PamuliDesign.rail

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 24
            spacing: 0
            PamuliLogo { Layout.bottomMargin: 28 }
            Repeater {
                model: 3
                ColumnLayout {
                    id: step
                    required property int index
                    readonly property int n: index + 1
                    readonly property bool done: n < root.setup.page
                    readonly property bool current: n === root.setup.page
                    spacing: 0
                    RowLayout {
                        objectName: "railStep." + step.n
                        spacing: 10
                        Accessible.role: Accessible.StaticText
                        Accessible.name: root.setup.titles[step.n] + (step.done ? "（完了）" : step.current ? "（いまここ）" : "")
                        Item {
                            implicitWidth: 24
                            implicitHeight: 24
                            scale: step.current && !root.reduced ? 1.1 : 1
                            Behavior on scale { enabled: !root.reduced; NumberAnimation { duration: PamuliDesign.springDuration(0.35, 0.55); easing: PamuliDesign.springEasing(0.35, 0.55) } }
                            Rectangle {
                                anchors.fill: parent
                                radius: 12
                                color: step.done ? PamuliDesign.accent : step.current ? PamuliDesign.soft : PamuliDesign.background
                                border.width: step.current ? 2 : 1
                                border.color: step.current ? PamuliDesign.accent : PamuliDesign.line
                            }
                            Symbol {
                                anchors.centerIn: parent
                                name: "checkmark"
                                size: 11
                                tint: PamuliDesign.background
                                visible: opacity > 0
                                opacity: step.done ? 1 : 0
                                scale: step.done || root.reduced ? 1 : 0.3
                                Behavior on opacity { enabled: !root.reduced; NumberAnimation { duration: 200 } }
                                Behavior on scale { enabled: !root.reduced; NumberAnimation { duration: PamuliDesign.springDuration(0.35, 0.55); easing: PamuliDesign.springEasing(0.35, 0.55) } }
                            }
                            Text {
                                anchors.centerIn: parent
                                visible: !step.done
                                text: step.n
                                font: PamuliDesign.font(12, Font.Medium)
                                color: step.current ? PamuliDesign.ink : PamuliDesign.secondary
                            }
                        }
                        Text {
                            text: root.setup.titles[step.n]
                            font: PamuliDesign.font(13, step.current ? Font.Medium : Font.Normal)
                            color: step.done || step.current ? PamuliDesign.ink : PamuliDesign.secondary
                        }
                    }
                    Item {
                        visible: step.n < 3
                        Layout.leftMargin: 11
                        Layout.topMargin: 4
                        Layout.bottomMargin: 4
                        implicitWidth: 2
                        implicitHeight: 26
                        Rectangle { width: 2; height: 26; radius: 1; color: PamuliDesign.line }
                        Rectangle {
                            objectName: "railConnector." + step.n
                            width: 2
                            radius: 1
                            color: PamuliDesign.accent
                            height: step.n < root.setup.page ? 26 : 0
                            Behavior on height { enabled: !root.reduced; NumberAnimation { duration: root.pageSpringMs; easing: PamuliDesign.springEasing(0.42, 0.72) } }
                        }
                    }
                }
            }
            Item { Layout.fillHeight: true }
            RowLayout {
                spacing: 6
                Layout.fillWidth: true
                Symbol { name: "lock.shield"; size: 13; tint: PamuliDesign.secondary; Layout.alignment: Qt.AlignTop; Layout.preferredWidth: 13; Layout.preferredHeight: 13 }
                Text {
                    Layout.fillWidth: true
                    text: PamuliDesign.lines("標準では、音声も文章も\nこのコンピューターの中で処理します。")
                    font: PamuliDesign.font(11, Font.Normal)
                    color: PamuliDesign.secondary
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    ColumnLayout {
        id: content
        anchors { left: rail.right; right: parent.right; top: parent.top; bottom: parent.bottom; margins: 32 }
        spacing: 18
        clip: true

        C.StackView {
            id: pages
            objectName: "setupPages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            initialItem: root.pageComponent(root.setup.page)
            readonly property real slide: width * 0.35
            replaceEnter: Transition {
                ParallelAnimation {
                    NumberAnimation { property: "opacity"; from: 0; to: 1; duration: root.reduced ? 200 : root.pageSpringMs; easing: root.reduced ? PamuliDesign.easeOutEasing : PamuliDesign.springEasing(0.42, 0.72) }
                    NumberAnimation { property: "x"; from: root.reduced ? 0 : (root.setup.forward ? pages.slide : -pages.slide); to: 0; duration: root.reduced ? 0 : root.pageSpringMs; easing: PamuliDesign.springEasing(0.42, 0.72) }
                }
            }
            replaceExit: Transition {
                ParallelAnimation {
                    NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 200 }
                    NumberAnimation { property: "x"; from: 0; to: root.reduced ? 0 : (root.setup.forward ? -pages.slide : pages.slide); duration: root.reduced ? 0 : root.pageSpringMs; easing: PamuliDesign.springEasing(0.42, 0.72) }
                }
            }
        }

        RowLayout {
            objectName: "setupFooter"
            Layout.fillWidth: true
            PamuliPlainButton {
                objectName: "setupPostpone"
                visible: root.setup.page >= 1 && root.setup.page <= 3
                ownsDecoration: false
                padding: 4
                text: "あとで設定する"
                Accessible.name: text
                contentItem: Text { text: "あとで設定する"; font: PamuliDesign.font(13, Font.Normal); color: PamuliDesign.secondary }
                onClicked: root.setup.postpone()
            }
            Item { Layout.fillWidth: true }
            PamuliButton {
                objectName: "setupBack"
                visible: root.setup.page === 2 || root.setup.page === 3
                text: "戻る"
                onClicked: root.setup.back()
            }
            Item {
                implicitWidth: primaryButton.implicitWidth
                implicitHeight: primaryButton.implicitHeight
                ReadyPulse {
                    objectName: "readyPulse"
                    active: root.setup.pulseActive
                    reduced: root.reduced
                    cornerRadius: primaryButton.cornerRadius
                }
                PamuliButton {
                    id: primaryButton
                    objectName: "setupPrimary"
                    anchors.fill: parent
                    primary: true
                    text: root.setup.primaryTitle
                    enabled: root.setup.canAdvance
                    onClicked: root.setup.primary()
                }
            }
        }
    }

    function pageComponent(page) {
        return page === 0 ? welcomePage : page === 1 ? permissionsPage : page === 2 ? modelPage
             : page === 3 ? tryPage : celebrationPage
    }
    Connections {
        target: root.setup
        function onPageChanged() { pages.replace(null, root.pageComponent(root.setup.page)) }
    }

    Component { id: welcomePage; SetupWelcomePage { setup: root.setup } }
    Component { id: permissionsPage; SetupPermissionsPage { setup: root.setup } }
    Component { id: modelPage; SetupModelPage { setup: root.setup } }
    Component { id: tryPage; SetupTryPage { setup: root.setup } }
    Component { id: celebrationPage; SetupCelebration { setup: root.setup } }
}
