#include "app/GUI.TrackingNotice.h"

#include "engine/Core.Settings.h"
#include "engine/Core.StartupMessage.h"
#include "engine/General.Exception.h"
#include "engine/General.Lang.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace flowtally {

namespace {

// How often a waiting notice looks whether the modal dialog has closed.
constexpr int kWaitCheckMs = 250;

QPointer<TfmTrackingNotice> g_window;
QString g_waiting; // the text of a notice that waits for a modal dialog
QPointer<QTimer> g_waitTimer;

// The lines of a notice, a command that stands after a sentence on its line
// on a line of its own.
QStringList NoticeLines(const QString &Text)
{
    QStringList Lines;
    for (const QString &Line : Text.split(QLatin1Char('\n'))) {
        const qsizetype At = Line.indexOf(QLatin1String(" sudo "));
        if (At >= 0 && !TfmTrackingNotice::IsCommand(Line)) {
            Lines << Line.left(At) << Line.mid(At + 1);
            continue;
        }
        Lines << Line;
    }
    return Lines;
}

// A line of a notice in English where it is a text of the program's table,
// so that a cause keeps its key in every language.
QString EnglishOf(const QString &Line)
{
    if (const TLanguage::TDictionary *Current = Lang().Current()) {
        const QString Key = Current->key(Line);
        if (!Key.isEmpty())
            return Key;
    }
    return Line;
}

void StopWaiting()
{
    if (g_waitTimer) {
        g_waitTimer->stop();
        g_waitTimer->deleteLater();
        g_waitTimer = nullptr;
    }
}

// Shows the waiting notice unless a modal dialog is open, where it would
// either cover the dialog or be blocked behind it.
void ShowWaiting()
{
    if (g_waiting.isEmpty()) {
        StopWaiting();
        return;
    }
    if (QApplication::activeModalWidget()) {
        if (!g_waitTimer) {
            g_waitTimer = new QTimer(qApp);
            g_waitTimer->setInterval(kWaitCheckMs);
            QObject::connect(g_waitTimer.data(), &QTimer::timeout, qApp, [] { ShowWaiting(); });
        }
        if (!g_waitTimer->isActive())
            g_waitTimer->start();
        return;
    }
    StopWaiting();
    const QString Text = g_waiting;
    g_waiting.clear();
    if (!g_window)
        g_window = new TfmTrackingNotice();
    g_window->SetNotice(Text);
    g_window->show();
    g_window->raise();
    g_window->activateWindow();
    // Shown: the cause is not told again, at this start or the next.
    Settings().TrackingNoticeCause = TfmTrackingNotice::CauseOf(Text);
    try {
        Settings().SaveKeys({"TrackingNoticeCause"});
    } catch (const Exception &E) {
        WriteErrorLine(E.message());
    }
}

} // namespace

TfmTrackingNotice::TfmTrackingNotice(QWidget *Owner) : QDialog(Owner)
{
    setObjectName(QStringLiteral("fmTrackingNotice"));
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);

    auto *Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(15, 15, 15, 15);
    Layout->setSpacing(8);

    lbNotice = new QLabel(this);
    lbNotice->setObjectName(QStringLiteral("lbNotice"));
    lbNotice->setTextFormat(Qt::PlainText);
    lbNotice->setWordWrap(true);
    lbNotice->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Layout->addWidget(lbNotice);

    // A command is copied rather than read: a line of its own that is never
    // broken, selected whole by a click into it.
    const auto CommandLine = [this, Layout](const char *Name) {
        auto *Edit = new QLineEdit(this);
        Edit->setObjectName(QLatin1String(Name));
        Edit->setReadOnly(true);
        Edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        Layout->addWidget(Edit);
        return Edit;
    };
    edCommand = CommandLine("edCommand");

    lbGroup = new QLabel(this);
    lbGroup->setObjectName(QStringLiteral("lbGroup"));
    lbGroup->setTextFormat(Qt::PlainText);
    lbGroup->setWordWrap(true);
    Layout->addSpacing(4);
    Layout->addWidget(lbGroup);
    edGroupCommand = CommandLine("edGroupCommand");

    bbButtons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    bbButtons->setObjectName(QStringLiteral("bbButtons"));
    connect(bbButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    Layout->addSpacing(4);
    Layout->addWidget(bbButtons);
    UpdateCaption();
}

