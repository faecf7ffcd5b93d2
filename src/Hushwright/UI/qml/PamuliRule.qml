import QtQuick
import Hushwright.UI

Rectangle {
    implicitHeight: 1
    height: 1
    color: PamuliDesign.line
}
