#pragma once

// The C++ side of a plug-in registrar: what a plug-in's registration function (declared
// in velmora_engine.h) does with the VelmoraPluginRegistrar it is given.
//
// A plug-in publishes a service into the engine's platform context at once (the audio
// player factory), or leaves a step that runs during the backend initialisation, once the
// backend app exists (the Firebase clients). The backend-core plug-in sets that
// initialisation's first step.

#include "velmora_engine.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <string>

namespace velmora {
class PlatformContext;
}

namespace velmora::engine {

// When a backend step runs: identity steps (the auth client) before client steps (the
// clients that sign in through it).
enum class BackendStage { identity, clients };

using BackendStep = std::function<QCoro::Task<void>(PlatformContext& context)>;

class PluginRegistrar {
public:
    // The registrar behind a C handle (which the engine made from one); null for null.
    static PluginRegistrar* from(VelmoraPluginRegistrar* handle)
    {
        return reinterpret_cast<PluginRegistrar*>(handle);
    }

    virtual const std::string& pluginName() const = 0;
    // The app's platform context, where services go.
    virtual PlatformContext& context() = 0;
    // Adds a step of the backend initialisation; steps run in stage order, and within a
    // stage in the order plug-ins registered them.
    virtual void addBackendStep(BackendStage stage, BackendStep step) = 0;
    // Sets the first step of the backend initialisation (it makes the context's app).
    virtual void setBackendInitialization(BackendStep step) = 0;

protected:
    ~PluginRegistrar() = default;
};

} // namespace velmora::engine
