import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Hushwright.UI

// The settings page: header with the save indicator, the tab strip, the selected tab in a scroll area.
Rectangle {
    id: settingsRoot
    required property SettingsViewModel model
    color: PamuliDesign.background
    implicitWidth: 760
    implicitHeight: 640

    Component.onCompleted: model.appear()
    // The page scrolls by key when the focused control has no use for the key.
    Keys.onPressed: (event) => {
        if (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)) return
        const last = Math.max(0, scroller.contentHeight - scroller.height)
        const step = 40
        const page = Math.max(step, scroller.height - step)
        const to = {
            [Qt.Key_Down]: scroller.contentY + step, [Qt.Key_Up]: scroller.contentY - step,
            [Qt.Key_PageDown]: scroller.contentY + page, [Qt.Key_PageUp]: scroller.contentY - page,
            [Qt.Key_End]: last, [Qt.Key_Home]: 0
        }[event.key]
        if (to === undefined) return
        scroller.contentY = Math.max(0, Math.min(last, to))
        event.accepted = true
    }
    Component.onDestruction: if (model) model.disappear()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 32
            Layout.rightMargin: 32
            Layout.topMargin: 24
            Layout.bottomMargin: 16
            Text {
                text: "設定"
                font: PamuliDesign.font(24, Font.Medium)
                color: PamuliDesign.ink
                Accessible.role: Accessible.Heading
            }
            Item { Layout.fillWidth: true }
            PamuliActionFeedback {
                objectName: "saveFeedback"
                sequence: settingsRoot.model.controller.settingsSaveSequence
                accepted: settingsRoot.model.controller.settingsSaveAccepted
                successText: "反映しました"
                failureText: "保存できませんでした"
            }
        }

        PamuliTabs {
            id: tabs
            objectName: "settingsTabs"
            Layout.fillWidth: true
            labels: settingsRoot.model.tabLabels
            selection: settingsRoot.model.tab
            horizontalInset: 32
            onSelectionChanged: settingsRoot.model.tab = selection
            Connections {
                target: settingsRoot.model
                // A newly chosen tab opens at its top, not at the last one's offset.
                function onTabChanged() {
                    tabs.selection = settingsRoot.model.tab
                    scroller.pinnedToBottom = false
                    scroller.contentY = 0
                }
            }
        }

        Flickable {
            id: scroller
            objectName: "settingsScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: content.height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            C.ScrollBar.vertical: C.ScrollBar { policy: C.ScrollBar.AsNeeded }
            Behavior on contentY { enabled: false }
            // Scrolled to the end, it stays there while the tab's rows still
            // arrive (the model list, the memory section below it), until moved.
            property bool pinnedToBottom: false
            function followBottom() { if (pinnedToBottom) contentY = Math.max(0, contentHeight - height) }
            onContentHeightChanged: followBottom()
            onHeightChanged: followBottom()
            onMovementStarted: pinnedToBottom = false

            // The tab keeps its own height: a height given to the loader would
            // stretch the tab's layout, which then spreads its rows apart and
            // pushes its last one past the end of the scrolled content.
            Column {
                id: content
                width: scroller.width
                topPadding: 24
                bottomPadding: 24
                Loader {
                    id: tabContent
                    objectName: "tabContent"
                    x: 32
                    width: parent.width - 64
                    sourceComponent: [generalTab, voiceTab, modelsTab, permissionsTab, aboutTab][settingsRoot.model.tab] || aboutTab
                    onLoaded: if (!PamuliDesign.reduceMotion) fade.restart()
                    NumberAnimation { id: fade; target: tabContent.item; property: "opacity"; from: 0; to: 1; duration: 140; easing: PamuliDesign.easeInOutEasing }
                }
                Item { objectName: "settings-bottom"; width: 1; height: 1 }
            }
            FocusFollower { flickable: scroller; content: scroller.contentItem }
        }
    }

    Connections {
        target: settingsRoot.model
        function onScrollToBottom() { scroller.pinnedToBottom = true; scroller.followBottom() }
    }

    Component { id: generalTab; GeneralTab { width: tabContent.width; page: settingsRoot.model } }
    Component { id: voiceTab; VoiceTab { width: tabContent.width; page: settingsRoot.model } }
    Component { id: modelsTab; ModelsTab { width: tabContent.width; page: settingsRoot.model } }
    Component { id: permissionsTab; PermissionsTab { width: tabContent.width; page: settingsRoot.model } }
    Component { id: aboutTab; AboutTab { width: tabContent.width; page: settingsRoot.model } }
}
