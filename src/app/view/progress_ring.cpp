/*
 * Draws a spinning open arc whose timer runs only while the widget is shown; each tick advances
 * the angle and repaints, and the paint places a 270-degree arc at that angle.
 */
#include "app/view/progress_ring.h"

#include <QPainter>

namespace velmora {

ProgressRing::ProgressRing(const QColor& color, int size, QWidget* parent)
    : QWidget(parent)
    , _color(color)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _timer.setInterval(16);
    QObject::connect(&_timer, &QTimer::timeout, this, [this] {
        _angle = (_angle + 8) % 360;
        update();
    });
}

void ProgressRing::showEvent(QShowEvent*)
{
    _timer.start();
}

void ProgressRing::hideEvent(QHideEvent*)
{
    _timer.stop();
}

void ProgressRing::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(_color, width() > 20 ? 2.5 : 2.0);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
    // Qt measures arcs in sixteenths of a degree; negating the growing angle turns the arc
    // clockwise.
    painter.drawArc(ring, -_angle * 16, 270 * 16);
}

} // namespace velmora
