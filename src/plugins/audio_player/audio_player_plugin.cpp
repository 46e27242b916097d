// Registration of the audio-player plug-in: its factory goes into the app's context.

#include "engine/plugin_registrar.h"
#include "platform/platform_context.h"
#include "plugins/audio_player/mpv_audio_player.h"

extern "C" void velmora_audio_player_plugin_register(VelmoraPluginRegistrar* handle)
{
    if (auto* registrar = velmora::engine::PluginRegistrar::from(handle))
        registrar->context().audioPlayers = std::make_shared<velmora::MpvAudioPlayerFactory>();
}
