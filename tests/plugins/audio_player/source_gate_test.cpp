// The source gate of the audio player, without libmpv: which addresses and files pass,
// and the form libmpv would be given of each.

#include "plugins/audio_player/source_gate.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

using namespace velmora;
using velmora::audio::checkedLocation;

namespace {

constexpr const char* refused = "refused";

// What the gate makes of `source`: the form libmpv is given, or "refused".
std::string gated(const MediaSource& source)
{
    try {
        return checkedLocation(source);
    } catch (const AudioPlayerError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("refused source: ", 0), 0u) << error.what();
        return refused;
    }
}

struct Case {
    const char* location;
    const char* expected; // the form libmpv is given, or `refused`
};

TEST(SourceGate, RemoteAddressesOnlyHttpAndHttpsWithAHost)
{
    const QString longPath = QString(70000, QChar(u'a'));
    const Case cases[] = {
        {"http://127.0.0.1:8080/a.ogg", "http://127.0.0.1:8080/a.ogg"},
        {"https://media.example.org/tracks/a.ogg?sig=abc&exp=1", "https://media.example.org/tracks/a.ogg?sig=abc&exp=1"},
        // Scheme and host lower-cased, the path as given.
        {"HTTPS://Media.Example.ORG/Tracks/A.ogg", "https://media.example.org/Tracks/A.ogg"},
        {"http://[::1]:8080/a.ogg", "http://[::1]:8080/a.ogg"},
        // Every character percent-encoded where it must be, so libmpv reads what was checked.
        {"http://example.org/%C3%A7alma.ogg", "http://example.org/%C3%A7alma.ogg"},
        {"http://example.org/çalma%20şarkı.ogg", "http://example.org/%C3%A7alma%20%C5%9Fark%C4%B1.ogg"},
        {"http://example.org/a.ogg#frag#ment", "http://example.org/a.ogg#frag%23ment"},
        {"http://bücher.example/a.ogg", "http://xn--bcher-kva.example/a.ogg"},
        // Credentials pass with the address; the host is the one after them, as libmpv reads it.
        {"http://user:secret@example.org/a.ogg", "http://user:secret@example.org/a.ogg"},
        {"http://127.0.0.1@example.org/a.ogg", "http://127.0.0.1@example.org/a.ogg"},
        {"http://example.org\\@127.0.0.1/a.ogg", refused},
        // No host, no scheme, or a scheme of libmpv's own or of another protocol.
        {"http:///no-host", refused},
        {"http://", refused},
        {"http:example.org/a.ogg", refused},
        {"//example.org/a.ogg", refused},
        {"/tmp/a.ogg", refused},
        {"", refused},
        {"file:///etc/passwd", refused},
        {"FILE:///etc/passwd", refused},
        {"ytdl://example", refused},
        {"av://lavfi:sine", refused},
        {"edl://a.ogg", refused},
        {"memory://abc", refused},
        {"lavf://a.ogg", refused},
        {"slice://0-100@http://example.org/a.ogg", refused},
        {"appending://http://example.org/a.ogg", refused},
        {"fd://0", refused},
        {"ftp://127.0.0.1/a.ogg", refused},
        {"data:audio/ogg;base64,T2dnUw==", refused},
        {"rtmp://example.org/live", refused},
        {"hls://example.org/a.m3u8", refused},
        // Control characters anywhere: a second source on a new line, a cut at a NUL.
        {"http://example.org/a.ogg\nfile:///etc/passwd", refused},
        {"http://example.org/a.ogg\r", refused},
        {"http://example.org/\ta.ogg", refused},
        {"http://example.org/a\x7f.ogg", refused},
        // Texts QUrl cannot read strictly.
        {"http://exa mple.org/a.ogg", refused},
        {"http://example.org/a b.ogg", refused},
        {"http://example.org:99999/a.ogg", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(gated(MediaSource::remote(QString::fromUtf8(c.location))), c.expected);
    }
    const QString nul = QStringLiteral("http://example.org/a.ogg") + QChar(u'\0') + QStringLiteral(".m3u");
    EXPECT_EQ(gated(MediaSource::remote(nul)), refused);
    const QString address = QStringLiteral("http://example.org/") + longPath;
    EXPECT_EQ(gated(MediaSource::remote(address)), address.toStdString());
}

class SourceGateFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = dir.path().toStdString();
        write("clip.ogg", "OggS\0\x02", 6);
        QDir(dir.path()).mkpath("sub");
    }

    // `contents` written to `name` under the folder; its path.
    std::string write(const char* name, const char* contents, qsizetype size = -1)
    {
        QFile file(dir.filePath(QString::fromUtf8(name)));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents, size < 0 ? qsizetype(qstrlen(contents)) : size);
        return file.fileName().toStdString();
    }

    // `text` with every "%d" replaced by the folder's path.
    std::string inDir(const char* text) const
    {
        std::string s = text;
        for (auto at = s.find("%d"); at != std::string::npos; at = s.find("%d", at + root.size()))
            s.replace(at, 2, root);
        return s;
    }

    QTemporaryDir dir;
    std::string root;
};

