import QtQuick
import QtQuick.Layouts
import Hushwright.UI

// A collapsible section of a tab, bound to a flag of the page; its rows have no box and no rules.
PamuliDisclosure {
    bound: true
    font: PamuliDesign.font(13, Font.Normal)
    textColor: PamuliDesign.secondary
    Layout.fillWidth: true
}
