// Stand in for the four plug-ins linked into the executable: each writes its registration
// into the test engine's log.

#include "engine/velmora_engine.h"
#include "test_engine/test_engine_control.h"

#include <string>

namespace {

void recordRegistration(const char* plugin, VelmoraPluginRegistrar* registrar)
{
    velmora_test_engine_record(
        (std::string("register ") + plugin + " " + velmora_test_engine_registrar_name(registrar)).c_str());
}

} // namespace

extern "C" {

void VELMORA_CALL velmora_document_database_plugin_register(VelmoraPluginRegistrar* registrar)
{
    recordRegistration("document_database", registrar);
}

void VELMORA_CALL velmora_auth_plugin_register(VelmoraPluginRegistrar* registrar)
{
    recordRegistration("auth", registrar);
}

void VELMORA_CALL velmora_core_plugin_register(VelmoraPluginRegistrar* registrar)
{
    recordRegistration("core", registrar);
}

void VELMORA_CALL velmora_realtime_database_plugin_register(VelmoraPluginRegistrar* registrar)
{
    recordRegistration("realtime_database", registrar);
}

} // extern "C"
