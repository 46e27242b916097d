// The choice of libmpv's audio output: see mpv_options.h.

#include "plugins/audio_player/mpv_options.h"

#include "support/logging.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

namespace velmora::audio {

namespace {

// The audio outputs of libmpv that play to a device or to nothing, and so write no file
// ("pcm", for one, writes audiodump.wav into the working directory).
constexpr std::string_view kDeviceOutputs[] = {"null", "pulse", "pipewire", "alsa", "jack", "sdl", "openal",
                                               "oss", "sndio"};

// The output VELMORA_AUDIO_OUTPUT names, when it is one of kDeviceOutputs; empty (the
// default device) otherwise.
QString audioOutputFromEnvironment()
{
    const QString requested = qEnvironmentVariable("VELMORA_AUDIO_OUTPUT");
    if (requested.isEmpty())
        return {};
    const std::string name = requested.toStdString();
    if (std::find(std::begin(kDeviceOutputs), std::end(kDeviceOutputs), name) != std::end(kDeviceOutputs))
        return requested;
    qCWarning(lcAudio, "VELMORA_AUDIO_OUTPUT=\"%s\" is not an audio output of this player; the default one plays",
              qUtf8Printable(requested.left(64)));
    return {};
}

} // namespace

QString chosenAudioOutput(const QString& requested)
{
    return requested.isEmpty() ? audioOutputFromEnvironment() : requested;
}

} // namespace velmora::audio
