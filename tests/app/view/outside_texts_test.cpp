// Texts the program did not write (the branch name, titles, the backend's and the
// player's messages) as the screens show them: markup shows as written, and a title of
// any length or make stays on its one line in its own direction.

#include "player_page_host.h"

#include "app/view/outside_text.h"
#include "app/view/player_page/player_widgets.h"
#include "app/view/player_page/track_list.h"
#include "app/view/register_page/register_page.h"
#include "page_host.h"

#include <QLineEdit>
#include <QTextDocument>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

// A heading, a link and an image from the local disk, as a hostile backend would send.
const std::string kMarkup = "<h2>Başlık</h2><a href=\"https://example.org/\">bağlantı</a>"
                            "<img src=\"/usr/share/icons/hicolor/48x48/apps/xterm-color.png\" width=30000 height=30000>";
const QString kMarker = QStringLiteral("<h2>");

// Long enough to be cut at every width, so its tooltip carries it too.
std::string longMarkupTitle()
{
    return kMarkup + " " + std::string(200, 'x');
}

// The names of the labels under `root` that show the markup; each one must draw it as
// plain text, and a tooltip holding it must read as it is written.
std::set<std::string> labelsShowingMarkup(QWidget& root)
{
    std::set<std::string> names;
    for (QLabel* label : root.findChildren<QLabel*>()) {
        if (!label->text().contains(kMarker))
            continue;
        const std::string name = label->objectName().toStdString();
        names.insert(name);
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
        if (!label->toolTip().isEmpty()) {
            QTextDocument tip;
            tip.setHtml(label->toolTip());
            EXPECT_TRUE(Qt::mightBeRichText(label->toolTip())) << name;
            EXPECT_TRUE(tip.toPlainText().contains(kMarker)) << name << ": " << label->toolTip().toStdString();
        }
    }
    return names;
}

Venue branchNamed(const std::string& name)
{
    return Venue("ABC123", "user-1", "branch-1", name, "plan-1", "Hafta içi", true);
}

// The player screen of a branch named with markup, on a day whose titles hold markup.
struct MarkupPlayer : PlayerPageFixture {
    MarkupPlayer()
        : PlayerPageFixture(false)
    {
        preferences->values[VenueVm::kPreferenceKey] = branchNamed(kMarkup).toJson().dump();
        runTask(venueVm->loadPersisted());
        open();
    }
    void sendMarkupDay()
    {
        sendDay({segmentFrom(9, 0, 180, {songItem("s1", longMarkupTitle())}),
                 segmentFrom(12, 0, 360, {songItem("s3", longMarkupTitle()), songItem("s4", kMarkup)})});
    }
};

TEST(OutsideTexts, MarkupShowsAsWrittenOnEveryScreen)
{
    struct Case {
        const char* screen;
        std::function<std::set<std::string>()> show;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {"register error",
         [] {
             AppFixture app;
             auto venueVm = app.makeVenueVm();
             PageHost<RegisterPage> host(venueVm.get());
             host.showAt(1280, 720);
             app.source.lookupError = std::make_exception_ptr(AudioSourceException(kMarkup));
             typeText(*findByName<QLineEdit>(*host, "register_code_field"), QStringLiteral("ABC123"));
             click(*findByName(*host, "register_submit_button"));
             AppFixture::deliver();
             grabPng(*host, QStringLiteral("outside_markup_register_1280x720"));
             return labelsShowingMarkup(*host);
         },
         {"register_error_text"}},
        {"scheduled, playing",
         [] {
             MarkupPlayer t;
             t.sendMarkupDay();
             runTask(t.playerVm().start(branchNamed(kMarkup), t.music().activeSegments(), "plan-1"));
             t.deliver();
             for (int width : {1280, 999}) {
                 t.resize(width);
                 grabPng(t.window(), QStringLiteral("outside_markup_scheduled_%1x720").arg(width));
             }
             return labelsShowingMarkup(t.window());
         },
         {"player_title", "track_title", "status_text"}},
        {"scheduled, the address refused",
         [] {
             MarkupPlayer t;
             t.sendMarkupDay();
             t.source.failUrl("s3", kMarkup);
             runTask(t.playerVm().start(branchNamed(kMarkup), t.music().activeSegments(), "plan-1"));
             t.deliver();
             return labelsShowingMarkup(t.window());
         },
         {"player_title", "track_title", "player_error_text"}},
        {"the day's list failed",
         [] {
             MarkupPlayer t;
             t.source.failPlaybackWatches(std::make_exception_ptr(AudioSourceException(kMarkup)));
             t.deliver();
             return labelsShowingMarkup(t.window());
         },
         {"player_title", "list_error_text"}},
        {"manual",
         [] {
             MarkupPlayer t;
             t.sendMarkupDay();
             t.press("mode_manual");
             t.source.failUrl("s1", kMarkup);
             runTask(t.playerVm().playManualAt(branchNamed(kMarkup), t.music().manualTracks(), 0));
             t.deliver();
             return labelsShowingMarkup(t.window());
         },
         {"player_title", "track_title", "manual_title", "manual_error_text"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screen);
        const std::set<std::string> shown = c.show();
        for (const auto& name : c.expected)
            EXPECT_TRUE(shown.count(name)) << name << " does not show the text";
    }
}

// Whether `text` is one isolate: it opens with a first-strong isolate that only its last
// character closes, so nothing in it turns the direction of what follows.
bool isOneIsolate(const QString& text)
{
    if (text.size() < 2 || text.front() != QChar(0x2068) || text.back() != QChar(0x2069))
        return false;
    int depth = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == 0x2066 || c == 0x2067 || c == 0x2068)
            ++depth;
        else if (c == 0x2069 && --depth == 0 && i + 1 != text.size())
            return false;
    }
    return depth == 0;
}

