#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace velmora {

// A small circular progress indicator: an arc that turns while it is shown.
class ProgressRing final : public QWidget {
public:
    ProgressRing(const QColor& color, int size, QWidget* parent);

    // Whether the arc is turning (it turns exactly while the ring is shown).
    bool isSpinning() const { return _timer.isActive(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QColor _color;
    QTimer _timer;
    int _angle = 0;
};

} // namespace velmora
