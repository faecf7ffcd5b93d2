import QtQuick
import QtQuick.Controls.Basic as B
import Hushwright.UI

// The history page: search, then the day headings and record rows, built lazily.
Item {
    id: root
    property HistoryPageModel page
    property MainViewModel main

    Column {
        anchors.fill: parent
        Item {
            width: parent.width
            height: 80
            Text {
                x: 32
                anchors.verticalCenter: parent.verticalCenter
                text: "履歴"
                font: PamuliDesign.font(24, Font.Medium)
                color: PamuliDesign.ink
            }
            SearchField {
                objectName: "historySearch"
                anchors { right: parent.right; rightMargin: 32; verticalCenter: parent.verticalCenter }
                width: 192
                label: "履歴を検索"
                onEdited: text => root.page.query = text
            }
        }
        PamuliRule { width: parent.width }
        Item {
            width: parent.width
            height: root.height - 81
            EmptyState {
                objectName: "historyEmpty"
                visible: root.page && root.page.empty
                anchors.fill: parent
                symbol: "clock"
                title: root.page ? root.page.emptyTitle : ""
                detail: root.page ? root.page.emptyDescription : ""
            }
            ListView {
                id: list
                objectName: "historyList"
                visible: root.page && !root.page.empty
                anchors { fill: parent; leftMargin: 32; rightMargin: 32; bottomMargin: 24 }
                clip: true
                model: root.page
                boundsBehavior: Flickable.StopAtBounds
                // In the right margin, clear of the copy buttons.
                B.ScrollBar.vertical: PamuliScrollBar {
                    parent: list.parent
                    anchors { top: list.top; bottom: list.bottom; left: list.right; leftMargin: 11 }
                }
                delegate: Loader {
                    required property int index
                    required property string kind
                    required property string heading
                    required property string time
                    required property string preview
                    required property string recordId
                    required property bool canCopy
                    width: list.width
                    sourceComponent: kind === "heading" ? headingRow : recordRow
                    Component {
                        id: headingRow
                        Text {
                            topPadding: 24
                            bottomPadding: 8
                            text: heading
                            font: PamuliDesign.font(12, Font.Normal)
                            color: PamuliDesign.secondary
                        }
                    }
                    Component {
                        id: recordRow
                        Item {
                            id: rowItem
                            implicitHeight: Math.max(60, 54) + 1
                            Row {
                                anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter }
                                spacing: 16
                                Text {
                                    width: 40
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: time
                                    font: PamuliDesign.font(12, Font.Normal)
                                    color: PamuliDesign.secondary
                                }
                                Text {
                                    width: rowItem.width - 40 - 28 - 32
                                    height: 22
                                    anchors.verticalCenter: parent.verticalCenter
                                    verticalAlignment: Text.AlignVCenter
                                    text: preview
                                    font: PamuliDesign.font(14, Font.Normal)
                                    color: PamuliDesign.ink
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                                CopyFeedbackButton {
                                    anchors.verticalCenter: parent.verticalCenter
                                    title: "コピー"
                                    compact: true
                                    iconOnly: true
                                    ink: PamuliDesign.secondary
                                    opacity: canCopy ? 1 : 0.42
                                    enabled: canCopy
                                    contextID: recordId
                                    resetID: root.page ? root.page.feedbackEpoch : ""
                                    copyAction: function () { return root.page.copy(index) }
                                    B.ToolTip.visible: hovered
                                    B.ToolTip.text: "全文をコピー"
                                }
                            }
                            PamuliRule { width: parent.width; anchors.bottom: parent.bottom }
                            TapHandler {
                                acceptedButtons: Qt.RightButton
                                onTapped: menu.popup()
                            }
                            PamuliMenu {
                                id: menu
                                PamuliMenuItem { text: "全文をコピー"; enabled: canCopy; onTriggered: root.page.copy(index) }
                                PamuliMenuItem { text: "削除"; destructive: true; onTriggered: root.page.requestDelete(recordId) }
                            }
                        }
                    }
                }
            }
        }
    }

    AlertPopup {
        objectName: "historyDeleteAlert"
        main: root.main
        shown: root.page && root.page.pendingDelete.length > 0
        title: "この履歴を削除しますか？"
        message: "削除は取り消せません。必要な文章は先にコピーしてください。"
        onConfirmed: root.page.confirmDelete()
        onDismissed: root.page.cancelDelete()
    }
}