bool hasLineBreakOrControl(const QString& text)
{
    for (const QChar c : text) {
        const auto category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            return true;
    }
    return false;
}

TEST(OutsideTexts, OddTitlesStayOnOneLineInTheirOwnDirection)
{
    const std::vector<std::string> titles = {
        "Satır bir\nSatır iki\r\nSatır üç",
        "\u202EBu başlık ters yazılır",
        "Sekme\tzil\x07 kaçış\x1b[31m kırmızı",
        "Paragraf\u2029ayırıcı\u2028satır",
        "\u2069\u202EErken kapanan yalıtım",
        "\u2067Kapanmayan yalıtım \u202B",
        "\u0623\u063A\u0646\u064A\u0629 \u0639\u0631\u0628\u064A\u0629 123",
        std::string(4000, 'W'),
    };
    std::vector<PlaylistMediaItem> tracks;
    for (std::size_t i = 0; i < titles.size(); ++i)
        tracks.push_back(songItem("s" + std::to_string(i + 1), titles[i]));
    PlayerPageFixture t;
    t.open();
    t.sendDay({segmentFrom(12, 0, 360, tracks)});
    runTask(t.playerVm().start(testBranch(), t.music().activeSegments(), "plan-1"));
    t.deliver();

    for (int width : {1280, 999}) {
        t.resize(width);
        for (std::size_t i = 0; i < titles.size(); ++i) {
            SCOPED_TRACE(titles[i].substr(0, 40) + " at " + std::to_string(width));
            dynamic_cast<velmora::detail::TrackListView&>(t.widget("track_list")).scrollToRow(int(i));
            settle();
            QWidget& row = t.widget(("track_row_" + std::to_string(i)).c_str());
            auto& title = dynamic_cast<velmora::detail::ElidedLabel&>(*findByName<QLabel>(row, "track_title"));
            const int line = title.fontMetrics().height();
            EXPECT_EQ(title.sizeHint().height(), line);
            EXPECT_LE(title.height(), line + title.contentsMargins().top() + title.contentsMargins().bottom() + 2);
            EXPECT_FALSE(hasLineBreakOrControl(title.text()));
            EXPECT_TRUE(isOneIsolate(title.text())) << title.text().toStdString();
            EXPECT_LE(title.text().size(), kMaxTitleCharacters + 3);
        }
        // The playing one, after the program's own words.
        const QString status = t.widget<QLabel>("status_text").text();
        EXPECT_TRUE(status.startsWith(QStringLiteral("Çalıyor: \u2068"))) << status.toStdString();
        EXPECT_TRUE(isOneIsolate(status.mid(9)));
        dynamic_cast<velmora::detail::TrackListView&>(t.widget("track_list")).scrollToRow(0);
        settle();
        grabPng(t.window(), QStringLiteral("outside_odd_titles_%1x720").arg(width));
    }
}

TEST(OutsideTexts, AHugeTitleIsShapedAsItsFirstCharacters)
{
    const QString huge = boundedTitle(std::string(1 << 20, 'W'));
    EXPECT_EQ(huge.size(), kMaxTitleCharacters + 1);
    const QString longest(kMaxTitleCharacters, QLatin1Char('W'));

    velmora::detail::ElidedLabel label(nullptr);
    label.resize(400, 30);
    label.setTitle(huge);
    EXPECT_EQ(label.sizeHint().width(), label.fontMetrics().horizontalAdvance(longest));
    EXPECT_TRUE(label.isElided());
    QTextDocument tip;
    tip.setHtml(label.toolTip());
    EXPECT_EQ(withoutIsolates(tip.toPlainText()), longest + QChar(0x2026));

    // A title at the bound is whole: no ellipsis of its own, no tooltip where it fits.
    label.resize(label.sizeHint().width() + 10, 30);
    label.setTitle(longest);
    EXPECT_FALSE(label.isElided());
    EXPECT_EQ(label.toolTip(), QString());
    EXPECT_EQ(withoutIsolates(label.text()), longest);

    // Characters beyond the plane are never split.
    std::string clefs = "a"; // so that the bound falls inside a pair
    for (int i = 0; i < 200; ++i)
        clefs += "\xF0\x9D\x84\x9E"; // U+1D11E, two UTF-16 characters
    const QString bounded = boundedTitle(clefs);
    bool cut = false;
    const QString line = oneLineTitle(bounded, &cut);
    EXPECT_TRUE(cut);
    EXPECT_FALSE(line.back().isHighSurrogate());
    EXPECT_LE(line.size(), kMaxTitleCharacters);
}

} // namespace
} // namespace velmora::testing
