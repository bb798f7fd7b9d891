/*
 * Paints the logo into a transparent, antialiased square pixmap: a gradient disc, a white-framed
 * screen on a stand, and three arcs beside it. Every coordinate is a fraction of size, so the
 * picture scales with it.
 */
#include "Logo.h"

#include <QPainter>
#include <QPainterPath>

namespace lumora {

QPixmap DrawLogo(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;

  // The disc.
  QRadialGradient disc(QPointF(s * 0.35, s * 0.3), s * 0.75);
  disc.setColorAt(0, QColor(0x4A, 0x90, 0xE2));
  disc.setColorAt(1, QColor(0x1A, 0x3F, 0x8F));
  p.setPen(Qt::NoPen);
  p.setBrush(disc);
  p.drawEllipse(QRectF(s * 0.02, s * 0.02, s * 0.96, s * 0.96));

  // The screen: a white frame on a small stand.
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(s * 0.2, s * 0.26, s * 0.42, s * 0.3), s * 0.03, s * 0.03);
  p.setBrush(QColor(0x1A, 0x3F, 0x8F));
  p.drawRect(QRectF(s * 0.24, s * 0.30, s * 0.34, s * 0.22));
  p.setBrush(Qt::white);
  p.drawRect(QRectF(s * 0.37, s * 0.56, s * 0.08, s * 0.08));
  p.drawRoundedRect(QRectF(s * 0.28, s * 0.63, s * 0.26, s * 0.05), s * 0.02, s * 0.02);

  // The voice: three arcs to the right of the screen.
  QPen arc(Qt::white, qMax<qreal>(1.0, s * 0.045), Qt::SolidLine, Qt::RoundCap);
  // At size 16 the width 16 × 0.045 = 0.72 is raised to one pixel.
  p.setPen(arc);
  p.setBrush(Qt::NoBrush);
  const QPointF centre(s * 0.62, s * 0.41);
  for (int i = 1; i <= 3; ++i) {
    const qreal r = s * 0.07 * i;
    // Qt counts angles in sixteenths of a degree from three o'clock, so each arc runs from -45° to
    // +45°, with radii of 0.07, 0.14 and 0.21 of size.
    p.drawArc(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), -45 * 16, 90 * 16);
  }
  p.end();
  return pixmap;
}

}  // namespace lumora
