// The source gate: see source_gate.h.

#include "plugins/audio_player/source_gate.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <system_error>

namespace velmora::audio {

namespace {

// How a local file that is a list of other sources begins (after blanks and a byte
// order mark): playlists, EDL and CUE sheets, concat lists, XML playlists.
constexpr const char* listSignatures[] = {
    "#EXTM3U", "#EXTINF", "[playlist]", "# mpv EDL", "ffconcat", "<?xml", "<asx", "<smil",
    "FILE \"", "REM ", "PERFORMER ", "TITLE ", "CATALOG ",
};

// Whether the first bytes of a local file read as a list of other sources.
bool readsAsList(const std::filesystem::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return false; // libmpv reports what it cannot open
    QByteArray head = file.read(256);
    if (head.startsWith("\xEF\xBB\xBF"))
        head.remove(0, 3);
    head = head.trimmed();
    for (const char* signature : listSignatures) {
        const QByteArray s(signature);
        if (head.left(s.size()).compare(s, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

std::string checkedLocation(const MediaSource& source)
{
    const QString& location = source.location();
    for (QChar c : location) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            throw AudioPlayerError("refused source: it contains control characters");
    }
    if (source.kind() == MediaSource::Kind::remoteAddress) {
        QUrl url(location, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty())
            throw AudioPlayerError("refused source: only http and https addresses can be played remotely");
        // The form that was checked (scheme and host lower-cased, every character
        // percent-encoded where it must be), so libmpv reads it the same way.
        return url.toString(QUrl::FullyEncoded).toStdString();
    }
    if (!location.startsWith('/'))
        throw AudioPlayerError("refused source: a local file must be given by its absolute path");
    std::error_code error;
    const std::filesystem::path path = std::filesystem::path(location.toStdString()).lexically_normal();
    if (!std::filesystem::is_regular_file(path, error))
        throw AudioPlayerError("refused source: " + location.toStdString() + " is not an existing regular file");
    if (readsAsList(path))
        throw AudioPlayerError("refused source: " + location.toStdString()
                               + " is a playlist (or another list of sources), not a playable file");
    return path.string();
}

} // namespace velmora::audio
