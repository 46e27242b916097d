/*
 * Builds the branch-registration screen: a scroll area centring a card that holds an information
 * panel and a code form, laid side by side or stacked by width. The page follows VenueVm's busy
 * flag and error through a listener that calls _update. Each submission runs as a coroutine
 * spawned into _scope and hands the field's text to VenueVm's registration. The destructor
 * disconnects the listener before disposing the scope.
 */
#include "app/view/register_page/register_page.h"

#include "app/view/icons.h"
#include "app/view/outside_text.h"
#include "app/view/progress_ring.h"
#include "app/view/provider.h"
#include "app/view/theme.h"
#include "app/vm/venue_vm.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QValidator>

namespace velmora {
namespace {

// Wraps plainLabel with an object name for lookup and styling, and with word wrap, so long texts
// break instead of widening the card.
QLabel* text(const QString& content, QWidget* parent, const char* name)
{
    auto* label = plainLabel(parent, content);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    return label;
}

// Turns letters into capitals as they are typed, pasted or set, so that what the field
// shows is what is looked up. Unicode's own rules, not Turkish ones: "i" and "ı" both
// become "I", as the branch codes' Latin capitals need ("ABC123", typed on a Turkish
// keyboard, is the same code); "ç", "ş", "ğ", "ö", "ü" have capitals of their own.
class CapitalLetters final : public QValidator {
public:
    using QValidator::QValidator;

