/*
 * Translates between TFont and TColor values and Qt's fonts, colours and palettes. FontOf reads a
 * widget into a TFont and ApplyFont writes one back, both through the colour conversions here;
 * ParseColor turns design text into the same colour values. Heights are worked out in pixels, so
 * sizes in points go through the screen's resolution.
 */
#include "platform/gui/font.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>
#include <charconv>
#include <cmath>

#include "platform/gui/component.h"

namespace {

double LogicalDpi(const QWidget& widget) {
  if (const QScreen* screen = widget.screen()) return screen->logicalDotsPerInchY();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) return screen->logicalDotsPerInchY();
  return 96.0;
}

}  // namespace

std::optional<TColor> ParseColor(std::string_view text) {
  static constexpr std::pair<std::string_view, TColor> kNames[] = {
      {"clBlack", clBlack}, {"clMaroon", clMaroon}, {"clGreen", clGreen},   {"clOlive", clOlive},
      {"clNavy", clNavy},   {"clPurple", clPurple}, {"clTeal", clTeal},     {"clGray", clGray},
      {"clSilver", clSilver}, {"clRed", clRed},     {"clLime", clLime},     {"clYellow", clYellow},
      {"clBlue", clBlue},   {"clFuchsia", clFuchsia}, {"clAqua", clAqua},   {"clWhite", clWhite}};
  for (const auto& [name, value] : kNames)
    if (SameName(name, text)) return value;
  // No name matched, so the text must be a number. "$800080" is read in base 16 and gives the
  // value of clPurple.
  int base = 10;
  if (!text.empty() && text.front() == '$') {
    text.remove_prefix(1);
    base = 16;
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be used up: "12x", a lone "$", a minus sign and values above 24 bits are
  // all refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 0xFFFFFF)
    return std::nullopt;
  return value;
}

// Red sits in the lowest byte: 0x0000FF gives pure red, the reverse of the usual RRGGBB order.
QColor ToQColor(TColor color) { return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF); }

TColor FromQColor(const QColor& color) {
  return static_cast<TColor>(color.red()) | static_cast<TColor>(color.green()) << 8 |
         static_cast<TColor>(color.blue()) << 16;
}

TFont FontOf(const QWidget& widget) {
  const QFont font = widget.font();
  TFont result;
  result.Name = font.family().toStdString();
  // Qt reports a pixel size of -1 for a font set in points. Then 16 points at 96 dots per inch is
  // 16 * 96 / 72 = 21.33, rounded to a Height of -21.
  if (font.pixelSize() > 0)
    result.Height = -font.pixelSize();
  else
    result.Height = -static_cast<int>(std::lround(font.pointSizeF() * LogicalDpi(widget) / 72.0));
  result.Color = FromQColor(widget.palette().color(QPalette::WindowText));
  if (font.bold()) result.Style |= fsBold;
  if (font.italic()) result.Style |= fsItalic;
  if (font.underline()) result.Style |= fsUnderline;
  if (font.strikeOut()) result.Style |= fsStrikeOut;
  return result;
}

// An empty Name or a zero Height keeps what the widget has, while style and colour are always
// overwritten.
void ApplyFont(QWidget& widget, const TFont& font) {
  QFont qfont = widget.font();
  if (!font.Name.empty()) qfont.setFamily(QString::fromStdString(font.Name));
  if (font.Height < 0) {
    qfont.setPixelSize(-font.Height);
  } else if (font.Height > 0) {
    // A positive height is the whole cell: take the largest character height whose cell fits.
    int pixels = font.Height;
    // Counts down from the cell height, since the cell is normally taller than the character size.
    // It stops at 1 pixel even if that does not fit.
    for (; pixels > 1; --pixels) {
      qfont.setPixelSize(pixels);
      if (QFontMetrics(qfont).height() <= font.Height) break;
    }
    qfont.setPixelSize(pixels);
  }
  qfont.setBold(font.Style & fsBold);
  qfont.setItalic(font.Style & fsItalic);
  qfont.setUnderline(font.Style & fsUnderline);
  qfont.setStrikeOut(font.Style & fsStrikeOut);
  widget.setFont(qfont);
  QPalette palette = widget.palette();
  // Widgets draw their text with different palette roles, so all three are set for the colour to
  // show on labels, edits and buttons alike.
  palette.setColor(QPalette::WindowText, ToQColor(font.Color));
  palette.setColor(QPalette::Text, ToQColor(font.Color));
  palette.setColor(QPalette::ButtonText, ToQColor(font.Color));
  widget.setPalette(palette);
}
