/*
 * Drives RegisterPage inside a PageHost bound to a VenueVm, with AppFixture's fake source and fake
 * clock standing behind the lookups and claims. The fixture reaches every widget by its object
 * name, and `answer()` moves the fake clock past the source's lookup delay so a pending
 * registration finishes. The tests check the fixed texts and fonts, the layout switch between
 * widths 899 and 900, how typed text becomes capitals, the busy state, each kind of refusal, and
 * screenshots with no clipped text. Table-driven tests build a fresh RegisterPageFixture per case,
 * so one case's queued claims or errors never reach the next.
 */
#include "app/view/register_page/register_page.h"

#include "app/view/icons.h"
#include "app_fixture.h"
#include "common/run_task.h"
#include "page_host.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

struct RegisterPageFixture : AppFixture {
    // Declared before `host`, so the view model exists when the host is built with its pointer;
    // members are initialised in declaration order.
    std::unique_ptr<VenueVm> venueVm = makeVenueVm();
    PageHost<RegisterPage> host{venueVm.get()};

    // Each accessor dereferences the search result, so the named child must exist on the page.
    QLineEdit& field() { return *findByName<QLineEdit>(*host, "register_code_field"); }
    QPushButton& button() { return *findByName<QPushButton>(*host, "register_submit_button"); }
    QLabel& label(const char* name) { return *findByName<QLabel>(*host, name); }
    QWidget& progress() { return *findByName(*host, "register_progress"); }
    bool errorShown() { return label("register_error_text").isVisible(); }
    // Lets the registration's lookup (delayed on the fake clock) answer.
    void answer()
    {
        // Advancing by exactly the lookup delay lets the lookup answer; the settles around
        // delivering posted events let the answer reach the page and then lay it out.
        clock.advance(source.lookupDelay);
        settle();
        FakeClock::deliverPostedEvents();
        settle();
    }
};

class RegisterPageTest : public ::testing::Test, public RegisterPageFixture {};

TEST_F(RegisterPageTest, ShowsItsTexts)
{
    host.showAt(1280, 720);
    EXPECT_EQ(label("register_heading").text(), QStringLiteral("Şube Kaydı"));
    EXPECT_TRUE(label("register_heading").font().bold());
    EXPECT_EQ(label("register_prompt").text(), QStringLiteral("Devam etmek için şube kodunuzu girin."));
    EXPECT_EQ(label("register_code_label").text(), QStringLiteral("Şube kodu"));
    EXPECT_EQ(field().placeholderText(), QStringLiteral("Örn. ABC123"));
    EXPECT_TRUE(field().inputMethodHints() & Qt::ImhPreferUppercase);
    EXPECT_EQ(field().actions().size(), 1);
    EXPECT_EQ(button().text(), QStringLiteral("Kayıt Ol"));
    EXPECT_EQ(button().height(), 48);
    EXPECT_FALSE(progress().isVisible());
    EXPECT_FALSE(errorShown());
    EXPECT_EQ(label("register_info_title").text(), QStringLiteral("Dunaro Client"));
    EXPECT_EQ(label("register_info_text").text(), QStringLiteral("Müzik akışını başlatmak için şube kodunu girin."));
    EXPECT_EQ(label("register_version").text(), QStringLiteral("v1.2.4"));
    // The icons and the text font have what they need.
    for (const char* icon : {"equalizer", "qr_code", "build"})
        EXPECT_TRUE(QFontMetrics(iconFont(24)).inFont(iconGlyph(icon).at(0))) << icon;
    const QFontMetrics text(label("register_heading").font());
    // The heading font must cover every Turkish letter the texts use.
    for (QChar letter : QStringLiteral("çğıİöşüÇĞÖŞÜ"))
        EXPECT_TRUE(text.inFont(letter)) << QString(letter).toStdString();
}

TEST_F(RegisterPageTest, BreaksItsLayoutAt900)
{
    // 900 is the narrowest width that keeps info and form side by side: one row, equal widths
    // within a pixel and kGap between them.
    host.showAt(900, 720);
    QWidget& card = shown(*host, "register_card");
    QWidget& info = shown(*host, "register_info");
    QWidget& form = shown(*host, "register_form");
    EXPECT_TRUE(host.page->isSideBySide());
    EXPECT_EQ(info.y(), form.y()); // one row
    EXPECT_LE(card.width(), RegisterPage::kWideCardMaxWidth);
    EXPECT_NEAR(info.width(), form.width(), 1);
    EXPECT_EQ(form.x() - (info.x() + info.width()), RegisterPage::kGap);

    host.showAt(1280, 720);
    EXPECT_EQ(card.width(), RegisterPage::kWideCardMaxWidth);
    EXPECT_NEAR(card.geometry().center().x(), host.page->width() / 2, 1);

    // One pixel narrower stacks them: the card is capped at kNarrowCardMaxWidth and the kGap is
    // vertical.
    host.showAt(899, 720);
    EXPECT_FALSE(host.page->isSideBySide());
    EXPECT_EQ(card.width(), RegisterPage::kNarrowCardMaxWidth);
    EXPECT_EQ(info.width(), form.width());
    EXPECT_EQ(form.y() - (info.y() + info.height()), RegisterPage::kGap);
}

