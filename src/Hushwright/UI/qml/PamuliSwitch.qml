import QtQuick
import QtQuick.Templates as T
import Hushwright.UI

// A switch named by its row title (hidden label): assistive technologies read the title.
T.Switch {
    id: control
    property string label
    // The shown state; a click asks for the other one through flipped() and changes nothing itself.
    property bool on: false
    signal flipped(bool on)
    checkable: false
    checked: on
    onClicked: flipped(!on)
    implicitWidth: 38
    implicitHeight: 22
    hoverEnabled: true
    opacity: enabled ? 1 : 0.42
    Accessible.role: Accessible.CheckBox
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: checked

    indicator: Rectangle {
        implicitWidth: 38
        implicitHeight: 22
        radius: 11
        // Off: an outlined track with a secondary knob, so it reads on any page.
        color: control.checked ? PamuliDesign.accent : PamuliDesign.line
        border.width: control.checked ? 0 : 1
        border.color: PamuliDesign.secondary
        Behavior on color { enabled: !PamuliDesign.reduceMotion; ColorAnimation { duration: 120 } }
        Rectangle {
            width: 18
            height: 18
            radius: 9
            y: 2
            x: control.checked ? parent.width - width - 2 : 2
            color: control.checked ? PamuliDesign.background : PamuliDesign.secondary
            Behavior on x { enabled: !PamuliDesign.reduceMotion; NumberAnimation { duration: 120; easing: PamuliDesign.easeOutEasing } }
        }
    }
    FocusRing { radius: 11; ringOpacity: control.visualFocus ? 1 : 0 }
}
