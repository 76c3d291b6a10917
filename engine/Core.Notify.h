#pragma once
// The traffic notification rule: when more (or less) than a set amount was
// received and/or sent within a time window, in peak, off-peak or any hours,
// show the graph, a message, play a sound or run a program, shut down, send
// an e-mail and/or beep. Checked once a second by the main loop; the rule is
// read from the settings at every check.
#include "engine/Core.Database.h"
#include "engine/General.CommandLine.h"
#include "engine/General.DayTime.h"
#include "engine/General.Email.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace flowtally {

class TSettings;
class TNotifyHandler;

struct TNotifyWindow
{
    DayTime Start;         // when the current counting window began
    quint64 Received = 0;  // bytes since Start
    quint64 Sent = 0;
};

using TNotifyEvent = std::function<void(TNotifyHandler *Sender)>;
using TNotifyErrorEvent = std::function<void(TNotifyHandler *Sender, const QString &Error)>;

// What the handler takes from its surroundings; tests replace any of it.
struct TNotifySources
{
    std::function<DayTime()> Now;
    // Status of the current hour (the HOUR table).
    std::function<THourStatus()> CurrentHourStatus;
    // The process runs with administrator rights: sounds and programs are
    // then never started.
    std::function<bool()> IsElevated;
    // Plays a sound file without waiting for it (Qt Multimedia).
    std::function<void(const QString &FileName)> PlaySound;
    // Starts a program with its arguments, no shell, without waiting.
    std::function<void(const QString &Program, const QStringList &Arguments)> StartProgram;
    // Sends asynchronously (SendAsync of the e-mail sender).
    std::function<void(const TEmailSettings &Settings, const TEmailMessage &Message, TEmailCompletion OnComplete)>
        SendEmail;
    // The system's information beep.
    std::function<void()> Beep;
    // Calls a power method of logind ("PowerOff", "Reboot", "Hibernate");
    // true when the request was accepted.
    std::function<bool(const QString &Method)> CallLogind;
};

// The sources of the running program.
TNotifySources DefaultNotifySources();

// Action bits of NotifyActions.
enum : quint8 {
    naMessage = 0x01,
    naSoundOrProgram = 0x02,
    naShutdown = 0x04,
    naGraph = 0x08,
    naEmail = 0x10,
    naBeep = 0x20,
};

class TNotifyHandler
{
public:
    TNotifyHandler();
    explicit TNotifyHandler(TNotifySources Sources);
    ~TNotifyHandler();
    TNotifyHandler(const TNotifyHandler &) = delete;
    TNotifyHandler &operator=(const TNotifyHandler &) = delete;

    TNotifyWindow Window;
    TNotifyEvent OnShowGraph;
    TNotifyEvent OnShowMessage;
    TNotifyErrorEvent OnEmailError;
    TNotifyEvent OnShutdown;

    // Evaluates the rule for one second's traffic and runs the actions when
    // it fires. Every action runs even when an earlier one raises; the window
    // is restarted as usual and the first error is raised afterwards.
    void Check(quint32 Received, quint32 Sent);
    void ResetWindow();
    void AddTraffic(quint64 Received, quint64 Sent);
    // "▲ sent<TAB>▼ received", after NotifyMessage and a blank line when set.
    QString MessageText() const;
    // Starts the system shutdown of a NotifyShutdown kind through logind
    // (0 power off, 1 and 2 hibernate, 3 restart; never forced). False when
    // the kind is unknown or logind refused.
    bool ShutdownNow(quint8 Kind) const;

    void SetSources(TNotifySources Sources);
    // Expires when the handler is freed (for callbacks that may outlive it).
    std::weak_ptr<const int> LifeToken() const { return m_alive; }

    // The threshold in bytes and the window length in seconds of a rule;
    // false for units the settings do not offer (such a rule never counts).
    static bool GetThreshold(const TSettings &Settings, quint64 &Bytes);
    static bool GetWindowSeconds(const TSettings &Settings, quint64 &Seconds);

private:
    quint64 ElapsedSeconds() const;
    bool Fires(const TSettings &Settings, quint64 Threshold, quint64 Period) const;
    void RunActions(const TSettings &Settings);
    void SoundOrProgram(const TSettings &Settings);
    void SendNotificationEmail(const TSettings &Settings);

    TNotifySources m_sources;
    std::shared_ptr<const int> m_alive;
};

// The program's handler, created on first use.
TNotifyHandler &NotifyHandler();
// Frees it (program end; tests).
void FreeNotifyHandler();

} // namespace flowtally
