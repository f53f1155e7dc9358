// TFont and TColor: a control's font and text colour as the designs state them.
//
// Colours are 0x00BBGGRR values (clPurple is red 128, green 0, blue 128). A font's Height is the
// design's figure: negative for the character height in pixels (-21 is 16 points at 96 dots
// per inch), positive for the height of the whole character cell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QColor;
class QFont;
class QWidget;

using TColor = uint32_t;

inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clOlive = 0x008080;
inline constexpr TColor clNavy = 0x800000;
inline constexpr TColor clPurple = 0x800080;
inline constexpr TColor clTeal = 0x808000;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clSilver = 0xC0C0C0;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clYellow = 0x00FFFF;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clFuchsia = 0xFF00FF;
inline constexpr TColor clAqua = 0xFFFF00;
inline constexpr TColor clWhite = 0xFFFFFF;

// Font styles, combined with |.
using TFontStyles = unsigned;
inline constexpr TFontStyles fsBold = 1;
inline constexpr TFontStyles fsItalic = 2;
inline constexpr TFontStyles fsUnderline = 4;
inline constexpr TFontStyles fsStrikeOut = 8;

struct TFont {
  std::string Name;
  int Height = 0;
  TColor Color = clBlack;
  TFontStyles Style = 0;
};

// A design colour: a name ("clPurple", any letter case), "$BBGGRR" hexadecimal or a decimal
// number. nullopt for anything else.
std::optional<TColor> ParseColor(std::string_view text);

QColor ToQColor(TColor color);
TColor FromQColor(const QColor& color);

// The font a widget shows, and giving a widget its own font (family, height, style and the text
// colour of its palette).
TFont FontOf(const QWidget& widget);
void ApplyFont(QWidget& widget, const TFont& font);
