#pragma once

// The application's entry, run once by the UI engine.

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

class QWidget;

namespace velmora {

// Step 2 of start-up: initialises the backend with the deployment's options. The engine's
// registry supplies it (the backend-core plug-in's initialisation); tests hand in
// createPlatformContext or a fake.
using BackendInitialization = std::function<QCoro::Task<void>()>;
// Step 7: takes the root widget and makes it the content of the engine's view.
using RootPresenter = std::function<void(std::unique_ptr<QWidget> root)>;

// Completes once the root component has been started; catches nothing.
QCoro::Task<void> main(BackendInitialization initializeBackend, RootPresenter presentRoot);

} // namespace velmora
