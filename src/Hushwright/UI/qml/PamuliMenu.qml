import QtQuick
import QtQuick.Templates as T
import Hushwright.UI

// A context or pop-up menu in the design's colours, with rounded corners.
T.Menu {
    id: control
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, contentHeight + topPadding + bottomPadding)
    padding: 5
    margins: 0
    delegate: PamuliMenuItem {}
    contentItem: ListView {
        implicitHeight: contentHeight
        model: control.contentModel
        interactive: Window.window ? contentHeight + control.topPadding + control.bottomPadding > Window.window.height : false
        clip: true
        currentIndex: control.currentIndex
    }
    background: Rectangle {
        implicitWidth: 180
        radius: 8
        color: PamuliDesign.background
        border.width: 1
        border.color: PamuliDesign.line
    }
}
