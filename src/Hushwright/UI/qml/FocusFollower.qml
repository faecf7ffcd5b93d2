import QtQuick
import Hushwright.UI

// Keeps the keyboard's control in view: when the focus moves to an item inside
// `content`, `flickable` scrolls just enough to show it with a small margin.
Item {
    id: follower
    required property Flickable flickable
    required property Item content
    property real margin: 12
    visible: false

    function holds(item) {
        for (let p = item; p; p = p.parent)
            if (p === follower.content) return true
        return false
    }
    function reveal(item) {
        if (!item || !holds(item)) return
        const f = follower.flickable
        const r = item.mapToItem(f.contentItem, 0, 0, item.width, item.height)
        const last = Math.max(0, f.contentHeight - f.height)
        if (r.y - margin < f.contentY)
            f.contentY = Math.max(0, r.y - margin)
        else if (r.y + r.height + margin > f.contentY + f.height)
            f.contentY = Math.min(last, Math.max(0, r.y + r.height + margin - f.height))
    }
    Connections {
        target: follower.Window.window
        function onActiveFocusItemChanged() { follower.reveal(follower.Window.window.activeFocusItem) }
    }
}
