/*
 * Paints a fallback icon at three sizes and hands it to Qt's theme lookup, which returns it when
 * the theme has no icon of that name.
 */
#include "platform/gui/program_icon.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>
#include <cctype>

QIcon ProgramIcon(const std::string& iconName, char initial, const QColor& colour) {
  QIcon drawn;
  for (int size : {16, 32, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    // At size 32 the margin is 2, the square 28 wide and the font 18 pixels.
    const qreal margin = size / 16.0;
    painter.drawRoundedRect(QRectF(margin, margin, size - 2 * margin, size - 2 * margin), size / 6.0, size / 6.0);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(size * 9 / 16);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter,
                     QString(QChar(static_cast<char>(std::toupper(static_cast<unsigned char>(initial))))));
    // Painting must end before the pixmap is shared with the icon.
    painter.end();
    drawn.addPixmap(pixmap);
  }
  return QIcon::fromTheme(QString::fromStdString(iconName), drawn);
}
