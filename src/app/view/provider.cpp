/*
 * Answers lookups from the scope's entries, making lazy objects on demand, and tears them down in
 * two passes, so every object is disposed before any is destroyed.
 */
#include "app/view/provider.h"

namespace velmora {

ProviderScope::ProviderScope(QWidget* parent)
    : QWidget(parent)
{
}

ProviderScope::~ProviderScope()
{
    disposeCreated();
}

ChangeNotifier* ProviderScope::findErased(std::type_index type)
{
    for (auto& entry : _entries) {
        if (entry.type != type)
            continue;
        if (entry.existing)
            return entry.existing;
        // Once closed, a lazy object is never made again, so the lookup gets null.
        if (!entry.owned && !_closed)
            entry.owned = entry.make();
        return entry.owned.get();
    }
    return nullptr;
}

void ProviderScope::disposeCreated()
{
    if (!_closed) {
        _closed = true;
        _closing.notify();
        _closing.clear();
    }
    for (auto& entry : _entries) {
        if (entry.owned)
            entry.owned->dispose();
    }
    for (auto& entry : _entries)
        entry.owned.reset();
}

} // namespace velmora
