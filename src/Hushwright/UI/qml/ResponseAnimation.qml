import QtQuick
import Hushwright.UI

NumberAnimation {
    required property ControlResponse response
    duration: response.duration
    easing.type: Easing.BezierSpline
    easing.bezierCurve: response.curve
}
