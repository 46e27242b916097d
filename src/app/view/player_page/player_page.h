#pragma once

#include <QWidget>

namespace velmora {

// The screen at "/player". For now a plain page with the product's name; the playback
// screen takes its place.
class PlayerPage : public QWidget {
public:
    explicit PlayerPage(QWidget* parent = nullptr);
};

} // namespace velmora