// What the field shows is what is looked up: letters become capitals as they are typed.
TEST_F(RegisterPageTest, TurnsTypedLettersIntoCapitals)
{
    struct Case {
        const char* name;
        QString typed;
        QString shown;
    };
    const std::vector<Case> cases = {
        {"a code in lower case", QStringLiteral("demo01"), QStringLiteral("DEMO01")},
        {"mixed, with spaces around", QStringLiteral("  aBc123 "), QStringLiteral("  ABC123 ")},
        // Branch codes are Latin capitals: both i's of a Turkish keyboard are an "I".
        {"Turkish letters", QStringLiteral("çşğöüıi"), QStringLiteral("ÇŞĞÖÜII")},
        {"a capital dotted I stays", QStringLiteral("İ"), QStringLiteral("İ")},
        {"a capital longer than its letter", QStringLiteral("straße"), QStringLiteral("STRASSE")},
    };
    host.showAt(1280, 720);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        field().clear();
        typeText(field(), c.typed);
        EXPECT_EQ(field().text(), c.shown);
        // The caret follows the shown text, not the typed one: "straße" is 6 letters typed but 7
        // shown, so the caret ends at 7.
        EXPECT_EQ(field().cursorPosition(), c.shown.size());
    }

    // Typed in the middle: the caret stays after the letter typed.
    field().clear();
    typeText(field(), QStringLiteral("DEM01"));
    // Two steps left from the end of "DEM01" put the caret at 3, between M and 0; the typed "o"
    // becomes "O" and the caret moves to 4.
    pressKey(field(), Qt::Key_Left);
    pressKey(field(), Qt::Key_Left);
    typeText(field(), QStringLiteral("o"));
    EXPECT_EQ(field().text(), QStringLiteral("DEMO01"));
    EXPECT_EQ(field().cursorPosition(), 4);

    // Pasted text too.
    field().clear();
    // Inserted text goes through the same conversion as typed text.
    field().insert(QStringLiteral("abc123"));
    EXPECT_EQ(field().text(), QStringLiteral("ABC123"));

    // Handed over as shown; VenueVm trims it.
    field().clear();
    typeText(field(), QStringLiteral(" abc123 "));
    pressKey(field(), Qt::Key_Return);
    // The field keeps the spaces around " ABC123 "; the lookup gets the trimmed "ABC123".
    EXPECT_EQ(source.lookups, (std::vector<std::string>{"ABC123"}));
    EXPECT_TRUE(venueVm->venue().has_value());
    EXPECT_FALSE(errorShown());
}

TEST_F(RegisterPageTest, IsBusyWhileRegistering)
{
    // Holding the lookup for 3 seconds on the fake clock keeps the page busy until `answer()`.
    source.lookupDelay = std::chrono::seconds(3);
    host.showAt(1280, 720);
    typeText(field(), QStringLiteral("ABC123"));
    click(button());
    ASSERT_TRUE(venueVm->isBusy());
    EXPECT_FALSE(field().isEnabled());
    EXPECT_FALSE(button().isEnabled());
    // The button's text is cleared while the 22 by 22 progress spinner sits at its middle.
    EXPECT_TRUE(button().text().isEmpty());
    EXPECT_TRUE(progress().isVisible());
    EXPECT_EQ(progress().size(), QSize(22, 22));
    EXPECT_NEAR(progress().geometry().center().x(), button().width() / 2, 1);

    // No second registration, no input.
    QTest::keyClick(&field(), Qt::Key_Return);
    QTest::keyClicks(&field(), QStringLiteral("X"));
    QTest::mouseClick(&button(), Qt::LeftButton);
    settle();
    // Return, a typed key and a click during the busy state add no lookup and leave the text as it
    // was.
    EXPECT_EQ(source.lookups.size(), 1u);
    EXPECT_EQ(field().text(), QStringLiteral("ABC123"));
    // Saves a screenshot of the busy state.
    grabPng(*host, QStringLiteral("register_busy_1280x720"));

    answer();
    EXPECT_FALSE(venueVm->isBusy());
    EXPECT_TRUE(venueVm->venue().has_value());
    EXPECT_TRUE(button().isEnabled());
    EXPECT_FALSE(progress().isVisible());
}

