/*
 * Checks the artwork from lookup to drawn pixels. Names go through a cache that keeps found images
 * and no misses; the provider parses an id into name and optional tint, then renders at the asked
 * size. The icon tests paint the finished icons and measure what can be seen, using the contrast
 * helpers below. The tests that load or draw artwork call ensureApplication() first.
 */
#include "Hushwright/UI/Images.h"

#include <gtest/gtest.h>

#include <cmath>

#include <QIcon>
#include <QPainter>

#include "QmlHarness.h"

namespace {

using namespace Hushwright::UI;

TEST(Images, EveryNamedArtworkIsInTheResource) {
    qmltest::ensureApplication();
    const char* names[] = {"hushwright-logo-black", "menu-brand", "menu-warning", "menu-clock", "menu-book",
                           "menu-plus", "menu-settings", "app-icon", "waveform", "mic", "mic.fill", "hourglass",
                           "ellipsis", "checkmark", "checkmark.circle", "checkmark.circle.fill", "doc.text",
                           "doc.on.doc", "exclamationmark.circle", "exclamationmark.triangle.fill", "stop.fill"};
    for (const char* name : names) {
        auto image = PamuliImageCache::image(name);
        ASSERT_TRUE(image) << name;
        EXPECT_EQ(PamuliImageCache::image(name), image) << "loaded once: " << name;
    }
}

TEST(Images, AbsentNamesAreNeverStored) {
    qmltest::ensureApplication();
    // The cache is shared by the whole process and may already hold images from other tests, so
    // the count is compared with its earlier value and not with zero.
    const std::size_t before = PamuliImageCache::count();
    // "mic" exists, so the path and the file ending are what must make its variants fail: a name
    // is matched as it stands.
    for (const char* name : {"no-such-image", "", "../images/mic", "mic.svg", "/etc/passwd"}) {
        EXPECT_FALSE(PamuliImageCache::image(name)) << name;
        EXPECT_FALSE(PamuliImageCache::image(name)) << name;
    }
    EXPECT_EQ(PamuliImageCache::count(), before);
}

TEST(Images, TemplatesAreTintedAtTheAskedSize) {
    qmltest::ensureApplication();
    PamuliImageProvider provider;
    QSize size;
    const QImage image = provider.requestImage("stop.fill?tint=d65c54", &size, QSize(48, 48));
    ASSERT_EQ(size, QSize(48, 48));
    const QColor centre = image.pixelColor(24, 24);
    // The mask drops alpha, which is checked separately; the tint has to come out exactly, not
    // blended.
    EXPECT_EQ(centre.rgb() & 0xFFFFFF, 0xD65C54u);
    EXPECT_EQ(centre.alpha(), 255);
    EXPECT_EQ(image.pixelColor(1, 1).alpha(), 0) << "the ground stays transparent";

    // One given side keeps the aspect ratio; no size gives the artwork's own.
    EXPECT_EQ(provider.requestImage("hushwright-logo-black", &size, QSize(274, 0)).size(), QSize(274, 56));
    EXPECT_EQ(provider.requestImage("mic", &size, QSize()).size(), QSize(24, 24));
    // Untinted: the artwork's own black.
    EXPECT_EQ(provider.requestImage("stop.fill", &size, QSize(24, 24)).pixelColor(12, 12).rgb() & 0xFFFFFF, 0u);
    EXPECT_TRUE(provider.requestImage("missing", &size, QSize(24, 24)).isNull());
}

TEST(Images, IdsCarryNameAndTint) {
    EXPECT_EQ(parseImageId("mic").name, "mic");
    EXPECT_FALSE(parseImageId("mic").tint);
    EXPECT_EQ(parseImageId("mic?tint=ffffff").tint->rgb(), QColor(Qt::white).rgb());
    // Not hexadecimal: the tint is left out rather than replaced by some colour.
    EXPECT_FALSE(parseImageId("mic?tint=zzzzzz").tint);
    // QColor itself would read "#fff" as white, so the parser has to insist on six digits.
    EXPECT_FALSE(parseImageId("mic?tint=fff").tint);
    EXPECT_EQ(imageSource("mic.fill", QColor(49, 93, 77)), "image://pamuli/mic.fill?tint=315d4d");
}

// WCAG contrast ratio of two opaque colours.
double contrast(QColor a, QColor b) {
    auto luminance = [](QColor c) {
        // Undoes the sRGB curve, since luminance is a weighted sum of linear light.
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double x = luminance(a), y = luminance(b);
    // The lighter colour goes on top, so argument order does not matter. White against black gives
    // 1.05 / 0.05 = 21, equal colours give 1.
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The status icon drawn over a panel: the share of its square that stands out
// from the panel by at least 3:1, the contrast a graphic needs to be seen.
double visibleShare(const QIcon& icon, QColor panel, int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    // The opaque ground lets soft icon edges blend with the panel, so they are judged as they
    // would appear.
    image.fill(panel);
    QPainter painter(&image);
    icon.paint(&painter, QRect(0, 0, side, side));
    // Painting has to be finished before the pixels are read.
    painter.end();
    int seen = 0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) seen += contrast(image.pixelColor(x, y), panel) >= 3.0;
    // Divides by the full square, so transparent parts of the icon count as unseen.
    return double(seen) / (side * side);
}

TEST(Images, TheStatusIconReadsOnLightAndDarkPanels) {
    qmltest::ensureApplication();
    // The same icon is held against every panel colour; none is picked to suit a light or dark
    // one.
    const QIcon icon = statusIcon();
    ASSERT_FALSE(icon.isNull());
    // Light and dark panels of common desktops, at the sizes trays ask for.
    for (QRgb panel : {0xffffffu, 0xf6f5f4u, 0x303030u, 0x000000u, 0x2e3440u})
        for (int side : {16, 22, 24, 32}) {
            SCOPED_TRACE(QColor(panel).name().toStdString() + " at " + std::to_string(side));
            // At 16 pixels the square has 256, so at least 39 of them must stand out.
            EXPECT_GE(visibleShare(icon, QColor(panel), side), 0.15);
        }
}

TEST(Images, TheApplicationIconDrawsAtTheSizesWindowsAndMenusAsk) {
    qmltest::ensureApplication();
    const QIcon icon = applicationIcon();
    ASSERT_FALSE(icon.isNull());
    for (int side : {16, 32, 48, 128}) {
        SCOPED_TRACE(side);
        const QImage image = icon.pixmap(side, side).toImage();
        // QIcon may return a smaller pixmap than asked for, so the size is checked before a pixel
        // is sampled.
        ASSERT_EQ(image.size(), QSize(side, side));
        // Samples the upper middle, (8, 4) at size 16 and (64, 32) at 128, so the same spot of the
        // artwork is tested at each size.
        EXPECT_GT(image.pixelColor(side / 2, side / 4).alpha(), 200) << "the badge is drawn";
    }
}

}  // namespace
