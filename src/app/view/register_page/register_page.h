#pragma once

#include "support/listener_list.h"
#include "support/scope.h"

#include <QCoro/QCoroTask>
#include <QWidget>

class QBoxLayout;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace velmora {

class VenueVm;

// Registers a device without a branch by its branch code. It follows VenueVm (looked up
// above it): the busy state and the error text are VenueVm's; it never navigates.
class RegisterPage : public QWidget {
public:
    explicit RegisterPage(QWidget* parent);
    ~RegisterPage() override;

    // From this width on the information panel and the form stand side by side.
    static constexpr int kSideBySideWidth = 900;
    static constexpr int kWideCardMaxWidth = 980;
    static constexpr int kNarrowCardMaxWidth = 460;
    static constexpr int kGap = 24;
    // Lines of error text the form keeps room for, shown or not.
    static constexpr int kErrorLines = 2;

    bool isSideBySide() const { return _sideBySide; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Hands the code as the field shows it to VenueVm's registration; after a refusal the
    // field has the keyboard focus again.
    QCoro::Task<void> _submit();
    QWidget* _buildForm();
    QWidget* _buildInfo();
    // Follows VenueVm's busy flag and error text.
    void _update();
    void _updateLayout();
    void _requestSubmit();

    VenueVm& _venueVm;
    QLineEdit* _codeController = nullptr;
    QLabel* _errorText = nullptr;
    QPushButton* _submitButton = nullptr;
    QWidget* _progress = nullptr;
    QFrame* _card = nullptr;
    QBoxLayout* _cardLayout = nullptr;
    bool _sideBySide = false;
    ListenerConnection _listening;
    Scope _scope;
};

} // namespace velmora
