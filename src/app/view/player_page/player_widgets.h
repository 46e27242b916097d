#pragma once

// The player screen's small building blocks: the card panel, the day header, the blocked
// view, the change-branch dialog with the dimmed backdrop it is drawn on, and a one-line
// label that cuts its text with an ellipsis.

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QString>

#include <functional>

class QPushButton;

namespace velmora::detail {

// One line of text cut with an ellipsis when it does not fit; the text it stands for is
// its tooltip then. A title (outside text) is shaped by oneLineTitle and isolated: at most
// kMaxTitleCharacters of it are measured, elided or put into the tooltip, whatever its
// length, and the row stays one line high in its own direction.
class ElidedLabel final : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent);

    // A text of the program's own.
    void setFullText(const QString& text);
    // A title from outside, after `prefix` (a text of the program's own).
    void setTitle(const QString& title, const QString& prefix = {});
    // What the label stands for: the prefix and the title as given.
    QString fullText() const { return _prefix + _given; }
    bool isElided() const { return _elided; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void set(const QString& prefix, const QString& given, bool isTitle);
    void elide();

    QString _prefix;
    QString _given;
    // What is laid out: the title shaped to one bounded line, or the own text.
    QString _line;
    bool _isTitle = false;
    bool _cut = false;
    bool _elided = false;
    bool _hasText = false;
};

// `child` on a card with corners of radius 18, `padding` logical pixels inside its edge.
class Panel final : public QFrame {
public:
    Panel(QWidget* child, int padding, QWidget* parent);
};

// One row: a calendar icon, the weekday in large bold type and, at the far end, the date
// and clock in type whose digits all have the same width (the ticking clock does not
// shift).
class DayHeader final : public QWidget {
public:
    explicit DayHeader(QWidget* parent);
    void setTexts(const QString& dayLabel, const QString& dateTimeText);

private:
    QLabel* _dayLabel;
    QLabel* _dateTimeText;
};

// What fills the screen while another device holds the branch.
class ConnectionBlockedView final : public QWidget {
public:
    static constexpr int kMessageMaxWidth = 520;

    ConnectionBlockedView(std::function<void()> onRetry, std::function<void()> onChangeBranch, QWidget* parent);
    void setMessage(const QString& message);

private:
    QLabel* _message;
};

// A dimmed backdrop over the whole of its parent, holding one dialog in its middle. It
// takes every pointer event, so nothing under it can be operated while it is there.
class ModalBackdrop final : public QWidget {
public:
    explicit ModalBackdrop(QWidget* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void placeDialog();
};

// Asks before the device forgets its branch: a raised card on a ModalBackdrop over the
// screen, inside the window (never a window of its own), keeping the keyboard focus among
// its buttons. It ends with kChange ("Evet, Değiştir"), kKeep ("Vazgeç") or, closed any other
// way (Esc), Rejected (no answer); the backdrop goes with it.
class ChangeBranchDialog final : public QDialog {
public:
    static constexpr int kKeep = 2;
    static constexpr int kChange = QDialog::Accepted;
    static constexpr int kRadius = 28;

    // Over the whole of `screen`.
    explicit ChangeBranchDialog(QWidget* screen);

    void open() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPushButton* _keep = nullptr;
};

// A push button with an icon and a text in the theme's `role` (filled or outlined).
QPushButton* makeButton(const QString& text, const char* role, const char* name, QWidget* parent);

} // namespace velmora::detail
