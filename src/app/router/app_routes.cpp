/*
 * Supplies the root navigator key, built once on first use and reused after that.
 */
#include "app/router/app_routes.h"

namespace velmora {

const NavigatorKey& rootNavigatorKey()
{
    static const NavigatorKey key(QStringLiteral("root"));
    return key;
}

} // namespace velmora