    // Always accepts; the input is only rewritten in capitals. Example: "ab1" with the caret after
    // "a" becomes "AB1" with the caret still at 1.
    State validate(QString& input, int& pos) const override
    {
        const QString capitals = input.toUpper();
        // When the text is already in capitals, neither the input nor the caret is touched.
        if (capitals != input) {
            // A capital may be longer than its letter ("ß" is "SS"): the caret stays
            // after what was typed.
            pos = static_cast<int>(input.left(pos).toUpper().size());
            input = capitals;
        }
        return Acceptable;
    }
};

} // namespace

RegisterPage::RegisterPage(QWidget* parent)
    : QWidget(parent)
    , _venueVm(lookup<VenueVm>(parent))
{
    setObjectName(QStringLiteral("register_page"));

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("register_scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* pageLayout = new QVBoxLayout(this);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->addWidget(scroll);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(kGap, kGap, kGap, kGap);
    // The stretches above and below the row centre the card vertically, and those beside it centre
    // it horizontally.
    column->addStretch(1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);

    _card = new QFrame(content);
    _card->setObjectName(QStringLiteral("register_card"));
    _card->setProperty(kRoleProperty, kCardRole);
    // With stretch 100 against 1 on each side, the card takes nearly all the width, up to the
    // maximum width that _updateLayout sets.
    _card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _cardLayout = new QBoxLayout(QBoxLayout::TopToBottom, _card);
    _cardLayout->setContentsMargins(kGap, kGap, kGap, kGap);
    _cardLayout->setSpacing(kGap);
    // Both halves have equal stretch, and their Ignored horizontal policy keeps their text from
    // setting the card's width, so side by side they split it evenly.
    _cardLayout->addWidget(_buildInfo(), 1);
    _cardLayout->addWidget(_buildForm(), 1);

    row->addWidget(_card, 100);
    row->addStretch(1);
    column->addLayout(row);
    column->addStretch(1);
    scroll->setWidget(content);

    // The connection is kept so the destructor can drop it. _update runs once now so the current
    // busy and error state shows without waiting for a change, and _updateLayout sets the
    // direction and widths for the starting size.
    _listening = _venueVm.addListener([this] { _update(); });
    _update();
    _updateLayout();
}

RegisterPage::~RegisterPage()
{
    // The listener goes first, so no VenueVm change calls _update while the page is being torn
    // down.
    _listening.disconnect();
    _scope.dispose();
}

QWidget* RegisterPage::_buildInfo()
{
    auto* panel = new QFrame(_card);
    panel->setObjectName(QStringLiteral("register_info"));
    panel->setProperty(kRoleProperty, kTintedRole);
    panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(10);
    layout->addWidget(makeIconLabel("equalizer", appColors().primary, 40, panel), 0, Qt::AlignLeft);
    auto* title = text(QStringLiteral("Dunaro Client"), panel, "register_info_title");
    title->setFont(titleFont());
    layout->addWidget(title);
    layout->addWidget(text(QStringLiteral("Müzik akışını başlatmak için şube kodunu girin."), panel,
                           "register_info_text"));
    auto* version = text(QStringLiteral("v1.2.4"), panel, "register_version");
    version->setFont(smallFont());
    version->setProperty(kRoleProperty, kMutedTextRole);
    layout->addWidget(version);
    layout->addStretch(1);
    return panel;
}

QWidget* RegisterPage::_buildForm()
{
    auto* form = new QWidget(_card);
    form->setObjectName(QStringLiteral("register_form"));
    form->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(12);

    auto* heading = text(QStringLiteral("Şube Kaydı"), form, "register_heading");
    heading->setFont(titleFont());
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    auto* prompt = text(QStringLiteral("Devam etmek için şube kodunuzu girin."), form, "register_prompt");
    prompt->setAlignment(Qt::AlignCenter);
    prompt->setProperty(kRoleProperty, kMutedTextRole);
    layout->addWidget(prompt);
    layout->addSpacing(8);

    auto* fieldLabel = text(QStringLiteral("Şube kodu"), form, "register_code_label");
    fieldLabel->setFont(smallFont());
    fieldLabel->setProperty(kRoleProperty, kMutedTextRole);
    layout->addWidget(fieldLabel);
    _codeController = new QLineEdit(form);
    _codeController->setObjectName(QStringLiteral("register_code_field"));
    _codeController->setPlaceholderText(QStringLiteral("Örn. ABC123"));
    _codeController->setInputMethodHints(Qt::ImhPreferUppercase | Qt::ImhNoPredictiveText);
    // The validator is parented to the field, so Qt deletes it with the field.
    _codeController->setValidator(new CapitalLetters(_codeController));
    _codeController->addAction(iconImage("qr_code", appColors().onSurfaceVariant, 20), QLineEdit::LeadingPosition);
    fieldLabel->setBuddy(_codeController);
    // Enter in the field and a click on the button both go through _requestSubmit, so both obey
    // its busy check.
    QObject::connect(_codeController, &QLineEdit::returnPressed, this, [this] { _requestSubmit(); });
    layout->addWidget(_codeController);

    _errorText = text(QString(), form, "register_error_text");
    _errorText->setProperty(kRoleProperty, kErrorTextRole);
    // Selectable, so the refusal text can be copied.
    _errorText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _errorText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Room for two lines of error text is kept while there is none, so the card (centred
    // on the screen) and the button under the pointer stay where they are when a refusal
    // shows and when it goes; only a longer text makes room for itself.
    QSizePolicy errorPolicy = _errorText->sizePolicy();
    errorPolicy.setRetainSizeWhenHidden(true);
    _errorText->setSizePolicy(errorPolicy);
    layout->addWidget(_errorText);

    layout->addSpacing(4);
    _submitButton = new QPushButton(form);
    _submitButton->setObjectName(QStringLiteral("register_submit_button"));
    _submitButton->setProperty(kRoleProperty, kFilledButtonRole);
    _submitButton->setFixedHeight(48);
    _submitButton->setCursor(Qt::PointingHandCursor);
    QObject::connect(_submitButton, &QPushButton::clicked, this, [this] { _requestSubmit(); });
    // The ring sits in a layout inside the button, centred where the label was; _update clears the
    // label while busy, so only the ring shows.
    auto* buttonLayout = new QHBoxLayout(_submitButton);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    // The ring's timer runs only while it is visible, so hiding it in _update also stops its
    // animation.
    _progress = new ProgressRing(appColors().onSurfaceVariant, 22, _submitButton);
    _progress->setObjectName(QStringLiteral("register_progress"));
    buttonLayout->addWidget(_progress, 0, Qt::AlignCenter);
    layout->addWidget(_submitButton);
    layout->addStretch(1);
    return form;
}

void RegisterPage::_update()
{
    // Runs on every VenueVm change: while busy, the field and the button are disabled and the
    // label gives way to the ring; the error label takes VenueVm's text and shows only when there
    // is one.
    const bool busy = _venueVm.isBusy();
    _codeController->setEnabled(!busy);
    _submitButton->setEnabled(!busy);
    _submitButton->setText(busy ? QString() : QStringLiteral("Kayıt Ol"));
    _progress->setVisible(busy);
    const auto& error = _venueVm.error();
    _errorText->setText(error ? QString::fromStdString(*error) : QString());
    _errorText->setVisible(error.has_value());
}

void RegisterPage::_updateLayout()
{
    // Example: at a width of 900 the halves run left to right in a card up to 980 wide; at 899
    // they stack in a card up to 460 wide.
    const bool sideBySide = width() >= kSideBySideWidth;
    _sideBySide = sideBySide;
    _cardLayout->setDirection(sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    _card->setMaximumWidth(sideBySide ? kWideCardMaxWidth : kNarrowCardMaxWidth);
    // Two line spacings of the label's own font make the room that the label keeps while hidden.
    _errorText->setMinimumHeight(kErrorLines * _errorText->fontMetrics().lineSpacing());
}

void RegisterPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _updateLayout();
}

void RegisterPage::_requestSubmit()
{
    // A submit while VenueVm reports busy is dropped, so pressing Enter repeatedly starts only one
    // registration.
    if (_venueVm.isBusy())
        return;
    // The coroutine lives in _scope, which the destructor disposes.
    _scope.spawn(_submit());
}

QCoro::Task<void> RegisterPage::_submit()
{
    // Taken before the first suspension, so the check after the await can tell whether the page
    // may still be touched.
    const ScopeGuard guard = _scope.guard();
    // Looked up afresh from the parent widget; this throws std::logic_error when no scope above
    // offers a VenueVm.
    VenueVm& venueVm = lookup<VenueVm>(parentWidget());
    // Whichever widget inside the page holds the focus loses it; otherwise the field loses it when
    // it still reports focus.
    if (QWidget* focused = focusWidget(); focused && isAncestorOf(focused))
        focused->clearFocus();
    else if (_codeController->hasFocus())
        _codeController->clearFocus();
    // The outcome shows as VenueVm's error text or as the router's move to "/player".
    const bool registered = co_await venueVm.register_(_codeController->text().toStdString());
    // A false guard returns without touching any widget; on success nothing is left to do here, so
    // only a refusal refocuses the field.
    if (!guard || registered)
        co_return;
    // Refused: the code is corrected where it stands, the caret after it.
    _codeController->setFocus(Qt::OtherFocusReason);
    // false moves the caret to the end without selecting the text.
    _codeController->end(false);
}

} // namespace velmora
