// A library loaded at run time, as app.so and the plug-ins are: it reports the
// process-wide objects it sees through its own link to the platform library.
#include "platform/firebase_app.h"
#include "platform/platform_context.h"

extern "C" __attribute__((visibility("default"))) const void* probe_current_context()
{
    return velmora::PlatformContext::hasCurrent() ? &velmora::PlatformContext::current() : nullptr;
}

extern "C" __attribute__((visibility("default"))) const void* probe_default_app()
{
    return velmora::FirebaseApp::hasDefaultApp() ? velmora::FirebaseApp::defaultApp().get() : nullptr;
}