// After every refusal the text stands under the field, the code is kept, and the field
// has the keyboard focus again with the caret at the end: typing goes on where it stopped.
// Nothing under the pointer moves when the text comes or goes.
TEST_F(RegisterPageTest, ShowsEveryRefusalAndTakesTypingAgain)
{
    struct Case {
        const char* name;
        QString typed;
        // Runs on the fresh fixture before the page is shown, queueing a claim result or setting a
        // lookup error.
        std::function<void(AppFixture&)> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty field", QString(), {}, std::string(VenueVm::kEmptyCodeText)},
        {"unknown code", QStringLiteral("NOPE"), {}, std::string(VenueVm::kInvalidCodeText)},
        {"held elsewhere", QStringLiteral("ABC123"),
         [](AppFixture& t) { t.source.queueClaim(ClaimResult::heldByAnotherDevice()); },
         *ClaimResult::heldByAnotherDevice().message()},
        {"backend failure", QStringLiteral("ABC123"),
         [](AppFixture& t) {
             t.source.lookupError = std::make_exception_ptr(AudioSourceException("Firebase hatası oluştu."));
         },
         "Firebase hatası oluştu."},
        {"other failure", QStringLiteral("ABC123"),
         [](AppFixture& t) { t.source.lookupError = std::make_exception_ptr(std::runtime_error("socket")); },
         std::string(VenueVm::kConnectionErrorText)},
    };
    for (const Case& c : cases) {
        // Every refusal is checked in the wide layout and in the stacked one.
        for (int width : {1280, 899}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(width));
            RegisterPageFixture t;
            if (c.arrange)
                c.arrange(t);
            t.host.showAt(width, 720);
            // Positions in the host's coordinates, so a layout shift anywhere above the button or
            // field shows up as a change.
            const auto placeOf = [&t](QWidget& widget) { return QRect(widget.mapTo(&*t.host, QPoint()), widget.size()); };
            const QRect buttonBefore = placeOf(t.button());
            const QRect fieldBefore = placeOf(t.field());
            EXPECT_TRUE(t.button().isEnabled());
            if (!c.typed.isEmpty())
                typeText(t.field(), c.typed);
            click(t.button());
            EXPECT_FALSE(t.venueVm->isBusy());
            EXPECT_TRUE(t.errorShown());
            EXPECT_EQ(t.label("register_error_text").text().toStdString(), c.error);
            EXPECT_TRUE(t.label("register_error_text").textInteractionFlags() & Qt::TextSelectableByMouse);
            EXPECT_EQ(t.field().text(), c.typed); // kept for the next try
            EXPECT_TRUE(t.field().isEnabled());
            EXPECT_TRUE(t.field().hasFocus());
            EXPECT_EQ(t.field().cursorPosition(), c.typed.size());
            EXPECT_FALSE(t.field().hasSelectedText());
            EXPECT_EQ(placeOf(t.button()), buttonBefore);
            EXPECT_EQ(placeOf(t.field()), fieldBefore);

            // The next key goes to the field, after what was there.
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("x"));
            settle();
            EXPECT_EQ(t.field().text(), c.typed + QStringLiteral("X"));

            // The text goes when the next registration starts: still nothing moves.
            t.source.lookupError = nullptr;
            t.source.lookupDelay = std::chrono::seconds(3);
            click(t.button());
            ASSERT_TRUE(t.venueVm->isBusy());
            EXPECT_FALSE(t.errorShown());
            EXPECT_EQ(placeOf(t.button()), buttonBefore);
            t.answer();
        }
    }
}

// Screenshots for a person to look at, and no text cut short at the widths that matter.
TEST_F(RegisterPageTest, LooksRightAtEveryWidth)
{
    host.showAt(1280, 720);
    grabPng(*host, QStringLiteral("register_1280x720"));
    host.showAt(899, 720);
    grabPng(*host, QStringLiteral("register_899x720"));

    source.queueClaim(ClaimResult::heldByAnotherDevice());
    typeText(field(), QStringLiteral("ABC123"));
    click(button());
    ASSERT_TRUE(errorShown());
    // clippedTexts lists texts cut short; none may be cut at 1280, 999 or 899 while the refusal is
    // shown.
    for (int width : {1280, 999, 899}) {
        host.showAt(width, 720);
        EXPECT_EQ(clippedTexts(*host), std::vector<std::string>{}) << width;
    }
    host.showAt(1280, 720);
    grabPng(*host, QStringLiteral("register_error_1280x720"));
    host.showAt(899, 720);
    grabPng(*host, QStringLiteral("register_error_899x720"));
    // Too low for the card: it scrolls, nothing is squeezed.
    host.showAt(899, 400);
    EXPECT_EQ(clippedTexts(*findByName(*host, "register_card")), std::vector<std::string>{});
}

} // namespace
} // namespace velmora::testing
