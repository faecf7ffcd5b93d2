import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// The recording-key reaction test and the facts behind the permission verdict.
Rectangle {
    id: root
    required property ShortcutDiagnosticsModel model
    implicitHeight: column.implicitHeight + 36
    radius: 10
    color: PamuliDesign.subtle
    Component.onDestruction: model.disappear()

    ColumnLayout {
        id: column
        x: 18
        y: 18
        width: parent.width - 36
        spacing: 12

        ColumnLayout {
            visible: root.model.testBlockShown
            spacing: 12
            Text { text: root.model.statusLine; font: PamuliDesign.font(14, Font.Medium); color: PamuliDesign.ink }
            Text {
                visible: root.model.testActive
                text: "キーを押して、離してください。"
                font: PamuliDesign.font(12, Font.Normal)
                color: PamuliDesign.ink
            }
            Row {
                spacing: 8
                PamuliButton {
                    objectName: "keyTest"
                    text: root.model.testTitle
                    enabled: root.model.testEnabled
                    onClicked: root.model.pressTest()
                }
                PamuliPlainButton {
                    enabled: root.model.recheckEnabled
                    opacity: enabled ? 1 : 0.42
                    Accessible.name: "確認"
                    padding: 6
                    contentItem: Text { text: "確認"; font: PamuliDesign.font(13, Font.Normal); color: PamuliDesign.accent }
                    onClicked: root.model.recheck()
                }
            }
        }

        PamuliDisclosure {
            objectName: "keyDetails"
            title: "詳しい判定"
            font: PamuliDesign.font(12, Font.Normal)
            content: Component {
                ColumnLayout {
                    spacing: 8
                    Repeater {
                        model: root.model.detailLines
                        delegate: Text {
                            required property string modelData
                            Layout.fillWidth: true
                            text: modelData
                            font: PamuliDesign.font(11, Font.Normal)
                            color: PamuliDesign.secondary
                            wrapMode: Text.Wrap
                        }
                    }
                    TextEdit {
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        text: root.model.processIdentity
                        font: PamuliDesign.font(11, Font.Normal)
                        color: PamuliDesign.secondary
                        wrapMode: TextEdit.Wrap
                    }
                }
            }
        }
    }
}
