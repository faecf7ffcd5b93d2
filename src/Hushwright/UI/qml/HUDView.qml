import QtQuick
import QtQuick.Controls.Basic
import Hushwright.UI

// The floating recording indicator's content: a dark green pill at the
// bottom centre of its 400 × 220 panel. Everything it shows comes from `model`.
Item {
    id: root
    required property HudModel model
    readonly property bool reduced: model.reducedMotion
    width: 400
    height: 220
    Component.onCompleted: model.appear()
    Component.onDestruction: model.disappear()

    Item {
        id: pill
        objectName: "pill"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        width: root.model.pillWidth
        height: Math.max(root.model.pillMinHeight, body.implicitHeight + 24)
        Accessible.role: Accessible.Grouping
        Accessible.name: root.model.hudText
        Behavior on height {
            enabled: !root.reduced
            NumberAnimation { duration: PamuliDesign.springDuration(0.28, 0.85); easing: PamuliDesign.springEasing(0.28, 0.85) }
        }

        // Entrance and the failure shake.
        opacity: root.model.appeared || root.reduced ? 1 : 0
        scale: root.model.appeared || root.reduced ? 1 : 0.9
        transform: [
            Translate { y: root.model.appeared || root.reduced ? 0 : 12; Behavior on y { enabled: !root.reduced; NumberAnimation { duration: PamuliDesign.springDuration(0.32, 0.72); easing: PamuliDesign.springEasing(0.32, 0.72) } } },
            Translate { x: PamuliDesign.shakeOffset(shakePhase.value) }
        ]
        Behavior on opacity { enabled: !root.reduced; NumberAnimation { duration: PamuliDesign.springDuration(0.32, 0.72); easing: PamuliDesign.springEasing(0.32, 0.72) } }
        Behavior on scale { enabled: !root.reduced; NumberAnimation { duration: PamuliDesign.springDuration(0.32, 0.72); easing: PamuliDesign.springEasing(0.32, 0.72) } }

        QtObject {
            id: shakePhase
            property real value: root.reduced ? 0 : root.model.shake
            Behavior on value { enabled: !root.reduced; NumberAnimation { duration: 400 } }
        }

        Rectangle { anchors.fill: parent; radius: 18; color: Qt.rgba(32 / 255, 43 / 255, 36 / 255, 1) }
        Rectangle {
            anchors.fill: parent
            radius: 18
            color: root.model.tint
            opacity: root.model.tintOpacity
            Behavior on color { enabled: !root.reduced; ColorAnimation { duration: 250; easing: PamuliDesign.easeOutEasing } }
        }
        Loader {
            anchors.fill: parent
            active: root.model.showsConfetti
            sourceComponent: ConfettiBurst { trigger: root.model.celebration; spread: 1; count: 14 }
        }
        Rectangle {
            anchors.fill: parent
            radius: 18
            color: "transparent"
            border.width: 1
            border.color: Qt.rgba(root.model.tint.r, root.model.tint.g, root.model.tint.b, root.model.outlineOpacity)
        }

        Loader {
            id: body
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            anchors.topMargin: 12
            anchors.bottomMargin: 12
            sourceComponent: root.model.copyOnly ? copyOnlyBody : compactBody
        }
    }

    Component {
        id: compactBody
        Column {
            spacing: 5
            Row {
                visible: root.model.showsPartial
                height: visible ? 18 : 0
                width: parent.width
                spacing: 6
                Text { text: "途中"; color: Qt.rgba(1, 1, 1, 0.55); font: PamuliDesign.font(10, Font.Normal); anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "partial"
                    width: parent.width - x
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.model.recordingPartial
                    color: "white"
                    font: PamuliDesign.font(12, Font.Normal)
                    elide: Text.ElideLeft
                    maximumLineCount: 1
                    ToolTip.text: "途中結果（Qwen0.6B）。確定結果とは変わる場合があります。"
                }
            }
            Row {
                id: mainRow
                width: parent.width
                spacing: 10
                height: Math.max(28, status.implicitHeight)
                Item {
                    width: 36
                    height: 28
                    anchors.verticalCenter: parent.verticalCenter
                    Waveform {
                        visible: root.model.showsWaveform
                        anchors.centerIn: parent
                        heights: root.model.barHeights
                        animated: !root.reduced
                    }
                    Symbol {
                        id: icon
                        objectName: "indicator"
                        visible: !root.model.showsWaveform
                        anchors.centerIn: parent
                        name: root.model.indicatorSymbol
                        size: root.model.indicatorSize
                        tint: root.model.indicatorColor
                        transform: Translate { id: bounce }
                        SequentialAnimation on opacity {
                            running: root.model.indicatorMotion === "variableColor"
                            loops: Animation.Infinite
                            alwaysRunToEnd: false
                            NumberAnimation { from: 1; to: 0.35; duration: 600 }
                            NumberAnimation { from: 0.35; to: 1; duration: 600 }
                        }
                        Connections {
                            target: root.model
                            function onCelebrationChanged() { if (root.model.indicatorBounces) bounceAnimation.restart() }
                        }
                        SequentialAnimation {
                            id: bounceAnimation
                            NumberAnimation { target: bounce; property: "y"; to: -5; duration: 140; easing.type: Easing.OutQuad }
                            NumberAnimation { target: bounce; property: "y"; to: 0; duration: 260; easing.type: Easing.OutBounce }
                        }
                    }
                }
                Text {
                    id: status
                    objectName: "status"
                    width: parent.width - x - trailingBox.width - elapsed.width - (elapsed.visible ? 10 : 0) - (trailingBox.width > 0 ? 10 : 0)
                    anchors.verticalCenter: parent.verticalCenter
                    // Qt elides the head of one line only: streaming text is cut before it is laid out.
                    text: root.model.statusElideHead
                          ? PamuliDesign.elideHead(root.model.hudText, font, width, root.model.statusMaxLines)
                          : PamuliDesign.lines(root.model.hudText)
                    color: "white"
                    font: PamuliDesign.font(12, Font.Medium)
                    wrapMode: root.model.statusMaxLines > 1 ? Text.Wrap : Text.NoWrap
                    maximumLineCount: root.model.statusMaxLines
                    elide: Text.ElideRight
                    fontSizeMode: root.model.statusMayShrink ? Text.HorizontalFit : Text.FixedSize
                    minimumPixelSize: 10
                    // A wrapped status is balanced over its lines, so that no word is left alone on the last.
                    readonly property real oneLine: statusMetrics.advanceWidth
                    readonly property int lines: Math.max(1, Math.ceil(oneLine / Math.max(1, width)))
                    rightPadding: wrapMode === Text.Wrap && !root.model.statusElideHead && lines > 1
                                  && lines <= maximumLineCount
                                  ? Math.max(0, width - Math.ceil(oneLine / lines) - font.pixelSize * 1.5) : 0
                    TextMetrics { id: statusMetrics; font: status.font; text: root.model.hudText }
                }
                Text {
                    id: elapsed
                    objectName: "elapsed"
                    visible: root.model.recording
                    width: visible ? implicitWidth : 0
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.model.elapsedText
                    color: Qt.rgba(1, 1, 1, 0.75)
                    // The interface font's digits share one width, so the time does not jitter.
                    font: PamuliDesign.font(12, Font.Normal)
                }
                Item {
                    id: trailingBox
                    anchors.verticalCenter: parent.verticalCenter
                    width: trailingLoader.item ? trailingLoader.item.implicitWidth : 0
                    height: trailingLoader.item ? trailingLoader.item.implicitHeight : 0
                    Loader {
                        id: trailingLoader
                        sourceComponent: root.model.trailing === "stop" ? stopButton
                                       : root.model.trailing === "settings" ? settingsButton
                                       : root.model.trailing === "copy" ? copyButton : null
                    }
                }
            }
        }
    }

    Component {
        id: stopButton
        PamuliPlainButton {
            objectName: "stop"
            implicitWidth: 24
            implicitHeight: 24
            Accessible.role: Accessible.Button
            Accessible.name: "録音を停止"
            ToolTip.text: "停止"
            ToolTip.visible: hovered
            contentItem: Item { Symbol { anchors.centerIn: parent; name: "stop.fill"; tint: "white"; size: 15 } }
            onClicked: root.model.stopRecording()
        }
    }
    Component {
        id: settingsButton
        PamuliPlainButton {
            objectName: "settings"
            ownsDecoration: true
            leftPadding: 10
            rightPadding: 10
            topPadding: 5
            bottomPadding: 5
            Accessible.role: Accessible.Button
            Accessible.name: "設定を開く"
            contentItem: Text { text: "設定を開く"; color: "white"; font: PamuliDesign.font(12, Font.Medium) }
            background: Rectangle { radius: height / 2; color: Qt.rgba(1, 1, 1, 0.14) }
            onClicked: root.model.openSettingsForFailure()
        }
    }
    Component {
        id: copyButton
        CopyFeedbackButton {
            objectName: "copy"
            title: "コピー"
            compact: true
            contextID: root.model.lastText
            resetID: root.model.feedbackEpoch
            copyAction: function () { return root.model.copyLast() }
        }
    }
    Component {
        id: copyOnlyBody
        Column {
            spacing: 8
            Row {
                spacing: 8
                Symbol { anchors.verticalCenter: parent.verticalCenter; name: "doc.text"; tint: "white"; size: 14 }
                Text { anchors.verticalCenter: parent.verticalCenter; text: "自動入力していません"; color: "white"; font: PamuliDesign.font(12, Font.Medium) }
            }
            Rectangle {
                width: parent.width
                height: Math.min(96, result.implicitHeight + 16)
                radius: 8
                color: Qt.rgba(1, 1, 1, 0.08)
                Flickable {
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    anchors.topMargin: 8
                    anchors.bottomMargin: 8
                    contentHeight: result.implicitHeight
                    clip: true
                    ScrollBar.vertical: ScrollBar { policy: result.implicitHeight > 80 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
                    Text {
                        id: result
                        objectName: "result"
                        width: parent.width
                        text: root.model.lastText
                        color: "white"
                        wrapMode: Text.Wrap
                        lineHeightMode: Text.FixedHeight
                        lineHeight: 13 + 3 + 4
                        font: PamuliDesign.font(13, Font.Normal)
                    }
                }
            }
            Row {
                width: parent.width
                spacing: 10
                Text {
                    width: parent.width - copyAll.width - 10
                    anchors.verticalCenter: parent.verticalCenter
                    text: PamuliDesign.lines(root.model.blockedReason)
                    color: Qt.rgba(1, 1, 1, 0.65)
                    font: PamuliDesign.font(10, Font.Normal)
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
                CopyFeedbackButton {
                    id: copyAll
                    objectName: "copyAll"
                    title: "コピーする"
                    primary: true
                    contextID: root.model.lastText
                    resetID: root.model.feedbackEpoch
                    copyAction: function () { return root.model.copyLast() }
                }
            }
        }
    }
}
