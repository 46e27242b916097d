#pragma once

// Screen tests: find widgets by object name, click and type as a user would (Qt6::Test),
// write a screenshot into the build folder, and find texts that do not fit.

#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::testing {

// The widget named `name` at or below `root`, or null.
template <typename T = QWidget>
T* findByName(QWidget& root, const QString& name)
{
    if (root.objectName() == name)
        return qobject_cast<T*>(&root);
    return root.findChild<T*>(name);
}

// The visible widget named `name`; fails the test when there is none.
QWidget& shown(QWidget& root, const QString& name);

void click(QWidget& widget);
// Gives `widget` the focus and types `text` into it, a key per character (letters of any
// keyboard layout included).
void typeText(QWidget& widget, const QString& text);
void pressKey(QWidget& widget, Qt::Key key);
// Lets queued work run: posted events, deferred deletions, pending layouts.
void settle();

// Shows `window` at `width` by `height` logical pixels and lays it out.
void showAt(QWidget& window, int width, int height);

// Renders `widget` into <build>/screenshots/<name>.png and returns the path.
QString grabPng(QWidget& widget, const QString& name);

// Every visible label or button text under `root` that is cut short: elided, wider than
// its widget, taller than its widget at its width, or running outside a visible ancestor.
// Each entry names the widget and says why.
std::vector<std::string> clippedTexts(QWidget& root);

} // namespace velmora::testing
