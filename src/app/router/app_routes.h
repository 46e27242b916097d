#pragma once

// The application's locations and the key of its top-level navigator.

#include <QString>

#include <string_view>

namespace velmora {

inline constexpr std::string_view kRegisterLocation = "/register";
inline constexpr std::string_view kMaintenanceLocation = "/maintenance";
inline constexpr std::string_view kPlayerLocation = "/player";

// Names a navigator; a navigator widget bears its label as its object name.
class NavigatorKey {
public:
    explicit NavigatorKey(QString label)
        : _label(std::move(label))
    {
    }
    const QString& label() const { return _label; }

private:
    QString _label;
};

// The one key of the top-level navigator, labelled "root", made on its first use.
const NavigatorKey& rootNavigatorKey();

} // namespace velmora
