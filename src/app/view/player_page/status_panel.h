#pragma once

// The player screen's control area: in scheduled mode what plays, its progress, the
// playback error and the start and stop buttons; in manual mode the item at the manual
// index, a seek slider and the previous, play/pause and next buttons.

#include "support/duration.h"

#include <QSlider>
#include <QWidget>

#include <functional>
#include <optional>

class QBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedLayout;
class QToolButton;

namespace velmora {
class ProgressRing;
}

namespace velmora::detail {

class ElidedLabel;

// What the scheduled side shows.
struct ScheduledStatus {
    bool isRunning = false;
    bool isBusy = false;
    // A track is being started and nothing plays (shown as such, without progress).
    bool isStarting = false;
    std::optional<QString> currentTitle; // none: no current item
    Duration position = Duration::zero();
    Duration duration = Duration::zero();
    std::optional<QString> error;
    bool startAllowed = false;
    bool stopAllowed = false;
};

// What the manual side shows.
struct ManualStatus {
    std::optional<QString> title; // the item at the manual index
    bool playing = false;
    Duration position = Duration::zero();
    Duration duration = Duration::zero();
    std::optional<QString> error;
};

// A thin progress bar and, under it, the position at the left and the length at the
// right.
class ScheduledProgress final : public QWidget {
public:
    explicit ScheduledProgress(QWidget* parent);
    void setProgress(Duration position, Duration length);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QProgressBar* _bar;
    QLabel* _position;
    QLabel* _length;
};

// A slider whose press on the groove jumps to the pressed place and starts a drag there.
// The wheel passes through it to what lies under it; the keys step the handle, and
// `onKeyStepsReleased` follows the release of a key that moved it.
class SeekSlider final : public QSlider {
public:
    explicit SeekSlider(QWidget* parent);

    std::function<void()> onKeyStepsReleased;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    int valueAt(int x) const;

    bool _keyStepped = false;
};

// The manual transport. The slider follows the player except while the user drags it or
// steps it with the keys; the seek goes out once, when the drag ends or the key is
// released.
class ManualControls final : public QWidget {
public:
    explicit ManualControls(QWidget* parent);

    std::function<void(Duration)> onSeek;
    std::function<void()> onPrevious;
    std::function<void()> onPlayPause;
    std::function<void()> onNext;

    void setStatus(const ManualStatus& status);
    // Forgets a drag under way (its release seeks nowhere).
    void discardDrag();
    std::optional<double> dragValue() const { return _dragValue; }

private:
    void refreshValue();

    ManualStatus _status;
    std::optional<double> _dragValue;
    bool _applying = false;
    QLabel* _icon;
    ElidedLabel* _title;
    QLabel* _error;
    SeekSlider* _slider;
    QLabel* _position;
    QLabel* _length;
    QToolButton* _previous;
    QToolButton* _playPause;
    QToolButton* _next;
};

// The panel's content; `wide` stacks the two buttons (side column) or puts them side by
// side (under the list).
class StatusPanel final : public QWidget {
public:
    explicit StatusPanel(QWidget* parent);

    std::function<void()> onStart;
    std::function<void()> onStop;
    ManualControls& manual() const { return *_manual; }

    void setWide(bool wide);
    bool isWide() const { return _wide; }
    void showScheduled(const ScheduledStatus& status);
    void showManual(const ManualStatus& status);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showPage(QWidget* page);
    void placeSpinner();

    QStackedLayout* _stack;
    QWidget* _scheduled;
    QLabel* _statusIcon;
    ElidedLabel* _statusText;
    ScheduledProgress* _progress;
    QLabel* _error;
    QBoxLayout* _buttons;
    QPushButton* _start;
    ProgressRing* _startSpinner;
    QPushButton* _stop;
    ManualControls* _manual;
    bool _wide = true;
    std::optional<bool> _busyShown;
};

} // namespace velmora::detail
