/*
 * Holds the light and dark values behind each colour token, picks the appearance from a
 * colour-scheme name, and builds the interface font with its Japanese fallback. registerFonts()
 * has to run after the Qt application object exists, since it fills that application's font
 * database; interfaceFont() refers to the faces by family name only.
 */
#include "Hushwright/UI/DesignTokens.h"

#include <algorithm>

#include <QFile>
#include <QFontDatabase>

namespace Hushwright::UI {

ColorPair tokenValues(ColorToken token) {
    switch (token) {
    case ColorToken::background: return {0xFFFFFF, 0x1E2520};
    case ColorToken::rail: return {0xF6F7F6, 0x191F1B};
    case ColorToken::subtle: return {0xFAFBFA, 0x151A17};
    case ColorToken::line: return {0xE3E7E4, 0x333F37};
    case ColorToken::ink: return {0x222925, 0xF1F5F2};
    case ColorToken::secondary: return {0x657169, 0xACBAB0};
    case ColorToken::accent: return {0x315D4D, 0xAFD0BA};
    case ColorToken::soft: return {0xEAF2ED, 0x293C30};
    }
    // Reached only by a value outside the enumerators, which then draws as background.
    return {0xFFFFFF, 0x1E2520};
}

Appearance appearanceForColorScheme(const std::optional<std::string>& colorScheme) {
    return colorScheme && *colorScheme == "prefer-dark" ? Appearance::dark : Appearance::light;
}

QString japaneseFamilyFor(int weight) {
    // QFont::Medium is 500 in Qt 6, so 500 picks the Medium face and 499 the regular one.
    return weight >= QFont::Medium ? QStringLiteral("Noto Sans CJK JP Medium") : QStringLiteral("Noto Sans CJK JP");
}

QFont interfaceFont(double size, int weight, const QString& systemFamily) {
    QFont font;
    QStringList families;
    if (!systemFamily.isEmpty()) families << systemFamily;
    families << japaneseFamilyFor(weight);
    font.setFamilies(families);
    // Rounds half up: 12.5 becomes 13. Qt rejects pixel sizes of zero or less, so 0.3, which
    // rounds to 0, is raised to 1.
    font.setPixelSize(std::max(1, int(size + 0.5)));
    // Qt 6 accepts weights from 1 to 1000.
    font.setWeight(QFont::Weight(std::clamp(weight, 1, 1000)));
    return font;
}

QStringList defaultFontFiles() {
    return {QStringLiteral("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"),
            QStringLiteral("/usr/share/fonts/opentype/noto/NotoSansCJK-Medium.ttc")};
}

int registerFonts(const QStringList& files) {
    int added = 0;
    for (const QString& file : files) {
        if (!QFile::exists(file)) continue;
        // The call returns -1 for a file Qt cannot load, so a file that exists but is unusable is
        // not counted.
        if (QFontDatabase::addApplicationFont(file) >= 0) ++added;
    }
    return added;
}

QString versionOrDash(std::string_view value) {
    // The size is passed along because a string_view need not end in a zero byte.
    return value.empty() ? QStringLiteral("—") : QString::fromUtf8(value.data(), qsizetype(value.size()));
}

#ifndef HUSHWRIGHT_SHORT_VERSION
#define HUSHWRIGHT_SHORT_VERSION ""
#endif
#ifndef HUSHWRIGHT_BUILD_NUMBER
#define HUSHWRIGHT_BUILD_NUMBER ""
#endif

QString appShortVersion() { return versionOrDash(HUSHWRIGHT_SHORT_VERSION); }
QString appBuildVersion() { return versionOrDash(HUSHWRIGHT_BUILD_NUMBER); }

}  // namespace Hushwright::UI
