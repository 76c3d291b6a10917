/*
 * Adds up received and sent bytes in a counting window, compares them with the rule in the
 * settings and runs the chosen actions when it fires. Check drives this: it filters by switch,
 * units and hour, adds the second's bytes, asks Fires, runs the actions and only then restarts the
 * window, whose totals the message text still needs. Clock, sound, program start, e-mail, beep and
 * power calls go through the replaceable functions in m_sources, while settings and formatter are
 * read directly.
 */
#include "engine/Core.Notify.h"

#include "engine/Core.Desktop.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.Settings.h"
#include "engine/General.Exception.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"
#include "engine/OSUtil.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QProcess>

#include <cmath>
#include <exception>

namespace flowtally {

namespace {

QString tr(const char *text)
{
    return Lang().Translate(QString::fromUtf8(text));
}

bool CallLogindPower(const QString &method)
{
    QDBusInterface manager(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                           QStringLiteral("org.freedesktop.login1.Manager"), QDBusConnection::systemBus());
    if (!manager.isValid())
        return false;
    // Interactive: the desktop may ask for authorisation; inhibitors hold.
    const QDBusMessage reply = manager.call(method, true);
    return reply.type() == QDBusMessage::ReplyMessage;
}

std::unique_ptr<TNotifyHandler> &instance()
{
    static std::unique_ptr<TNotifyHandler> handler;
    return handler;
}

} // namespace

// The lambdas look up the database and desktop when called, so the set can be built before those
// exist. Without a desktop a sound raises an error, but a beep is silently skipped.
TNotifySources DefaultNotifySources()
{
    TNotifySources s;
    s.Now = [] { return DayTime::now(); };
    s.CurrentHourStatus = [] { return Database().GetCurrentHourStatus(); };
    s.IsElevated = [] { return GetOSUtil().IsAdministrator(); };
    s.PlaySound = [](const QString &file) {
        TDesktop *desktop = Desktop();
        if (!desktop)
            throw Exception(QStringLiteral("No sound can be played without the desktop"));
        desktop->PlaySound(file);
    };
    s.StartProgram = [](const QString &program, const QStringList &arguments) {
        QProcess::startDetached(program, arguments); // failures are not reported
    };
    s.SendEmail = [](const TEmailSettings &settings, const TEmailMessage &message, TEmailCompletion onComplete) {
        SendAsync(settings, message, std::move(onComplete));
    };
    s.Beep = [] {
        if (TDesktop *desktop = Desktop())
            desktop->Beep();
    };
    s.CallLogind = CallLogindPower;
    return s;
}

// ---------------------------------------------------------------------------

TNotifyHandler::TNotifyHandler() : TNotifyHandler(DefaultNotifySources()) {}

// The number behind m_alive means nothing; only its ownership counts, as the token expires when
// the handler drops it.
TNotifyHandler::TNotifyHandler(TNotifySources Sources)
    : m_sources(std::move(Sources)), m_alive(std::make_shared<const int>(0))
{
}

TNotifyHandler::~TNotifyHandler() = default;

// Replaces the whole set. CallLogind alone is tested for being empty before use; calling another
// empty member raises std::bad_function_call.
void TNotifyHandler::SetSources(TNotifySources Sources)
{
    m_sources = std::move(Sources);
}

bool TNotifyHandler::GetThreshold(const TSettings &Settings, quint64 &Bytes)
{
    if (Settings.NotifySizeUnit > 2)
        return false;
    const quint64 k = Formatter().KiloSize();
    Bytes = Settings.NotifySizeValue;
    // The loop runs once even for unit 0. Value 5 with unit 1 and a kilo size of 1024 gives 5 *
    // 1024 * 1024 = 5242880 bytes. Saturation keeps a huge value at the maximum instead of
    // wrapping to a small threshold.
    for (int i = 0; i <= Settings.NotifySizeUnit; ++i)
        Bytes = SaturatingMul(Bytes, k);
    return true;
}

bool TNotifyHandler::GetWindowSeconds(const TSettings &Settings, quint64 &Seconds)
{
    static const quint64 kFactors[] = {1, 60, 3600};
    if (Settings.NotifyTimeUnit > 2)
        return false;
    Seconds = SaturatingMul(Settings.NotifyTimeValue, kFactors[Settings.NotifyTimeUnit]);
    return true;
}

void TNotifyHandler::ResetWindow()
{
    Window.Start = m_sources.Now();
    Window.Received = 0;
    Window.Sent = 0;
}

void TNotifyHandler::AddTraffic(quint64 Received, quint64 Sent)
{
    Window.Received += Received;
    Window.Sent += Sent;
}

quint64 TNotifyHandler::ElapsedSeconds() const
{
    // Whole seconds, half a millisecond rounding up; either direction counts.
    const double seconds = std::fabs(m_sources.Now().value() - Window.Start.value()) * 86400.0;
    // The cast truncates, so a difference that floating point leaves just below a whole second,
    // such as 59.9996, still counts as 60.
    return static_cast<quint64>(seconds + 0.0005);
}

// More-than rules can fire at any check; less-than rules wait until the period is over, since a
// fresh window starts at zero and would be below the threshold at once. Both comparisons are
// strict: a total equal to the threshold fires neither.
bool TNotifyHandler::Fires(const TSettings &Settings, quint64 Threshold, quint64 Period) const
{
    const quint64 in = Window.Received;
    const quint64 out = Window.Sent;
    std::function<bool(quint64)> beyond;
    if (Settings.NotifyComparison == 0)
        beyond = [Threshold](quint64 v) { return v > Threshold; };
    else if (Settings.NotifyComparison == 1 && ElapsedSeconds() >= Period)
        beyond = [Threshold](quint64 v) { return v < Threshold; };
    else
        return false;
    // 0 looks at the sent bytes, 1 at the received ones, 2 needs either and 3 both. With more than
    // 100 bytes asked, 150 in and 50 out fire for 1 and 2 only.
    switch (Settings.NotifyCondition) {
    case 0:
        return beyond(out);
    case 1:
        return beyond(in);
    case 2:
        return beyond(in) || beyond(out);
    case 3:
        return beyond(in) && beyond(out);
    default:
        return false;
    }
}

// The window has a fixed length and does not slide: it restarts after firing or when the period is
// over, so traffic on both sides of a restart is not added together. The early returns leave it
// untouched.
void TNotifyHandler::Check(quint32 Received, quint32 Sent)
{
    const TSettings &settings = Settings();
    if (!settings.NotificationEnabled)
        return;
    quint64 threshold = 0;
    quint64 period = 0;
    if (!GetThreshold(settings, threshold) || !GetWindowSeconds(settings, period))
        return;
    // Outside the chosen hours nothing is counted and the window goes on.
    if (settings.NotifyHours != 2 && static_cast<int>(m_sources.CurrentHourStatus()) != settings.NotifyHours)
        return;
    AddTraffic(Received, Sent);
    const bool fired = Fires(settings, threshold, period);
    std::exception_ptr error;
    if (fired) {
        // The error is held back until the window has been restarted; raised at once, it would
        // leave an exceeded total in place and the actions would run again on the next check.
        try {
            RunActions(settings);
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (fired || ElapsedSeconds() >= period)
        ResetWindow();
    if (error)
        std::rethrow_exception(error);
}

// The actions are tried in the order written here, not in bit order, so the graph and message
// hooks are called before a shutdown is asked for.
void TNotifyHandler::RunActions(const TSettings &Settings)
{
    const quint8 actions = Settings.NotifyActions;
    std::exception_ptr first;
    const auto run = [&](quint8 bit, const std::function<void()> &action) {
        if (!(actions & bit))
            return;
        try {
            action();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    };
    run(naGraph, [this] {
        if (OnShowGraph)
            OnShowGraph(this);
    });
    run(naMessage, [this] {
        if (OnShowMessage)
            OnShowMessage(this);
    });
    run(naSoundOrProgram, [&] { SoundOrProgram(Settings); });
    run(naShutdown, [this] {
        if (OnShutdown)
            OnShutdown(this);
    });
    run(naEmail, [&] { SendNotificationEmail(Settings); });
    run(naBeep, [this] { m_sources.Beep(); });
    if (first)
        std::rethrow_exception(first);
}

void TNotifyHandler::SoundOrProgram(const TSettings &Settings)
{
    const QString &file = Settings.NotifyExecFile;
    if (file.isEmpty() || m_sources.IsElevated())
        return;
    if (IsAudioFileName(file)) {
        m_sources.PlaySound(file);
        return;
    }
    // Variables are expanded before the text is split; the first word is the program, the rest its
    // arguments.
    const QStringList words = SplitCommandLine(GetOSUtil().ExpandEnvironment(file));
    if (!words.isEmpty())
        m_sources.StartProgram(words.first(), words.mid(1));
}

void TNotifyHandler::SendNotificationEmail(const TSettings &Settings)
{
    if (Settings.SmtpAddr.isEmpty())
        return;
    TEmailMessage message;
    message.Body = MessageText();
    message.Subject = QStringLiteral("[%1] %2 %3")
                          .arg(GetOSUtil().GetComputerName(), QStringLiteral("Flowtally"), tr("Notification"));
    message.Recipients = Settings.SmtpAddr;
    TEmailSettings email;
    Settings.GetEmailSettings(email);
    // The completion may arrive after the handler is gone.
    const std::weak_ptr<const int> alive = m_alive;
    // The token is tested before OnEmailError because that member is read through this, which
    // dangles once the handler is freed.
    m_sources.SendEmail(email, message, [this, alive](bool success, const QString &error) {
        if (success || alive.expired() || !OnEmailError)
            return;
        OnEmailError(this, error);
    });
}

QString TNotifyHandler::MessageText() const
{
    const TFormatter &f = Formatter();
    QString text = f.FormatVolume(Window.Sent, QStringLiteral("▲"), 0) + QLatin1Char('\t')
                   + f.FormatVolume(Window.Received, QStringLiteral("▼"), 0);
    const QString &user = Settings().NotifyMessage;
    if (!user.isEmpty())
        text = user + QStringLiteral("\r\n\r\n") + text;
    return text;
}

bool TNotifyHandler::ShutdownNow(quint8 Kind) const
{
    QString method;
    switch (Kind) {
    case 0:
        method = QStringLiteral("PowerOff");
        break;
    case 1:
    case 2:
        method = QStringLiteral("Hibernate");
        break;
    case 3:
        method = QStringLiteral("Reboot");
        break;
    default:
        return false;
    }
    return m_sources.CallLogind && m_sources.CallLogind(method);
}

TNotifyHandler &NotifyHandler()
{
    std::unique_ptr<TNotifyHandler> &handler = instance();
    if (!handler)
        handler = std::make_unique<TNotifyHandler>();
    return *handler;
}

// The next NotifyHandler call builds a new handler with the default sources, no event hooks and
// empty totals.
void FreeNotifyHandler()
{
    instance().reset();
}

} // namespace flowtally
