import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// "権限": the access checklist and the collapsed re-registration section.
ColumnLayout {
    id: tab
    required property SettingsViewModel page
    spacing: 20

    PermissionRowsView { Layout.fillWidth: true; model: tab.page.permissionRows }

    Text {
        objectName: "sessionRoutes"
        Layout.fillWidth: true
        Layout.leftMargin: 4
        text: PamuliDesign.lines(tab.page.permissionRows.routes)
        font: PamuliDesign.font(12, Font.Normal)
        color: PamuliDesign.secondary
        wrapMode: Text.Wrap
        lineHeight: 1.3
    }

    SettingsDetails {
        objectName: "permissionDetails"
        title: "権限の再登録"
        expanded: tab.page.permissionDetails
        onExpandedChanged: tab.page.permissionDetails = expanded
        content: Component {
            ColumnLayout {
                spacing: 12
                PermissionRecoveryView { Layout.fillWidth: true; model: tab.page.recovery }
                Text {
                    objectName: "permissionMessage"
                    visible: text.length > 0
                    Layout.fillWidth: true
                    text: PamuliDesign.lines(tab.page.controller.permissionMessage)
                    font: PamuliDesign.font(13, Font.Normal)
                    color: PamuliDesign.secondary
                    wrapMode: Text.Wrap
                }
            }
        }
    }
}
