#pragma once
// The eight colour tokens every view draws with, the interface font, and the
// version strings of the build. Pure values; PamuliDesign publishes them to QML.
//
//   auto ink = UI::resolve(UI::ColorToken::ink, UI::Appearance::dark);   // (241, 245, 242)
//   QFont f = UI::interfaceFont(13, QFont::DemiBold, "DejaVu Sans");     // cascades to the CJK Medium face

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <QFont>
#include <QString>
#include <QStringList>

namespace Hushwright::UI {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(Rgb, Rgb) = default;
};

// A 24-bit sRGB number: red in bits 16-23, green 8-15, blue 0-7.
constexpr Rgb rgb(std::uint32_t v) {
    return {std::uint8_t((v >> 16) & 0xFF), std::uint8_t((v >> 8) & 0xFF), std::uint8_t(v & 0xFF)};
}

enum class Appearance { light, dark };
enum class ColorToken { background, rail, subtle, line, ink, secondary, accent, soft };

struct ColorPair {
    std::uint32_t light;
    std::uint32_t dark;
};

ColorPair tokenValues(ColorToken token);
constexpr Rgb resolve(ColorPair pair, Appearance appearance) {
    return rgb(appearance == Appearance::dark ? pair.dark : pair.light);
}
inline Rgb resolve(ColorToken token, Appearance appearance) { return resolve(tokenValues(token), appearance); }

// GSettings' color-scheme: only "prefer-dark" is dark; any other value, or no
// schema at all, is light.
Appearance appearanceForColorScheme(const std::optional<std::string>& colorScheme);

// The CJK face that draws what the system font lacks: Medium from medium
// weight up (semibold and bold too), Regular below (light and thinner too).
QString japaneseFamilyFor(int weight);
// The interface font: the system family first, cascading to the Japanese face.
// Sizes are in logical pixels (one design point each).
QFont interfaceFont(double size, int weight, const QString& systemFamily);

// The Noto CJK files the interface font cascades to; registerFonts() adds the
// ones that exist to the application's font database. A missing file is
// skipped silently. Returns how many were added.
int registerFonts(const QStringList& files);
QStringList defaultFontFiles();

// Marketing version and build number of this build; "—" when absent.
QString versionOrDash(std::string_view value);
QString appShortVersion();
QString appBuildVersion();

}  // namespace Hushwright::UI
