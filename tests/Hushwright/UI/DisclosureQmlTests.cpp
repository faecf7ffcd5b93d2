// The disclosure section, self-contained and bound: it opens and closes from
// its header, builds its content only while open, and turns its chevron.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQuickItem>

#include "QmlHarness.h"

namespace {

using namespace Hushwright::UI;

// %1 is the starting value of the caller's flag and %2 says whether the section is bound to it.
// The counter built rises when a body is completed, so content created while the section is closed
// would show up as a number above 0.
constexpr const char* scene = R"(
Item {
    width: 400; height: 300
    property int built: 0
    property bool flag: %1
    PamuliDisclosure {
        id: section
        objectName: "section"
        width: 400
        title: "詳しい判定"
        bound: %2
        expanded: parent.flag
        onExpandedChanged: parent.flag = expanded
        content: Component { Rectangle { objectName: "body"; height: 40; Component.onCompleted: section.parent.built++ } }
    }
}
)";

// The content the section's loader holds now (none once it was dropped).
QObject* body(qmltest::QmlScene& s) { return s.item("disclosureContent")->property("item").value<QObject*>(); }

// The arguments of arg() follow the placeholders, flag first and then bound, which is the reverse
// of this function's own parameters.
QString build(bool bound, bool flag) { return QString(scene).arg(flag ? "true" : "false", bound ? "true" : "false"); }

// Flag and section both start closed. The two toggles end where they began, so the body must be
// checked in between: built goes from 0 to 1 on opening, and the loader's item is gone after
// closing.
TEST(Disclosure, SelfContainedStartsClosedAndBuildsItsContentOnlyWhileOpen) {
    qmltest::QmlScene s(build(false, false));
    ASSERT_TRUE(s.root()) << s.errors().toStdString();
    QObject* section = s.item("section");
    ASSERT_TRUE(section);
    EXPECT_FALSE(section->property("open").toBool());
    EXPECT_EQ(s.root()->property("built").toInt(), 0);
    QMetaObject::invokeMethod(section, "toggle");
    qmltest::settle(50);
    EXPECT_TRUE(section->property("open").toBool());
    EXPECT_EQ(s.root()->property("built").toInt(), 1);
    EXPECT_TRUE(body(s));
    QMetaObject::invokeMethod(section, "toggle");
    qmltest::settle(50);
    EXPECT_FALSE(section->property("open").toBool());
    EXPECT_FALSE(body(s));
    EXPECT_FALSE(s.root()->property("flag").toBool());  // the caller's flag is never written
    QAccessibleInterface* header = QAccessible::queryAccessibleInterface(s.item("disclosureHeader"));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->text(QAccessible::Description), "閉じています");
}

// The flag starts true, so the section must be open without any toggle. The single toggle then has
// to reach the flag as well as the section, which is what separates bound from self-contained.
TEST(Disclosure, BoundFollowsAndWritesTheCallersFlag) {
    qmltest::QmlScene s(build(true, true));
    ASSERT_TRUE(s.root()) << s.errors().toStdString();
    QObject* section = s.item("section");
    EXPECT_TRUE(section->property("open").toBool());  // shown at once
    EXPECT_TRUE(body(s));
    QAccessibleInterface* header = QAccessible::queryAccessibleInterface(s.item("disclosureHeader"));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->text(QAccessible::Description), "開いています");
    QMetaObject::invokeMethod(section, "toggle");
    qmltest::settle(50);
    EXPECT_FALSE(s.root()->property("flag").toBool());
    EXPECT_FALSE(body(s));
}

}  // namespace
