#include "app/main.h"

#include <QLabel>

namespace velmora {

// Until the start-up sequence and the screens exist: the backend is initialised and a
// plain placeholder is shown.
QCoro::Task<void> main(BackendInitialization initializeBackend, RootPresenter presentRoot)
{
    co_await initializeBackend();
    auto root = std::make_unique<QLabel>(QStringLiteral("Velmora"));
    root->setObjectName(QStringLiteral("velmora_placeholder_root"));
    root->setAlignment(Qt::AlignCenter);
    presentRoot(std::move(root));
}

} // namespace velmora
