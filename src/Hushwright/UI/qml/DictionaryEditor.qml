import QtQuick
import QtQuick.Controls.Basic as B
import Hushwright.UI

// The entry editor sheet's content: reading and notation, trimmed on save;
// a refused save keeps the sheet open with the failure text.
Rectangle {
    id: root
    property EntryEditorModel editor
    signal cancelled()
    signal saveRequested()
    color: PamuliDesign.background
    radius: 10
    implicitWidth: 500
    implicitHeight: 406
    // Return in a field saves, as "保存" does.
    function saveByKey() {
        if (root.editor && root.editor.canSave) root.saveRequested()
    }

    Column {
        anchors { fill: parent; margins: 28 }
        spacing: 20
        Text {
            objectName: "editorTitle"
            text: root.editor ? root.editor.title : ""
            font: PamuliDesign.font(24, Font.Medium)
            color: PamuliDesign.ink
        }
        Text {
            objectName: "editorGuidance"
            width: parent.width
            text: PamuliDesign.lines(root.editor ? root.editor.guidance : "")
            font: PamuliDesign.font(13, Font.Normal)
            color: PamuliDesign.secondary
            wrapMode: Text.Wrap
        }
        Column {
            width: parent.width
            spacing: 8
            Text { text: "読み・認識された表記"; font: PamuliDesign.font(13, Font.Normal); color: PamuliDesign.ink }
            PamuliTextField {
                id: reading
                objectName: "editorReading"
                width: parent.width
                placeholderText: "例：ネクストジェイエス"
                font: PamuliDesign.font(13, Font.Normal)
                text: root.editor ? root.editor.reading : ""
                onAccepted: root.saveByKey()
                onTextEdited: if (root.editor) root.editor.reading = text
                Accessible.name: "読み・認識された表記"
                PamuliFieldFocus {}
            }
        }
        Column {
            width: parent.width
            spacing: 8
            Text { text: "正しい表記"; font: PamuliDesign.font(13, Font.Normal); color: PamuliDesign.ink }
            PamuliTextField {
                id: replacement
                objectName: "editorReplacement"
                width: parent.width
                placeholderText: "例：Next.js"
                font: PamuliDesign.font(13, Font.Normal)
                text: root.editor ? root.editor.replacement : ""
                onAccepted: root.saveByKey()
                onTextEdited: if (root.editor) root.editor.replacement = text
                Accessible.name: "正しい表記"
                PamuliFieldFocus {}
            }
        }
        Text {
            objectName: "editorFailure"
            visible: root.editor ? root.editor.failed : false
            width: parent.width
            text: PamuliDesign.lines("保存できませんでした。履歴の保存先を確認してください。")
            color: PamuliDesign.systemRed
            font: PamuliDesign.font(13, Font.Normal)
            wrapMode: Text.Wrap
        }
    }
    Row {
        anchors { right: parent.right; bottom: parent.bottom; margins: 28 }
        spacing: 8
        PamuliButton { objectName: "editorCancel"; text: "キャンセル"; onClicked: root.cancelled() }
        PamuliButton {
            objectName: "editorSave"
            text: "保存"
            primary: true
            enabled: root.editor ? root.editor.canSave : false
            onClicked: root.saveRequested()
        }
    }
}
