import QtQuick
import Hushwright.UI

NumberAnimation {
    required property ControlResponse response
    duration: response.duration
    easing: response.easing
}
