/*
 * Asks for a language and a monitoring mode in a window of fixed size, and reports back through
 * two callbacks. The constructor builds the controls and preselects the system language; showing
 * the window applies that choice, so OnLanguageChange has to be assigned before then to take part.
 * Each language change may alter the length of the texts, so the size is worked out again
 * afterwards. The Continue button just closes the window, so closeEvent is the one place that
 * fires OnClosed, and ModeIndex can still be read there.
 */
#include "display/GUI.Welcome.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.SVGRenderer.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/General.Lang.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace flowtally {

// No application tracking is offered until the connection collector says so.
std::function<bool()> TfmWelcome::ApplicationTrackingSupported = [] { return TProcessCollector::IsSupported(); };

TfmWelcome::TfmWelcome(QWidget *Owner) : QWidget(Owner, Qt::Dialog)
{
    setObjectName(QStringLiteral("fmWelcome"));
    setWindowTitle(QStringLiteral("Flowtally"));
    auto *Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(15, 15, 15, 15);
    Layout->setSpacing(0);

    lblLang = new QLabel(QStringLiteral("Language"), this);
    lblLang->setObjectName(QStringLiteral("lblLang"));
    Layout->addWidget(lblLang);
    Layout->addSpacing(5);
    cmbLang = new QComboBox(this);
    cmbLang->setObjectName(QStringLiteral("cmbLang"));
    cmbLang->setMaxVisibleItems(13);
    Layout->addWidget(cmbLang);
    Layout->addSpacing(20);

    rgMode = new QGroupBox(QStringLiteral("Mode"), this);
    rgMode->setObjectName(QStringLiteral("rgMode"));
    auto *ModeLayout = new QVBoxLayout(rgMode);
    rbModeAdapter = new QRadioButton(QStringLiteral("Monitor a network adapter on this computer or a remote router."), rgMode);
    rbModeAdapter->setObjectName(QStringLiteral("rbModeAdapter"));
    rbModeApplications = new QRadioButton(
        QStringLiteral("Monitor application Internet usage while excluding local network traffic."), rgMode);
    rbModeApplications->setObjectName(QStringLiteral("rbModeApplications"));
    ModeLayout->addWidget(rbModeAdapter);
    ModeLayout->addWidget(rbModeApplications);
    rbModeAdapter->setChecked(true);
    Layout->addWidget(rgMode);
    Layout->addSpacing(15);

    lblFinish = new QLabel(QStringLiteral("Once you close this window, Flowtally will start and will be available "
                                          "through the icon in the notification area."), this);
    lblFinish->setObjectName(QStringLiteral("lblFinish"));
    lblFinish->setWordWrap(true);
    Layout->addWidget(lblFinish);
    Layout->addSpacing(15);

    pbTray = new QWidget(this);
    pbTray->setObjectName(QStringLiteral("pbTray"));
    // The picture is painted from this window's eventFilter, which spares pbTray a class of its
    // own.
    pbTray->installEventFilter(this);
    Layout->addWidget(pbTray, 1);
    Layout->addSpacing(15);

    btFinish = new QPushButton(QStringLiteral("Continue"), this);
    btFinish->setObjectName(QStringLiteral("btFinish"));
    Layout->addWidget(btFinish);
    connect(btFinish, &QPushButton::clicked, this, &QWidget::close);

    QStringList Languages;
    Lang().GetLanguages(Languages);
    cmbLang->addItems(Languages);
    // indexOf gives -1 for a system language that is not in the list; the first entry is taken
    // then.
    cmbLang->setCurrentIndex(std::max(0, int(Languages.indexOf(Lang().SystemLanguageName()))));
    // The activated signal comes from the user's choice only, so the preselection above does not
    // trigger a change of language.
    connect(cmbLang, qOverload<int>(&QComboBox::activated), this, [this] { RunGuarded([this] { cmbLangChange(); }); });
    // Asked once, here: a replacement function has to be set before the window is created. An
    // empty function counts as unsupported.
    rbModeApplications->setEnabled(ApplicationTrackingSupported && ApplicationTrackingSupported());

    FitDesignedSize();
}

void TfmWelcome::FitDesignedSize()
{
    // The width is settled first because the word-wrapped label's height depends on it. Texts that
    // need 800 pixels widen the window to 800; those that need 700 leave it at 740.
    const int Width = std::max(740, minimumSizeHint().width());
    setFixedSize(Width, std::max(420, layout()->totalHeightForWidth(Width)));
}

int TfmWelcome::ModeIndex() const
{
    if (rbModeAdapter->isChecked())
        return 0;
    if (rbModeApplications->isChecked())
        return 1;
    return -1;
}

void TfmWelcome::cmbLangChange()
{
    Lang().SetLanguage(cmbLang->currentText());
    // The handler runs between the switch of language and the new fit, so that texts it replaces
    // are measured in their new form.
    if (OnLanguageChange)
        OnLanguageChange(this);
    FitDesignedSize();
}

void TfmWelcome::showEvent(QShowEvent *Event)
{
    // Comes before the centring, since the new texts can change the window's size.
    RunGuarded([this] { cmbLangChange(); });
    // Centred on the screen.
    if (const QScreen *Screen = screen()) {
        // The frame with its title bar is centred, not just the client area; move also takes the
        // frame's corner.
        QRect Frame = frameGeometry();
        Frame.moveCenter(Screen->availableGeometry().center());
        move(Frame.topLeft());
    }
    QWidget::showEvent(Event);
}

void TfmWelcome::closeEvent(QCloseEvent *Event)
{
    QWidget::closeEvent(Event);
    if (OnClosed) {
        // The handler is copied and the member cleared before the call, so it fires once even if
        // it closes the window again, and it is not destroyed while it runs.
        const auto Handler = OnClosed;
        OnClosed = nullptr;
        RunGuarded([&] { Handler(this); });
    }
}

bool TfmWelcome::eventFilter(QObject *Watched, QEvent *Event)
{
    if (Watched == pbTray && Event->type() == QEvent::Paint) {
        // A widget can be painted only during its own paint event, which is being delivered while
        // this filter runs.
        QPainter P(pbTray);
        RunGuarded([&] {
            SVGRenderer().PaintSvgResource(pbTray, P, QStringLiteral("WELCOME_WINDOWS"), false, THorzAlign::Left,
                                           TVertAlign::Bottom);
        });
        // Stops the event here, so pbTray's own paint handling does not follow.
        return true;
    }
    return QWidget::eventFilter(Watched, Event);
}

} // namespace flowtally
