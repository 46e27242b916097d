#pragma once

#include <QWidget>

namespace velmora {

// Tells an unregistered device that new branch registrations are paused. It reads no
// view-model and refuses every back request.
class MaintenancePage : public QWidget {
public:
    explicit MaintenancePage(QWidget* parent = nullptr);

    static constexpr int kCardMaxWidth = 420;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};

} // namespace velmora
