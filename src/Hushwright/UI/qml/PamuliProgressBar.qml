import QtQuick
import QtQuick.Templates as T
import Hushwright.UI

// A thin progress bar: accent fill on a line-coloured track; without a known
// total a segment runs along it (still when motion is reduced).
T.ProgressBar {
    id: control
    implicitWidth: 200
    implicitHeight: 6
    background: Rectangle { implicitHeight: 6; radius: 3; color: PamuliDesign.line }
    contentItem: Item {
        implicitHeight: 6
        clip: true
        Rectangle {
            visible: !control.indeterminate
            width: parent.width * control.visualPosition
            height: parent.height
            radius: 3
            color: PamuliDesign.accent
        }
        Rectangle {
            id: runner
            visible: control.indeterminate
            width: parent.width * 0.3
            height: parent.height
            radius: 3
            color: PamuliDesign.accent
            XAnimator on x {
                running: control.indeterminate && control.visible && !PamuliDesign.reduceMotion
                from: -runner.width
                to: control.width
                duration: 1200
                loops: Animation.Infinite
            }
        }
    }
}
