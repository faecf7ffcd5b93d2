import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as C
import QtQuick.Templates as T
import QtQuick.Dialogs
import Hushwright.UI

// The update section at the top of the version tab. Every text, state and rule
// comes from `model` (UpdateSectionModel); this file only lays them out.
ColumnLayout {
    id: root
    required property var model
    spacing: 20

    Component.onCompleted: model.appear()
    Component.onDestruction: model.disappear()

    // Header: icon, name, version line (seven taps: developer mode), privacy line.
    RowLayout {
        spacing: 16
        Image {
            source: PamuliDesign.hasImage("app-icon") ? "image://pamuli/app-icon" : ""
            Layout.preferredWidth: 64
            Layout.preferredHeight: 64
            sourceSize: Qt.size(128, 128)
            fillMode: Image.PreserveAspectFit
            Accessible.ignored: true
        }
        ColumnLayout {
            spacing: 4
            Text {
                text: "Hushwright"
                font: PamuliDesign.font(22, Font.Medium)
                color: PamuliDesign.ink
            }
            Text {
                objectName: "versionLine"
                text: root.model.versionLine
                textFormat: Text.PlainText
                font: PamuliDesign.font(13, Font.Normal)
                color: PamuliDesign.secondary
                TapHandler { onTapped: root.model.tapVersion() }
            }
            Text {
                objectName: "privacyLine"
                text: root.model.privacyLine
                textFormat: Text.PlainText
                font: PamuliDesign.font(12, Font.Normal)
                color: PamuliDesign.secondary
                Behavior on text {
                    enabled: !PamuliDesign.reduceMotion
                    SequentialAnimation {
                        NumberAnimation { target: privacy; property: "opacity"; to: 0; duration: 75; easing.type: Easing.OutQuad }
                        PropertyAction {}
                        NumberAnimation { target: privacy; property: "opacity"; to: 1; duration: 75; easing.type: Easing.OutQuad }
                    }
                }
                id: privacy
            }
        }
    }

    // Status card: status row, message, automatic-preparation switch.
    Rectangle {
        objectName: "statusCard"
        Layout.fillWidth: true
        implicitHeight: card.implicitHeight
        radius: 9
        color: "transparent"
        border.width: 1
        border.color: PamuliDesign.line

        ColumnLayout {
            id: card
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 0

            // Each row keeps its padding outside the row's own layout: a row's
            // layout margins, with a wrapped text in it, left the card shorter
            // than its rows.
            Item {
                Layout.fillWidth: true
                implicitHeight: Math.max(64, statusRow.implicitHeight + 28)
                RowLayout {
                    id: statusRow
                    anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; leftMargin: 16; rightMargin: 16 }
                    spacing: 12
                    // Beside the title's first line, however long the texts below it run.
                    Item {
                        objectName: "statusIcon"
                        Layout.alignment: Qt.AlignTop
                        Layout.topMargin: Math.max(0, (statusRow.height - statusColumn.height) / 2)
                                          + statusTitle.contentHeight / Math.max(1, statusTitle.lineCount) / 2 - 12
                        Layout.preferredWidth: 24
                        Layout.preferredHeight: 24
                        PamuliSpinner {
                            objectName: "statusSpinner"
                            anchors.centerIn: parent
                            width: 20
                            height: 20
                            running: root.model.statusIcon === "spinner"
                        }
                        Symbol {
                            anchors.centerIn: parent
                            visible: root.model.statusIcon !== "spinner"
                            name: visible ? root.model.statusIcon : ""
                            tint: PamuliDesign.accent
                            size: 20
                        }
                    }
                    ColumnLayout {
                        id: statusColumn
                        Layout.fillWidth: true
                        spacing: 3
                        Text {
                            id: statusTitle
                            objectName: "statusTitle"
                            Layout.fillWidth: true
                            // The manifest's version and notes come from the server: never markup.
                            text: PamuliDesign.lines(root.model.statusTitle)
                            textFormat: Text.PlainText
                            font: PamuliDesign.font(14, Font.Medium)
                            color: PamuliDesign.ink
                            wrapMode: Text.Wrap
                        }
                        Text {
                            objectName: "statusDetail"
                            Layout.fillWidth: true
                            visible: text.length > 0
                            text: PamuliDesign.lines(root.model.statusDetail)
                            textFormat: Text.PlainText
                            font: PamuliDesign.font(12, Font.Normal)
                            color: PamuliDesign.secondary
                            wrapMode: Text.Wrap
                        }
                        // Under the title, beside the button: a long failure never runs under it.
                        TextEdit {
                            objectName: "message"
                            Layout.fillWidth: true
                            Layout.topMargin: 3
                            visible: text.length > 0
                            text: root.model.message
                            textFormat: TextEdit.PlainText
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            font: PamuliDesign.font(12, Font.Normal)
                            color: PamuliDesign.secondary
                        }
                    }
                    PamuliButton {
                        objectName: "primaryAction"
                        Layout.leftMargin: 8
                        visible: root.model.primaryLabel.length > 0
                        text: root.model.primaryLabel
                        primary: root.model.primaryIsPrimary
                        enabled: root.model.primaryEnabled
                        onClicked: root.model.pressPrimary()
                    }
                }
            }

            PamuliRule { Layout.fillWidth: true }

            Item {
                Layout.fillWidth: true
                implicitHeight: Math.max(56, switchRow.implicitHeight + 28)
                RowLayout {
                    id: switchRow
                    anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; leftMargin: 16; rightMargin: 16 }
                    spacing: 16
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 3
                        Text {
                            text: "アップデートを自動で準備"
                            font: PamuliDesign.font(14, Font.Normal)
                            color: PamuliDesign.ink
                        }
                        Text {
                            Layout.fillWidth: true
                            text: PamuliDesign.lines(root.model.serverLine)
                            textFormat: Text.PlainText
                            font: PamuliDesign.font(12, Font.Normal)
                            color: PamuliDesign.secondary
                            wrapMode: Text.Wrap
                        }
                    }
                    PamuliSwitch {
                        objectName: "checkOnLaunch"
                        Layout.leftMargin: 8
                        on: root.model.checkOnLaunch
                        label: "アップデートを自動で準備"
                        onFlipped: on => root.model.setCheckOnLaunch(on)
                    }
                }
            }
        }
    }

    // Developer tools, only in developer mode.
    ColumnLayout {
        objectName: "developerTools"
        visible: root.model.developerMode
        Layout.fillWidth: true
        spacing: 0

        PamuliPlainButton {
            objectName: "disclosure"
            Layout.fillWidth: true
            topPadding: 4
            bottomPadding: 4
            Accessible.name: "手動アップデートと復元"
            contentItem: Text {
                text: (root.model.showDetails ? "▾ " : "▸ ") + "手動アップデートと復元"
                font: PamuliDesign.font(13, Font.Normal)
                color: PamuliDesign.secondary
            }
            onClicked: root.model.setShowDetails(!root.model.showDetails)
        }

        Loader {
            Layout.fillWidth: true
            active: root.model.developerMode && root.model.showDetails
            visible: active
            sourceComponent: ColumnLayout {
                spacing: 12
                Item { Layout.preferredHeight: 0 }
                TextEdit {
                    Layout.fillWidth: true
                    text: root.model.identityLabel
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    font: PamuliDesign.font(12, Font.Normal)
                    color: PamuliDesign.secondary
                }
                TextEdit {
                    Layout.fillWidth: true
                    text: root.model.runningPath
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    font: PamuliDesign.font(12, Font.Normal)
                    color: PamuliDesign.secondary
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Text {
                        text: "新しい版を探すフォルダ"
                        font: PamuliDesign.font(12, Font.Normal)
                        color: PamuliDesign.secondary
                    }
                    Text {
                        Layout.fillWidth: true
                        text: root.model.folderPath
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        font: PamuliDesign.font(12, Font.Normal)
                        color: PamuliDesign.ink
                    }
                    PamuliButton {
                        text: "変更…"
                        onClicked: folderPanel.open()
                    }
                }
                RowLayout {
                    spacing: 8
                    PamuliButton {
                        text: root.model.chooseLabel
                        enabled: root.model.chooseEnabled
                        onClicked: appPanel.open()
                    }
                    PamuliButton {
                        text: PamuliDesign.lines("現在のアプリを表示")
                        onClicked: root.model.revealRunningApp()
                    }
                }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "署名の整合性は確認しますが、個人用署名では配布元の信頼性を保証できません。信頼できる出典のアプリだけを選んでください。更新後、デスクトップの権限を登録し直す必要がある場合があります。"
                    font: PamuliDesign.font(12, Font.Normal)
                    color: PamuliDesign.secondary
                }
                PamuliButton {
                    visible: root.model.cancelVisible
                    text: root.model.cancelLabel
                    enabled: root.model.cancelEnabled
                    onClicked: root.model.cancelPreparation()
                }
                PamuliButton {
                    visible: root.model.hasTicket
                    text: "準備したファイルを表示"
                    onClicked: root.model.revealTicket()
                }
                PamuliButton {
                    visible: root.model.hasLastTicket
                    text: PamuliDesign.lines("前回の更新結果・旧版の控えを表示")
                    onClicked: root.model.revealLastResult()
                }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "元に戻すには: Hushwright を終了し、現在のアプリフォルダを別の場所へ移動してから、旧版の控えを元の名前・場所へ戻してください。履歴・辞書・設定・モデルはそのまま使えます。"
                    font: PamuliDesign.font(12, Font.Normal)
                    color: PamuliDesign.secondary
                }
            }
        }
    }

    FolderDialog {
        id: folderPanel
        title: "新しい版のアプリフォルダを置くフォルダを選んでください。起動時に確認します。"
        acceptLabel: "このフォルダを使う"
        onAccepted: root.model.chooseUpdateFolder(selectedFolder)
    }
    // An application here is a folder named like Hushwright.app; the section checks what was picked.
    FolderDialog {
        id: appPanel
        title: "このアプリを検証"
        acceptLabel: "このアプリを検証"
        onAccepted: root.model.choose(selectedFolder)
    }

    C.Dialog {
        objectName: "confirm"
        visible: root.model.confirm
        modal: true
        // Centred over the whole window, whatever the section's place in it.
        parent: T.Overlay.overlay
        x: Math.round((parent.width - width) / 2)
        y: Math.round((parent.height - height) / 2)
        width: 420
        title: "Hushwright を終了して更新しますか？"
        // A wrapped text's height follows its width: the width comes from the dialog, never back from the text.
        contentItem: Item {
            implicitHeight: confirmText.implicitHeight
            Text {
                id: confirmText
                width: parent.width
                wrapMode: Text.Wrap
                text: PamuliDesign.lines("選択したアプリの出典を確認したうえで適用してください。正常終了後に差し替えて起動します。配置に失敗した場合は旧版へ戻します。権限の再登録が必要になる場合があります。")
                font: PamuliDesign.font(13, Font.Normal)
                color: PamuliDesign.ink
            }
        }
        footer: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            PamuliButton { text: "キャンセル"; onClicked: root.model.dismissConfirm() }
            PamuliButton { text: "終了して更新"; primary: true; onClicked: root.model.confirmApply() }
            Item { Layout.preferredWidth: 4 }
        }
        onRejected: root.model.dismissConfirm()
    }
}
