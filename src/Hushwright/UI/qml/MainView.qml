import QtQuick
import QtQuick.Controls.Basic as B
import Hushwright.UI

// The main window: sidebar, the current page with the store error above it and
// the status bar below, and the editor for a selected word.
Rectangle {
    id: root
    required property MainViewModel main
    color: PamuliDesign.background
    implicitWidth: 960
    implicitHeight: 600

    Rectangle {
        id: sidebar
        objectName: "sidebar"
        width: 144
        height: parent.height
        color: PamuliDesign.rail
        Column {
            x: 12
            y: 16
            width: parent.width - 24
            spacing: 4
            PamuliLogo { x: -4; height: implicitHeight + 18 }
            PamuliNavigationRow {
                objectName: "nav.history"; title: "履歴"; symbol: "clock"
                current: root.main.page === "history"; onClicked: root.main.page = "history"
            }
            PamuliNavigationRow {
                objectName: "nav.dictionary"; title: "辞書"; symbol: "book"
                current: root.main.page === "dictionary"; onClicked: root.main.page = "dictionary"
            }
            PamuliNavigationRow {
                objectName: "nav.settings"; title: "設定"; symbol: "slider.horizontal.3"
                current: root.main.page === "settings"; onClicked: root.main.page = "settings"
            }
        }
        PamuliPlainButton {
            id: versionButton
            objectName: "sidebarVersion"
            x: 12
            width: parent.width - 24
            anchors { bottom: parent.bottom; bottomMargin: 20 }
            height: 24
            text: root.main.versionText
            Accessible.name: "バージョン情報とアップデート"
            Accessible.description: "バージョン情報とアップデート"
            B.ToolTip.visible: hovered
            B.ToolTip.text: "バージョン情報とアップデート"
            onClicked: root.main.openVersion()
            contentItem: Text {
                leftPadding: 10
                text: versionButton.text
                font: PamuliDesign.font(10, Font.Normal)
                color: PamuliDesign.secondary
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
            }
        }
    }

    Column {
        id: pageColumn
        anchors { left: sidebar.right; right: parent.right; top: parent.top; bottom: parent.bottom }
        Text {
            objectName: "storageError"
            visible: root.main.storageError.length > 0
            width: parent.width
            padding: 12
            text: PamuliDesign.lines(root.main.storageError)
            color: PamuliDesign.systemRed
            font: PamuliDesign.font(13, Font.Normal)
            wrapMode: Text.Wrap
        }
        Loader {
            id: page
            width: parent.width
            height: pageColumn.height - (root.main.storageError.length > 0 ? 40 : 0)
                    - (statusBar.visible ? statusBar.height + 1 : 0)
            sourceComponent: root.main.page === "history" ? historyPage
                           : root.main.page === "dictionary" ? dictionaryPage : settingsPage
        }
        PamuliRule { width: parent.width; visible: statusBar.visible }
        Item {
            id: statusBar
            objectName: "statusBar"
            visible: root.main.statusBarShown
            width: parent.width
            height: Math.max(statusRow.implicitHeight, 28) + 24
            Row {
                id: statusRow
                anchors { fill: parent; margins: 12 }
                spacing: 8
                Text {
                    objectName: "statusMessage"
                    width: statusRow.width - buttons.width - 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: PamuliDesign.lines(root.main.statusMessage)
                    font: PamuliDesign.font(12, Font.Normal)
                    color: PamuliDesign.ink
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                }
                Row {
                    id: buttons
                    spacing: 8
                    anchors.verticalCenter: parent.verticalCenter
                    PamuliButton { objectName: "statusRetry"; visible: root.main.retryShown; text: "再試行"; onClicked: root.main.retry() }
                    PamuliButton { objectName: "statusRestore"; visible: root.main.restoreShown; text: "クリップボードを元に戻す"; onClicked: root.main.restoreClipboard() }
                    CopyFeedbackButton {
                        objectName: "statusCopy"
                        visible: root.main.lastText.length > 0
                        title: "コピー"
                        contextID: root.main.lastText
                        resetID: root.main.feedbackEpoch
                        copyAction: function () { return root.main.copyLast() }
                    }
                }
            }
        }
    }

    Component { id: historyPage; HistoryView { page: root.main.history; main: root.main } }
    Component { id: dictionaryPage; DictionaryView { page: root.main.dictionary; main: root.main } }
    Component { id: settingsPage; SettingsView { model: root.main.settings } }

    SheetPopup {
        id: draftSheet
        objectName: "draftSheet"
        main: root.main
        width: 500
        height: 406
        shown: root.main.draftEditor !== null
        onDismissed: root.main.closeDraft()
        DictionaryEditor {
            anchors.fill: parent
            editor: root.main.draftEditor
            onCancelled: root.main.closeDraft()
            onSaveRequested: root.main.saveDraft()
        }
    }
}
