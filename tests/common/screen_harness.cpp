/*
 * Drives widgets for screen tests: each user action (click, typing, a key press, showing a window)
 * sends Qt test events and then calls settle(), so the test sees the widgets after posted events
 * and deferred deletions have been handled. clippedTexts walks every child of a root and skips
 * those hidden at or below it. For labels and buttons it measures the text with the widget's font
 * against the widget's size, then checks that the widget's rectangle stays inside each ancestor up
 * to the root.
 */
#include "common/screen_harness.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QTest>

namespace velmora::testing {
namespace {

QString describe(const QWidget& widget)
{
    return widget.objectName().isEmpty() ? QString::fromLatin1(widget.metaObject()->className())
                                         : widget.objectName();
}

// Walks up from the widget, and any hidden widget on the way makes it not shown; reaching the root
// ends the walk, and a widget outside root counts as shown when its whole chain is visible.
bool isShown(const QWidget& widget, const QWidget& root)
{
    for (const QWidget* w = &widget; w; w = w->parentWidget()) {
        if (!w->isVisible())
            return false;
        if (w == &root)
            return true;
    }
    return true;
}

// Whether `rect` (in `widget`'s coordinates) lies inside every ancestor up to `root`.
bool insideAncestors(const QWidget& widget, const QWidget& root, QString* where)
{
    QRect area = widget.rect();
    const QWidget* child = &widget;
    for (const QWidget* parent = widget.parentWidget(); parent; parent = parent->parentWidget()) {
        // Offsets accumulate, so at each step area is in the parent's coordinates; e.g. a 50x20
        // widget at (10,5) in a 40-wide parent gives (10,5,50,20), which the parent's rectangle
        // cannot contain.
        area.translate(child->pos());
        if (!parent->rect().contains(area)) {
            *where = describe(*parent);
            return false;
        }
        if (parent == &root)
            break;
        child = parent;
    }
    return true;
}

} // namespace

QWidget& shown(QWidget& root, const QString& name)
{
    QWidget* widget = findByName(root, name);
    if (!widget || !widget->isVisible())
        throw std::runtime_error("no visible widget named " + name.toStdString());
    return *widget;
}

void click(QWidget& widget)
{
    QTest::mouseClick(&widget, Qt::LeftButton);
    settle();
}

void typeText(QWidget& widget, const QString& text)
{
    widget.setFocus(Qt::OtherFocusReason);
    for (const QChar character : text) {
        if (character.unicode() < 0x80)
            QTest::keyClick(&widget, character.toLatin1());
        else // a letter of another keyboard layout: a key Qt has no name for, with its text
            QTest::sendKeyEvent(QTest::Click, &widget, Qt::Key_unknown, QString(character), Qt::NoModifier);
    }
    settle();
}

void pressKey(QWidget& widget, Qt::Key key)
{
    QTest::keyClick(&widget, key);
    settle();
}

void settle()
{
    for (int round = 0; round < 3; ++round) {
        // Deferred deletions are sent explicitly; three rounds let work that one round posts run
        // in the next.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

void showAt(QWidget& window, int width, int height)
{
    window.resize(width, height);
    window.show();
    settle();
}

QString grabPng(QWidget& widget, const QString& name)
{
    const QString folder = QStringLiteral(VELMORA_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    widget.grab().save(path);
    return path;
}

std::vector<std::string> clippedTexts(QWidget& root)
{
    std::vector<std::string> problems;
    auto report = [&](const QWidget& widget, const QString& why) {
        problems.push_back((describe(widget) + QStringLiteral(": ") + why).toStdString());
    };
    const auto widgets = root.findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        if (!isShown(*widget, root))
            continue;
        QString text;
        int available = 0;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            text = label->text();
            if (text.isEmpty())
                continue;
            const QRect contents = label->contentsRect();
            const QFontMetrics metrics(label->font());
            if (label->wordWrap()) {
                // heightForWidth gives the wrapped text's height at the current width; one pixel
                // of slack absorbs rounding.
                if (label->heightForWidth(contents.width()) > contents.height() + 1)
                    report(*label, QStringLiteral("wrapped text taller than the label"));
                continue;
            }
            // (indent() > 0) is 0 or 1, so a negative indent subtracts nothing; e.g. width 100,
            // margin 2 and indent 3 leave 100 - 4 - 6 = 90 pixels.
            available = contents.width() - 2 * label->margin() - 2 * label->indent() * (label->indent() > 0);
            if (metrics.horizontalAdvance(text) > available)
                report(*label, QStringLiteral("text wider than the label"));
            if (metrics.height() > contents.height())
                report(*label, QStringLiteral("text taller than the label"));
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            text = button->text();
            if (text.isEmpty())
                continue;
            const QFontMetrics metrics(button->font());
            // A fixed 16 pixels is kept back for the button's padding rather than a value taken
            // from the style.
            if (metrics.horizontalAdvance(text) > button->width() - 16)
                report(*button, QStringLiteral("text wider than the button"));
            if (metrics.height() > button->height())
                report(*button, QStringLiteral("text taller than the button"));
        } else {
            continue;
        }
        QString where;
        if (!insideAncestors(*widget, root, &where))
            report(*widget, QStringLiteral("runs outside ") + where);
    }
    return problems;
}

} // namespace velmora::testing
