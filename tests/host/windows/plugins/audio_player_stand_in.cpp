// Stands in for the audio-player plug-in library beside the executable: writes its
// registration into the test engine's log.

#include "engine/velmora_engine.h"
#include "test_engine/test_engine_control.h"

#include <string>

void VELMORA_CALL velmora_audio_player_plugin_register(VelmoraPluginRegistrar* registrar)
{
    velmora_test_engine_record(
        (std::string("register audio_player ") + velmora_test_engine_registrar_name(registrar)).c_str());
}
