#include "app/GUI.TrackingNotice.h"

#include "engine/Core.Settings.h"
#include "engine/Core.StartupMessage.h"
#include "engine/General.Exception.h"
#include "engine/General.Lang.h"
#include "engine/linux/Core.ProcessTrack.Linux.h"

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

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace flowtally {

namespace {

// How often a waiting notice looks whether the modal dialog has closed.
constexpr int kWaitCheckMs = 250;

QPointer<TfmTrackingNotice> g_window;
QString g_waiting; // the text of a notice that waits for a modal dialog
QPointer<QTimer> g_waitTimer;

// What the tracker's installation adds the user to.
QString TrackerGroup()
{
    return TTrackerInstall().Group;
}

// The user is named in the group (or has it as primary group) while this
// process does not carry it: the membership was given after the login.
bool GroupMembershipPending()
{
    const QByteArray name = TrackerGroup().toLocal8Bit();
    const struct group *found = getgrnam(name.constData());
    if (!found)
        return false;
    const gid_t gid = found->gr_gid;
    if (getegid() == gid)
        return false;
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        const int got = getgroups(count, groups.data());
        if (got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got)
            return false;
    }
    // getgrnam's result is overwritten by getpwuid's lookups on some
    // systems: the member names are checked first.
    const struct passwd *user = getpwuid(getuid());
    if (!user)
        return false;
    const QByteArray login(user->pw_name);
    const gid_t primary = user->pw_gid;
    found = getgrnam(name.constData());
    if (!found)
        return false;
    if (primary == found->gr_gid)
        return true;
    for (char **member = found->gr_mem; member && *member; ++member)
        if (login == *member)
            return true;
    return false;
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
    g_window->SetNotice(Text, TfmTrackingNotice::MembershipPending()());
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

void TfmTrackingNotice::SplitCommand(const QString &Text, QString &Message, QString &Command)
{
    Command.clear();
    QStringList Lines = Text.split(QLatin1Char('\n'));
    for (QString &Line : Lines) {
        const qsizetype At = Line.indexOf(QLatin1String("sudo "));
        if (At < 0)
            continue;
        Command = Line.mid(At).trimmed();
        Line = Line.left(At).trimmed();
        break;
    }
    Lines.removeAll(QString());
    Message = Lines.join(QLatin1Char('\n'));
}

QString TfmTrackingNotice::CauseOf(const QString &Text)
{
    // The lines of the reason; the command, and the sentence that leads to
    // it on the line before, are the same for every cause.
    QStringList Lines;
    for (const QString &Line : Text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (Line.trimmed().startsWith(QLatin1String("sudo "))) {
            if (!Lines.isEmpty())
                Lines.removeLast();
            continue;
        }
        if (Line.contains(QLatin1String("sudo ")) || Line.trimmed().isEmpty())
            continue;
        Lines << EnglishOf(Line.trimmed());
    }
    const QByteArray Hash = QCryptographicHash::hash(Lines.join(QLatin1Char('\n')).toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(Hash.toHex().left(32));
}

std::function<bool()> &TfmTrackingNotice::MembershipPending()
{
    static std::function<bool()> Pending = GroupMembershipPending;
    return Pending;
}

void TfmTrackingNotice::SetNotice(const QString &Text, bool MembershipPending)
{
    QString Message, Command;
    SplitCommand(Text, Message, Command);
    lbNotice->setText(Message);
    edCommand->setText(Command);
    edCommand->setCursorPosition(0);
    edCommand->setVisible(!Command.isEmpty());
    const QString Newgrp = QStringLiteral("newgrp ") + TrackerGroup();
    lbGroup->setText(Lang().Translate(QStringLiteral("A new group membership takes effect at the next login. To use "
                                                     "it now, start the program from a terminal after running:")));
    edGroupCommand->setText(Newgrp);
    lbGroup->setVisible(MembershipPending);
    edGroupCommand->setVisible(MembershipPending);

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
