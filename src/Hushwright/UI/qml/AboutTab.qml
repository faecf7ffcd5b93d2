import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Hushwright.UI

// "バージョン情報": the version and update section and, in developer mode, the support tools.
ColumnLayout {
    id: tab
    required property SettingsViewModel page
    readonly property AboutTabModel about: page.about
    spacing: 20

    // The update section draws the version line with its hidden seven-tap gesture.
    Loader {
        objectName: "updateSection"
        active: tab.about.section !== null
        visible: active
        Layout.fillWidth: true
        sourceComponent: UpdateSection { model: tab.about.section }
    }
    // Without update services (no bundle to update): the version line alone.
    Text {
        objectName: "versionLine"
        visible: tab.about.section === null
        text: tab.about.versionLine
        font: PamuliDesign.font(14, Font.Medium)
        color: PamuliDesign.ink
    }

    ColumnLayout {
        objectName: "developerSection"
        visible: tab.page.developerMode
        Layout.fillWidth: true
        spacing: 12
        opacity: visible ? 1 : 0
        Behavior on opacity { enabled: !PamuliDesign.reduceMotion; NumberAnimation { duration: 160; easing: PamuliDesign.easeInOutEasing } }

        RowLayout {
            Layout.fillWidth: true
            Text { text: "デバッグ情報"; font: PamuliDesign.font(13, Font.Medium); color: PamuliDesign.secondary }
            Item { Layout.fillWidth: true }
            PamuliPlainButton {
                objectName: "hideDeveloper"
                ownsDecoration: false
                Accessible.name: "隠す"
                padding: 4
                contentItem: Text { text: "隠す"; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.accent }
                onClicked: tab.page.developerMode = false
            }
        }
        Text {
            Layout.fillWidth: true
            text: PamuliDesign.lines("不具合を報告するときは、この内容をコピーして添えてください。音声・文章・履歴は含みません。")
            font: PamuliDesign.font(12, Font.Normal)
            color: PamuliDesign.secondary
            wrapMode: Text.Wrap
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: report.implicitHeight + 24
            radius: 8
            color: PamuliDesign.subtle
            border.width: 1
            border.color: PamuliDesign.line
            TextEdit {
                id: report
                x: 12
                y: 12
                width: parent.width - 24
                readOnly: true
                selectByMouse: true
                text: tab.about.debugReport
                font.family: "monospace"
                font.pixelSize: 11
                color: PamuliDesign.ink
                wrapMode: TextEdit.Wrap
            }
        }
        CopyFeedbackButton {
            title: "デバッグ情報をコピー"
            contextID: "debug-report"
            resetID: tab.about.feedbackEpoch
            copyAction: function () { return tab.about.copyDebugReport() }
        }
        PamuliRule { Layout.fillWidth: true; Layout.topMargin: 4; Layout.bottomMargin: 4 }
        Text { text: "入力の診断"; font: PamuliDesign.font(13, Font.Medium); color: PamuliDesign.ink }
        ShortcutDiagnosticsView { Layout.fillWidth: true; model: tab.page.diagnostics }
        PamuliButton {
            text: tab.about.probeTitle
            enabled: tab.about.probeEnabled
            onClicked: tab.about.runProbe()
        }
        Text {
            text: "専用の空欄へ固定文字を入力します。クリップボードは変更しません。"
            font: PamuliDesign.font(11, Font.Normal)
            color: PamuliDesign.secondary
        }
        Text {
            visible: tab.about.probeResult.length > 0
            text: tab.about.probeResult
            font: PamuliDesign.font(12, Font.Normal)
        }
        TextEdit {
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            text: tab.about.inputDiagnosticJSON
            font.family: "monospace"
            font.pixelSize: 11
            wrapMode: TextEdit.Wrap
        }
        Text {
            text: "直近の録音または専用テストだけ。本文・タイトル・URLは含みません。"
            font: PamuliDesign.font(11, Font.Normal)
            color: PamuliDesign.secondary
        }
    }
}
