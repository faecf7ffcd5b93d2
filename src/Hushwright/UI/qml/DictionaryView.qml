import QtQuick
import QtQuick.Controls.Basic as B
import QtQuick.Layouts
import Hushwright.UI

// The dictionary page: search and add in the header, the sorted entries, the
// learned candidates and the editor, candidates and delete sheets.
Item {
    id: root
    property DictionaryPageModel page
    property MainViewModel main

    Column {
        anchors.fill: parent
        Item {
            width: parent.width
            height: 80
            Row {
                x: 32
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12
                Text { text: "辞書"; font: PamuliDesign.font(24, Font.Medium); color: PamuliDesign.ink; anchors.verticalCenter: parent.verticalCenter }
                PamuliActionFeedback {
                    objectName: "dictionaryFeedback"
                    anchors.verticalCenter: parent.verticalCenter
                    sequence: root.page ? root.page.saveSequence : 0
                    accepted: root.page ? root.page.saveAccepted : false
                    successText: "保存しました"
                    failureText: "保存できませんでした"
                }
            }
            Row {
                anchors { right: parent.right; rightMargin: 32; verticalCenter: parent.verticalCenter }
                spacing: 8
                SearchField {
                    objectName: "dictionarySearch"
                    width: 160
                    anchors.verticalCenter: parent.verticalCenter
                    label: "単語を検索"
                    onEdited: text => root.page.query = text
                }
                PamuliButton {
                    objectName: "dictionaryAdd"
                    primary: true
                    text: "＋ 単語を追加"
                    Accessible.name: "単語を追加"
                    onClicked: root.page.openAdd()
                }
            }
        }
        PamuliRule { width: parent.width }
        Item {
            id: body
            width: parent.width
            height: root.height - 81 - (candidatesButton.visible ? candidatesButton.height : 0)
            EmptyState {
                objectName: "dictionaryEmpty"
                visible: root.page && root.page.empty
                anchors.fill: parent
                symbol: "book"
                title: root.page ? root.page.emptyTitle : ""
                detail: root.page ? root.page.emptyDescription : ""
            }
            Column {
                visible: root.page && !root.page.empty
                anchors.fill: parent
                Row {
                    x: 32
                    width: parent.width - 64
                    topPadding: 24
                    bottomPadding: 12
                    spacing: 16
                    Text { width: (parent.width - 64 - 32) / 2; text: "単語"; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.secondary }
                    Text { width: (parent.width - 64 - 32) / 2; text: "読み"; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.secondary }
                    Item { width: 64; height: 1 }
                }
                PamuliRule { x: 32; width: parent.width - 64 }
                ListView {
                    id: list
                    objectName: "dictionaryList"
                    x: 32
                    width: parent.width - 64
                    height: body.height - 60
                    clip: true
                    model: root.page
                    boundsBehavior: Flickable.StopAtBounds
                    // In the right margin, clear of the trash button and its focus ring.
                    B.ScrollBar.vertical: PamuliScrollBar {
                        parent: body
                        x: list.x + list.width + 11
                        y: list.y
                        height: list.height
                    }
                    delegate: Item {
                        id: entryRow
                        required property int index
                        required property string replacement
                        required property string reading
                        required property bool entryEnabled
                        width: list.width
                        height: 61
                        opacity: entryEnabled ? 1 : 0.6
                        Row {
                            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter }
                            spacing: 16
                            // Centred on the icons' line, not on its top.
                            Text { objectName: "entryWord"; anchors.verticalCenter: parent.verticalCenter; width: (entryRow.width - 64 - 32) / 2; text: replacement; font: PamuliDesign.font(14, Font.Medium); color: PamuliDesign.ink; elide: Text.ElideRight }
                            Text { anchors.verticalCenter: parent.verticalCenter; width: (entryRow.width - 64 - 32) / 2; text: reading; font: PamuliDesign.font(14, Font.Normal); color: PamuliDesign.secondary; elide: Text.ElideRight }
                            Row {
                                spacing: 8
                                IconButton { symbol: "pencil"; label: "単語を編集"; onClicked: root.page.openEdit(entryRow.index) }
                                IconButton { objectName: "entryDelete"; symbol: "trash"; label: "単語を削除"; onClicked: root.page.requestDelete(entryRow.index) }
                            }
                        }
                        PamuliRule { width: parent.width; anchors.bottom: parent.bottom }
                        TapHandler { acceptedButtons: Qt.RightButton; onTapped: menu.popup() }
                        // The context-menu keys on the row's buttons open the same menu, its first row current.
                        Keys.onPressed: (event) => {
                            if (event.key !== Qt.Key_Menu && !(event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)))
                                return
                            event.accepted = true
                            menu.popup(entryRow, entryRow.width / 2, entryRow.height - 8)
                            menu.currentIndex = 0
                        }
                        PamuliMenu {
                            id: menu
                            PamuliMenuItem { text: "編集"; onTriggered: root.page.openEdit(entryRow.index) }
                            PamuliMenuItem { text: entryRow.entryEnabled ? "無効にする" : "有効にする"; onTriggered: root.page.toggleEnabled(entryRow.index) }
                            PamuliMenuItem { text: "削除"; destructive: true; onTriggered: root.page.requestDelete(entryRow.index) }
                        }
                    }
                }
            }
        }
        PamuliPlainButton {
            id: candidatesButton
            objectName: "candidatesButton"
            visible: root.page && root.page.candidatesButton.length > 0
            padding: 24
            text: root.page ? root.page.candidatesButton : ""
            Accessible.name: text
            onClicked: root.page.showCandidates = true
            contentItem: Text { text: candidatesButton.text; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.secondary }
        }
    }

    SheetPopup {
        objectName: "editorSheet"
        main: root.main
        width: 500
        height: 406
        shown: root.page && root.page.editor !== null
        onDismissed: root.page.closeEditor()
        DictionaryEditor {
            anchors.fill: parent
            editor: root.page ? root.page.editor : null
            onCancelled: root.page.closeEditor()
            onSaveRequested: root.page.saveEditor()
        }
    }

    SheetPopup {
        id: candidatesSheet
        objectName: "candidatesSheet"
        main: root.main
        width: 600
        height: 360
        shown: root.page && root.page.showCandidates
        onDismissed: root.page.showCandidates = false
        Column {
            anchors { fill: parent; margins: 24 }
            spacing: 16
            Text { text: "以前の学習候補"; font: PamuliDesign.font(20, Font.Medium); color: PamuliDesign.ink }
            Item {
                width: parent.width
                height: parent.height - 100
                Text {
                    objectName: "candidatesEmpty"
                    visible: candidateList.count === 0
                    anchors.centerIn: parent
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: PamuliDesign.lines("以前の学習候補はありません")
                    font: PamuliDesign.font(13, Font.Normal)
                    color: PamuliDesign.secondary
                    wrapMode: Text.Wrap
                }
                ListView {
                    id: candidateList
                    objectName: "candidateList"
                    anchors.fill: parent
                    clip: true
                    model: root.page ? root.page.candidates : []
                    B.ScrollBar.vertical: PamuliScrollBar {}
                    // The buttons end at the content's edge, short of it only by a scroll bar that shows.
                    delegate: Item {
                        required property int index
                        required property var modelData
                        width: ListView.view.width - (ListView.view.contentHeight > ListView.view.height ? 16 : 0)
                        height: candidateRow.implicitHeight + 24
                        RowLayout {
                            id: candidateRow
                            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter }
                            spacing: 8
                            Text { Layout.fillWidth: true; Layout.preferredWidth: 1; elide: Text.ElideRight; text: modelData.replacement; font: PamuliDesign.font(13, Font.Medium); color: PamuliDesign.ink }
                            Text { Layout.fillWidth: true; Layout.preferredWidth: 1; elide: Text.ElideRight; text: modelData.reading; font: PamuliDesign.font(13, Font.Normal); color: PamuliDesign.secondary }
                            PamuliButton { text: "除外"; onClicked: root.page.excludeCandidate(index) }
                            PamuliButton { objectName: "candidateAccept"; text: "登録"; onClicked: root.page.acceptCandidate(index) }
                        }
                    }
                }
            }
            Row {
                anchors.right: parent.right
                PamuliButton { objectName: "candidatesClose"; text: "閉じる"; onClicked: root.page.showCandidates = false }
            }
        }
    }

    AlertPopup {
        objectName: "dictionaryDeleteAlert"
        main: root.main
        shown: root.page && root.page.pendingDelete.length > 0
        title: "この単語を削除しますか？"
        message: "学習した単語の場合、同じ候補の再登録も停止します。"
        onConfirmed: root.page.confirmDelete()
        onDismissed: root.page.cancelDelete()
    }
}