bool TfmTrackingNotice::IsCommand(const QString &Line)
{
    const QString Trimmed = Line.trimmed();
    return Trimmed.startsWith(QLatin1String("sudo ")) || Trimmed.startsWith(QLatin1String("newgrp "));
}

QString TfmTrackingNotice::CauseOf(const QString &Text)
{
    // The lines of the reason; each command, and the sentence that leads to
    // it on the line before, are left out: a command names the program's
    // place or the user, which are no part of the cause.
    QStringList Lines;
    for (const QString &Line : NoticeLines(Text)) {
        if (IsCommand(Line)) {
            if (!Lines.isEmpty())
                Lines.removeLast();
            continue;
        }
        if (Line.trimmed().isEmpty())
            continue;
        Lines << EnglishOf(Line.trimmed());
    }
    const QByteArray Hash = QCryptographicHash::hash(Lines.join(QLatin1Char('\n')).toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(Hash.toHex().left(32));
}

void TfmTrackingNotice::SetNotice(const QString &Text)
{
    // Up to two commands, each after the text that leads to it; a third
    // stays in the text after the second.
    QStringList Texts[2];
    QString Commands[2];
    int Part = 0;
    for (const QString &Line : NoticeLines(Text)) {
        if (Part < 2 && IsCommand(Line)) {
            Commands[Part++] = Line.trimmed();
            continue;
        }
        if (!Line.trimmed().isEmpty())
            Texts[std::min(Part, 1)] << Line.trimmed();
    }
    lbNotice->setText(Texts[0].join(QLatin1Char('\n')));
    lbGroup->setText(Texts[1].join(QLatin1Char('\n')));
    lbGroup->setVisible(!Texts[1].isEmpty());
    QLineEdit *Edits[2] = {edCommand, edGroupCommand};
    for (int I = 0; I < 2; ++I) {
        Edits[I]->setText(Commands[I]);
        Edits[I]->setCursorPosition(0);
        Edits[I]->setVisible(!Commands[I].isEmpty());
    }

    // As wide as the command needs (within the screen), so that it shows
    // whole; at least wide enough for the text to read as a paragraph.
    const QScreen *Screen = screen() ? screen() : QGuiApplication::primaryScreen();
    const int Most = Screen ? Screen->availableGeometry().width() * 9 / 10 : 1200;
    const QMargins Margins = layout()->contentsMargins();
    const int Frame = Margins.left() + Margins.right();
    const QFontMetrics Fixed(edCommand->font());
    int Width = fontMetrics().averageCharWidth() * 60;
    for (const QLineEdit *Edit : {edCommand, edGroupCommand})
        if (!Edit->text().isEmpty())
            Width = std::max(Width, Fixed.horizontalAdvance(Edit->text()) + Fixed.averageCharWidth() * 2 + 8);
    Width = std::min(Width, Most - Frame);
    for (QLineEdit *Edit : {edCommand, edGroupCommand})
        Edit->setMinimumWidth(Width);
    layout()->activate();
    resize(Width + Frame, layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(Width + Frame)
                                                        : sizeHint().height());
}

void TfmTrackingNotice::ShowOnce(const QString &Text)
{
    if (Text.trimmed().isEmpty() || CauseOf(Text) == Settings().TrackingNoticeCause)
        return;
    g_waiting = Text;
    ShowWaiting();
}

TfmTrackingNotice *TfmTrackingNotice::Current()
{
    return g_window && g_window->isVisible() ? g_window.data() : nullptr;
}

bool TfmTrackingNotice::Waiting()
{
    return !g_waiting.isEmpty();
}

void TfmTrackingNotice::UpdateCaption()
{
    setWindowTitle(Lang().Translate(QStringLiteral("Flowtally %s"))
                       .replace(QStringLiteral("%s"), Lang().Translate(QStringLiteral("Notification"))));
}

void TfmTrackingNotice::changeEvent(QEvent *Event)
{
    QDialog::changeEvent(Event);
    if (Event->type() == QEvent::LanguageChange)
        UpdateCaption();
}

} // namespace flowtally