TEST_F(SourceGateFiles, LocalFilesOnlyAbsolutePathsOfExistingRegularFiles)
{
    ASSERT_EQ(::mkfifo(inDir("%d/pipe.ogg").c_str(), 0600), 0);
    ASSERT_TRUE(QFile::link(QString::fromStdString(inDir("%d/clip.ogg")), QString::fromStdString(inDir("%d/link.ogg"))));
    ASSERT_TRUE(QFile::link(QString::fromStdString(inDir("%d/sub")), QString::fromStdString(inDir("%d/dirlink.ogg"))));
    ASSERT_TRUE(
        QFile::link(QString::fromStdString(inDir("%d/gone.ogg")), QString::fromStdString(inDir("%d/dangling.ogg"))));
    write("çalma şarkı.ogg", "OggS");
    write("empty.ogg", "");
    write("line\nbreak.ogg", "OggS");
    const Case cases[] = {
        {"%d/clip.ogg", "%d/clip.ogg"},
        {"%d/çalma şarkı.ogg", "%d/çalma şarkı.ogg"},
        {"%d/empty.ogg", "%d/empty.ogg"},
        // The normal form of the path; a link is given as the link.
        {"%d/./sub/..//clip.ogg", "%d/clip.ogg"},
        {"/../..%d/clip.ogg", "%d/clip.ogg"},
        {"%d/link.ogg", "%d/link.ogg"},
        // Not a path, not absolute, or a path in another form.
        {"clip.ogg", refused},
        {"./clip.ogg", refused},
        {"../clip.ogg", refused},
        {"~/clip.ogg", refused},
        {"", refused},
        {"file://%d/clip.ogg", refused},
        {"http://127.0.0.1/clip.ogg", refused},
        // Not an existing regular file: missing, a folder, a device, a pipe (never opened:
        // that would wait for a writer), links to those.
        {"%d/missing.ogg", refused},
        {"%d", refused},
        {"/", refused},
        {"%d/sub/", refused},
        {"/dev/zero", refused},
        {"/dev/null", refused},
        {"%d/pipe.ogg", refused},
        {"%d/dirlink.ogg", refused},
        {"%d/dangling.ogg", refused},
        // A control character, even in the name of a file that exists.
        {"%d/line\nbreak.ogg", refused},
        {"%d/clip.ogg\n/etc/passwd", refused},
        {"%d/clip.ogg/", refused},
    };
    for (const auto& c : cases) {
        const std::string location = inDir(c.location);
        SCOPED_TRACE(location);
        const std::string expected = c.expected == std::string(refused) ? refused : inDir(c.expected);
        EXPECT_EQ(gated(MediaSource::localFile(QString::fromStdString(location))), expected);
    }
    // Longer than a name or a path can be.
    for (int length : {300, 5000}) {
        SCOPED_TRACE(length);
        const QString path = dir.path() + QChar(u'/') + QString(length, QChar(u'x'));
        EXPECT_EQ(gated(MediaSource::localFile(path)), refused);
    }
}

// A local file that lists other sources is refused by what it begins with, whatever its
// name (the cache names its files by a hash).
TEST_F(SourceGateFiles, FilesThatListOtherSourcesAreRefused)
{
    const Case cases[] = {
        {"#EXTM3U\n%d/clip.ogg\n", refused},
        {"#extm3u\n%d/clip.ogg\n", refused},
        {"\xEF\xBB\xBF#EXTM3U\n%d/clip.ogg\n", refused},
        {" \n\t#EXTINF:1,clip\n%d/clip.ogg\n", refused},
        {"[playlist]\nFile1=%d/clip.ogg\n", refused},
        {"# mpv EDL v0\n%d/clip.ogg,0,1\n", refused},
        {"ffconcat version 1.0\nfile '%d/clip.ogg'\n", refused},
        {"<?xml version=\"1.0\"?><playlist/>", refused},
        {"<ASX version=\"3.0\"><entry><ref href=\"%d/clip.ogg\"/></entry></ASX>", refused},
        {"<smil><body><audio src=\"%d/clip.ogg\"/></body></smil>", refused},
        {"FILE \"%d/clip.ogg\" WAVE\n  TRACK 01 AUDIO\n", refused},
        {"REM GENRE Pop\nFILE \"%d/clip.ogg\" WAVE\n", refused},
        {"PERFORMER \"x\"\nFILE \"%d/clip.ogg\" WAVE\n", refused},
        {"TITLE \"x\"\nFILE \"%d/clip.ogg\" WAVE\n", refused},
        {"CATALOG 0000000000000\nFILE \"%d/clip.ogg\" WAVE\n", refused},
        // Audio, and texts that only mention such a beginning later on.
        {"OggS", "%d/0123abcd"},
        {"ID3\x04", "%d/0123abcd"},
        {"RIFF....WAVEfmt ", "%d/0123abcd"},
        {"OggS then #EXTM3U", "%d/0123abcd"},
    };
    for (const auto& c : cases) {
        const std::string contents = inDir(c.location);
        SCOPED_TRACE(contents);
        const std::string path = write("0123abcd", contents.data(), qsizetype(contents.size()));
        const std::string expected = c.expected == std::string(refused) ? refused : inDir(c.expected);
        EXPECT_EQ(gated(MediaSource::localFile(QString::fromStdString(path))), expected);
    }
}

} // namespace
