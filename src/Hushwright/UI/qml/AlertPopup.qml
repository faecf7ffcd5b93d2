import QtQuick
import Hushwright.UI

// A confirmation alert with "キャンセル" and a confirming button ("削除" unless told
// otherwise), red while the action destroys something.
SheetPopup {
    id: alert
    property string title
    property string message
    property string confirmText: "削除"
    property bool destructive: true
    signal confirmed()
    width: 360
    height: column.implicitHeight + 40
    Column {
        id: column
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 20 }
        spacing: 12
        Text { width: parent.width; text: PamuliDesign.lines(alert.title); font: PamuliDesign.font(15, Font.Medium); color: PamuliDesign.ink; wrapMode: Text.Wrap }
        Text { width: parent.width; text: PamuliDesign.lines(alert.message); font: PamuliDesign.font(12, Font.Normal); color: PamuliDesign.secondary; wrapMode: Text.Wrap }
        Row {
            anchors.right: parent.right
            spacing: 8
            PamuliButton { objectName: "alertCancel"; text: "キャンセル"; onClicked: alert.dismissed() }
            PamuliButton { objectName: "alertDelete"; text: alert.confirmText; primary: !alert.destructive; destructive: alert.destructive; onClicked: alert.confirmed() }
        }
    }
}
