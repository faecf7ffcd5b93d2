import QtQuick
import QtQuick.Templates as T
import Hushwright.UI

// The popover's card: header, status, the week, one primary action, the rows and the footer.
Rectangle {
    id: root
    property MenuPopoverModel model
    readonly property MenuPopoverSession session: model ? model.session : null
    width: 320
    height: column.implicitHeight + 24
    radius: 14
    color: PamuliDesign.background
    border.color: PamuliDesign.line
    border.width: 1
    clip: true
    focus: true
    Accessible.role: Accessible.Pane
    Accessible.name: "Hushwright"

    function isFocused(action) { return root.session && root.session.focus === action }

    Column {
        id: column
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 10

        Item {
            width: parent.width
            height: 24
            MenuAsset {
                name: "brand"
                width: 100
                height: 23
                anchors.verticalCenter: parent.verticalCenter
                tint: PamuliDesign.ink
                Accessible.ignored: false
                Accessible.role: Accessible.StaticText
                Accessible.name: "Hushwright"
            }
            Row {
                anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                spacing: 5
                Rectangle {
                    id: dot
                    width: 6; height: 6; radius: 3
                    anchors.verticalCenter: parent.verticalCenter
                    color: root.model && root.model.dotWarning ? Qt.rgba(0.78, 0.52, 0.16, 1) : PamuliDesign.accent
                    SequentialAnimation on scale {
                        running: root.model && root.model.dotPulses && !PamuliDesign.reduceMotion
                        loops: Animation.Infinite
                        NumberAnimation { to: 1.35; duration: 1400; easing.type: Easing.InOutQuad }
                        NumberAnimation { to: 1; duration: 1400; easing.type: Easing.InOutQuad }
                    }
                }
                Text {
                    objectName: "headerLabel"
                    text: root.model ? root.model.headerLabel : ""
                    font: PamuliDesign.font(12, Font.Normal)
                    color: PamuliDesign.secondary
                }
            }
        }

        // Update notice: a staged update restarts into it, a found one opens the version tab.
        PamuliPlainButton {
            id: updateNotice
            objectName: "menuUpdateNotice"
            visible: root.model && root.model.hasUpdateNotice
            width: parent.width
            height: 32
            ownsDecoration: true
            text: root.model ? root.model.updateText : ""
            Accessible.name: root.model ? root.model.updateAccessibleName : ""
            onClicked: root.model.activateUpdateNotice()
            readonly property bool prepared: root.model && root.model.updatePrepared
            readonly property color ink: prepared ? PamuliDesign.background : PamuliDesign.accent
            contentItem: Item {
                Symbol {
                    x: 10
                    anchors.verticalCenter: parent.verticalCenter
                    name: updateNotice.prepared ? "sparkles" : "arrow.down.circle.fill"
                    size: 14
                    tint: updateNotice.ink
                }
                Text {
                    objectName: "menuUpdateNoticeText"
                    x: 32
                    width: parent.width - x - updateButtonText.implicitWidth - 18
                    anchors.verticalCenter: parent.verticalCenter
                    text: updateNotice.text
                    // The version comes from the update server: never markup.
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: PamuliDesign.font(12, Font.Medium)
                    color: updateNotice.ink
                }
                Text {
                    id: updateButtonText
                    anchors { right: parent.right; rightMargin: 10; verticalCenter: parent.verticalCenter }
                    text: root.model ? root.model.updateButton : ""
                    font: PamuliDesign.font(12, Font.Medium)
                    color: updateNotice.ink
                }
            }
            background: Rectangle {
                radius: 8
                color: updateNotice.prepared ? PamuliDesign.accent : Qt.rgba(PamuliDesign.accent.r, PamuliDesign.accent.g, PamuliDesign.accent.b, 0.12)
            }
        }

        // Status
        Text {
            visible: root.model && root.model.status === "busy"
            width: parent.width
            text: PamuliDesign.lines(root.model ? root.model.hudText : "")
            font: PamuliDesign.font(14, Font.Medium)
            color: PamuliDesign.ink
            wrapMode: Text.Wrap
        }
        Column {
            visible: root.model && (root.model.status === "recovery" || root.model.status === "permission")
            width: parent.width
            spacing: 4
            Row {
                spacing: 8
                MenuAsset {
                    visible: root.model && root.model.status === "recovery"
                    name: "warning"
                    template: false
                    width: 16; height: 16
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "statusTitle"
                    text: root.model ? root.model.statusTitle : ""
                    font: PamuliDesign.font(14, Font.Medium)
                    color: PamuliDesign.ink
                }
            }
            Text {
                width: parent.width
                text: PamuliDesign.lines(root.model ? root.model.statusDetail : "")
                font: PamuliDesign.font(12, Font.Normal)
                color: PamuliDesign.secondary
                wrapMode: Text.Wrap
            }
        }
        Row {
            visible: root.model && root.model.status === "ready"
            spacing: 7
            Rectangle {
                height: 23
                width: keyCap.implicitWidth + 12
                radius: 5
                color: PamuliDesign.subtle
                border.color: PamuliDesign.line
                Text { id: keyCap; anchors.centerIn: parent; text: root.model ? root.model.shortcutLabel : ""; font.pixelSize: 12; color: PamuliDesign.ink }
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: root.model ? root.model.statusDetail : ""
                font: PamuliDesign.font(12, Font.Normal)
                color: PamuliDesign.secondary
            }
        }

        WeekStatsCard {
            objectName: "weekStats"
            visible: root.model && root.model.showsStats
            width: parent.width
            model: root.model
        }

        PamuliPlainButton {
            id: primary
            objectName: root.model && root.model.primaryAction === "prepare" ? "pamuli.menu.prepare" : "menuPrimaryAction"
            visible: root.model && root.model.hasPrimary
            width: parent.width
            height: 34
            ownsDecoration: true
            text: root.model ? root.model.primaryLabel : ""
            Accessible.name: text
            onClicked: root.model.execute(root.model.primaryAction)
            contentItem: Text {
                text: primary.text
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                font: PamuliDesign.font(13, Font.Medium)
                color: root.model && root.model.primaryIsPrimary ? PamuliDesign.background : PamuliDesign.ink
            }
            background: Rectangle {
                radius: 6
                color: root.model && root.model.primaryIsPrimary ? PamuliDesign.accent : PamuliDesign.background
                border.width: root.model && root.model.primaryIsPrimary ? 0 : 1
                border.color: PamuliDesign.line
                FocusRing {
                    radius: 6
                    ringOpacity: root.model && root.isFocused(root.model.primaryAction) ? 0.7 : 0
                    onFill: root.model && root.model.primaryIsPrimary
                }
            }
        }

        PamuliRule { width: parent.width }

        Column {
            width: parent.width
            spacing: 1
            Repeater {
                model: root.model ? root.model.rows : []
                PamuliPlainButton {
                    id: rowButton
                    required property var modelData
                    objectName: modelData.objectName
                    width: parent.width
                    height: 30
                    text: modelData.title
                    Accessible.name: modelData.title
                    onClicked: root.model.execute(modelData.action)
                    background: Rectangle {
                        radius: 7
                        color: root.isFocused(rowButton.modelData.action) ? PamuliDesign.soft : "transparent"
                    }
                    contentItem: Item {
                        MenuAsset {
                            x: 8
                            anchors.verticalCenter: parent.verticalCenter
                            name: rowButton.modelData.icon
                            tint: PamuliDesign.secondary
                        }
                        Text {
                            x: 34
                            anchors.verticalCenter: parent.verticalCenter
                            text: rowButton.modelData.title
                            font: PamuliDesign.font(13, Font.Medium)
                            color: PamuliDesign.ink
                        }
                        Text {
                            anchors { right: parent.right; rightMargin: 8; verticalCenter: parent.verticalCenter }
                            text: rowButton.modelData.shortcut
                            font: PamuliDesign.font(12, Font.Normal)
                            color: PamuliDesign.secondary
                        }
                    }
                }
            }
        }

        PamuliRule { width: parent.width }

        Item {
            width: parent.width
            height: 22
            PamuliPlainButton {
                id: versionButton
                objectName: "menuVersion"
                height: 22
                text: root.model ? root.model.versionText : ""
                Accessible.name: "バージョンと更新"
                Accessible.description: root.model ? root.model.versionHelp : ""
                onClicked: root.model.execute("version")
                contentItem: Text { text: versionButton.text; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.secondary; verticalAlignment: Text.AlignVCenter }
                background: Rectangle { radius: 5; color: root.isFocused("version") ? PamuliDesign.soft : "transparent" }
            }
            PamuliPlainButton {
                id: quitButton
                objectName: "menuQuit"
                anchors.right: parent.right
                height: 22
                text: "終了"
                Accessible.name: "終了"
                onClicked: root.model.execute("quit")
                contentItem: Text { text: "終了"; font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.secondary; verticalAlignment: Text.AlignVCenter }
                background: Rectangle { radius: 5; color: root.isFocused("quit") ? PamuliDesign.soft : "transparent" }
            }
        }
    }
}
