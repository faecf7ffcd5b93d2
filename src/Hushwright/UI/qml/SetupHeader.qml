import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// The header of the three numbered steps: "ステップ n / 3", the title, the subtitle.
ColumnLayout {
    id: root
    property int step: 1
    property string title
    property string subtitle
    spacing: 6
    Layout.fillWidth: true

    Text {
        objectName: "setupStep"
        text: "ステップ " + root.step + " / 3"
        font: PamuliDesign.font(11, Font.Medium)
        color: PamuliDesign.accent
    }
    Text {
        id: titleText
        objectName: "setupTitle"
        Layout.fillWidth: true
        text: PamuliDesign.lines(root.title)
        font: PamuliDesign.font(24, Font.Medium)
        color: PamuliDesign.ink
        wrapMode: Text.Wrap
        Accessible.role: Accessible.Heading
        Behavior on text {
            enabled: !PamuliDesign.reduceMotion
            SequentialAnimation {
                NumberAnimation { target: titleText; property: "opacity"; to: 0; duration: 90 }
                PropertyAction {}
                NumberAnimation { target: titleText; property: "opacity"; to: 1; duration: 150 }
            }
        }
    }
    Text {
        Layout.fillWidth: true
        text: PamuliDesign.lines(root.subtitle)
        font: PamuliDesign.font(13, Font.Normal)
        color: PamuliDesign.secondary
        wrapMode: Text.Wrap
    }
}
