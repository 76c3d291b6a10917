/*
 * Drives a notification handler second by second and checks when its traffic rule fires, which
 * actions run, and what they are given. The fixture replaces the handler's clock, hour status,
 * sound, program start, e-mail, beep and logind call with lambdas that read its fields or write to
 * one log. A test sets a rule in the shared settings, feeds bytes through Tick, and then reads the
 * log and the handler's window. Window times build on all earlier ticks of a test, so a tick added
 * in the middle shifts the expected values after it.
 */
#include "engine/Core.Notify.h"

#include "engine/Core.Adapters.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.Settings.h"
#include "engine/General.Exception.h"
#include "engine/OSUtil.h"

#include "Readiness.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace flowtally;

namespace {

// 64 bits wide, so products such as 35 * kMiB do not wrap; Tick takes 32-bit counts, hence the
// casts at its calls.
constexpr quint64 kMiB = 1024 * 1024;

// A handler on a fake clock whose every action writes a line to a log.
class NotifyTest : public ::testing::Test
{
protected:
    NotifyTest() : handler(Sources())
    {
        // The settings are global, so they are dropped before and after each test to keep one
        // test's rule out of the next.
        FreeSettings();
        TSettings &s = Settings();
        s.NotificationEnabled = true;
        s.NotifyHours = 2;
        s.NotifyActions = naBeep;
        handler.OnShowGraph = [this](TNotifyHandler *) { log << "graph"; };
        handler.OnShowMessage = [this](TNotifyHandler *) { log << "message"; };
        handler.OnShutdown = [this](TNotifyHandler *) { log << "shutdown"; };
        handler.OnEmailError = [this](TNotifyHandler *, const QString &error) { log << "email error: " + error; };
        // Starts the window at the fake time of 0 seconds, the zero point that WindowAge measures
        // from.
        handler.ResetWindow();
    }
    ~NotifyTest() override
    {
        FreeSettings();
    }

    TNotifySources Sources()
    {
        TNotifySources s;
        // DayTime counts in days, so the elapsed seconds are divided by the 86,400 seconds of a
        // day.
        s.Now = [this] { return DayTime(start.value() + seconds / 86400.0); };
        // Read afresh at each call, so a test can change the hour between two ticks.
        s.CurrentHourStatus = [this] { return hour; };
        s.IsElevated = [this] { return elevated; };
        s.PlaySound = [this](const QString &file) { log << "play " + file; };
        // The bars show where one argument ends: a blank inside an argument stays visible as a
        // blank, and an empty last argument leaves a bar at the end.
        s.StartProgram = [this](const QString &program, const QStringList &args) {
            log << "run " + (QStringList{program} + args).join(QLatin1Char('|'));
        };
        // The completion is kept, not called, so a test decides when the sending ends and with
        // what result, even after the handler is gone.
        s.SendEmail = [this](const TEmailSettings &settings, const TEmailMessage &message, TEmailCompletion done) {
            log << "email";
            mail = message;
            mailSettings = settings;
            completion = std::move(done);
        };
        s.Beep = [this] { log << "beep"; };
        s.CallLogind = [this](const QString &method) {
            log << "logind " + method;
            return logindAccepts;
        };
        return s;
    }

    // As the tests use them, conditions 0 to 3 mean sent, received, either and both; comparison 0
    // is more than, 1 less than; size units 0 to 2 are KB, MB and GB; time units 0 to 2 are
    // seconds, minutes and hours. The current window keeps its start and totals.
    void Rule(quint8 condition, quint8 comparison, quint32 size, quint8 sizeUnit, quint32 time, quint8 timeUnit)
    {
        TSettings &s = Settings();
        s.NotifyCondition = condition;
        s.NotifyComparison = comparison;
        s.NotifySizeValue = size;
        s.NotifySizeUnit = sizeUnit;
        s.NotifyTimeValue = time;
        s.NotifyTimeUnit = timeUnit;
    }

    // One main-loop tick Step seconds after the previous one.
    void Tick(quint32 in, quint32 out, double step = 1)
    {
        // The clock moves first, so the handler sees the bytes as belonging to the second that has
        // just ended.
        seconds += step;
        handler.Check(in, out);
    }
    // Counts since the log was last cleared. Beeping is the fixture's default action, so one beep
    // stands for one firing.
    int Beeps() const { return int(log.count(QStringLiteral("beep"))); }
    // Seconds from the fixture's start time to the start of the current window. It changes only
    // when a new window begins, not with each tick.
    double WindowAge() const { return (handler.Window.Start.value() - start.value()) * 86400.0; }

    // A fixed moment, so no result depends on the real clock.
    DayTime start = DayTime::fromDateTime(QDate(2024, 5, 1), QTime(10, 0));
    double seconds = 0;
    THourStatus hour = THourStatus::hsOnPeakHour;
    bool elevated = false;
    bool logindAccepts = true;
    QStringList log;
    TEmailMessage mail;
    TEmailSettings mailSettings;
    TEmailCompletion completion;
    // Declared last and so destroyed first, while the fields its lambdas use still exist.
    TNotifyHandler handler;
};

TEST_F(NotifyTest, MoreThanFiresInTheSecondTheTotalPasses)
{
    Rule(1, 0, 10, 1, 1, 1); // more than 10 MB received in 1 minute
    // Ten ticks bring 10 * 1,048,576 = 10,485,760 bytes, exactly the limit. More than needs one
    // byte above it, which the eleventh tick adds.
    for (int i = 0; i < 10; ++i)
        Tick(quint32(kMiB), 5 * quint32(kMiB)); // sent bytes do not count
    EXPECT_EQ(handler.Window.Received, 10 * kMiB);
    EXPECT_EQ(Beeps(), 0);
    Tick(1, 0);
    EXPECT_EQ(Beeps(), 1);
    // The next window starts at that second.
    EXPECT_NEAR(WindowAge(), 11, 0.001);
    EXPECT_EQ(handler.Window.Received, 0u);
    EXPECT_EQ(handler.Window.Sent, 0u);

    // Traffic that stays below the threshold for a whole minute starts a
    // new window without firing.
    Tick(quint32(9 * kMiB), 0, 30);
    // 9 MB and 1 MB make exactly 10 MB again, so nothing fires. The window began at second 11 and
    // ends 60 seconds later, at 71.
    Tick(quint32(kMiB), 0, 30);
    EXPECT_EQ(Beeps(), 1);
    EXPECT_NEAR(WindowAge(), 71, 0.001);
    Tick(quint32(kMiB), 0);
    EXPECT_EQ(handler.Window.Received, kMiB);
    EXPECT_EQ(Beeps(), 1);

    // With a window of 0 seconds every second is judged on its own.
    Rule(1, 0, 1, 0, 0, 0);
    handler.ResetWindow();
    Tick(1024, 0);
    Tick(1025, 0);
    Tick(1024, 0);
    // One beep is left from the first part; of the three new seconds only the one with 1,025 bytes
    // passes 1 KB.
    EXPECT_EQ(Beeps(), 2);
}

TEST_F(NotifyTest, LessThanIsJudgedOnlyAtTheWindowsEnd)
{
    Rule(0, 1, 1, 1, 1, 2); // less than 1 MB sent in 1 hour
    Tick(0, 100);
    // The clock stands at 3,599 seconds. The 200 bytes are far below the limit, but more could
    // still arrive, so the rule must wait for second 3,600.
    Tick(0, 100, 3598);
    EXPECT_EQ(Beeps(), 0);
    Tick(0, 100);
    EXPECT_EQ(Beeps(), 1);
    EXPECT_NEAR(WindowAge(), 3600, 0.001);

    // Exactly 1,048,576 bytes are not less: the window ends quietly.
    Tick(0, quint32(kMiB) - 10);
    // The total reaches 1,048,576 at second 7,200, just as the window ends, so the last tick's
    // bytes have to be added before the comparison.
    Tick(0, 10, 3599);
    EXPECT_EQ(Beeps(), 1);
    EXPECT_NEAR(WindowAge(), 7200, 0.001);
    EXPECT_EQ(handler.Window.Sent, 0u);

    // A clock set back ends the window once the distance reaches its length.
    Tick(0, 0, -3600);
    // The clock goes from 7,200 back to 3,600. That is 3,600 seconds away from the window's start,
    // a full hour, and 0 bytes are less than 1 MB.
    EXPECT_EQ(Beeps(), 2);
}

TEST_F(NotifyTest, OnlyTheChosenHoursCount)
{
    Rule(1, 0, 1, 1, 1, 1); // more than 1 MB received in 1 minute, peak hours only
    Settings().NotifyHours = 0;
    Tick(1000, 0);
    hour = THourStatus::hsOffPeakHour;
    Tick(quint32(2 * kMiB), 0);
    hour = THourStatus::hsIgnoreHour;
    Tick(quint32(2 * kMiB), 0, 7200);
    EXPECT_EQ(Beeps(), 0);
    EXPECT_EQ(handler.Window.Received, 1000u);
    // 1 + 1 + 7,200 seconds have passed, far more than the minute, yet the start is still at 0.
    EXPECT_NEAR(WindowAge(), 0, 0.001); // off-peak and ignored seconds do not end it
    // The first peak second compares the whole time since the start.
    hour = THourStatus::hsOnPeakHour;
    Tick(10, 0);
    // The window holds 1,000 + 10 bytes; the 4 MB from the hours that do not count were never
    // added.
    EXPECT_EQ(Beeps(), 0);
    EXPECT_NEAR(WindowAge(), 7203, 0.001);
    EXPECT_EQ(handler.Window.Received, 0u);

    // Off-peak only: an ignored hour counts for neither; any hour counts all.
    Settings().NotifyHours = 1;
    hour = THourStatus::hsIgnoreHour;
    Tick(quint32(2 * kMiB), 0);
    EXPECT_EQ(Beeps(), 0);
    Settings().NotifyHours = 2;
    Tick(quint32(2 * kMiB), 0);
    EXPECT_EQ(Beeps(), 1);
    // An hour choice the settings do not offer never counts.
    Settings().NotifyHours = 7;
    Tick(quint32(2 * kMiB), 0);
    EXPECT_EQ(Beeps(), 1);
}

TEST_F(NotifyTest, ConditionsAndComparisons)
{
    // Threshold 1 KB, a window of 0 seconds: each case is one second.
    const struct
    {
        quint8 condition, comparison;
        quint32 in, out;
        bool fires;
    } cases[] = {
        {0, 0, 0, 1025, true},    {0, 0, 5000, 1024, false}, {1, 0, 1025, 0, true},
        {1, 0, 1024, 5000, false}, {2, 0, 1025, 0, true},   {2, 0, 0, 1025, true},
        {2, 0, 1024, 1024, false}, {3, 0, 1025, 1025, true}, {3, 0, 5000, 1024, false},
        {3, 0, 1024, 5000, false}, {0, 1, 5000, 1023, true}, {0, 1, 0, 1024, false},
        {1, 1, 1023, 5000, true},  {1, 1, 1024, 0, false},   {2, 1, 1023, 5000, true},
        {2, 1, 5000, 1023, true},  {2, 1, 1024, 1024, false}, {3, 1, 1023, 1023, true},
        {3, 1, 1023, 1024, false}, {4, 0, 9999, 9999, false}, {4, 1, 0, 0, false},
        {0, 2, 9999, 0, false},    {0, 2, 0, 9999, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "condition " << int(c.condition) << " comparison " << int(c.comparison)
                                        << " in " << c.in << " out " << c.out);
        Rule(c.condition, c.comparison, 1, 0, 0, 0);
        log.clear();
        Tick(c.in, c.out);
        EXPECT_EQ(Beeps(), c.fires ? 1 : 0);
    }

    // Both directions must pass in the same window, not one after the other.
    Rule(3, 0, 1, 1, 1, 1);
    log.clear();
    // Moves the start to the present, so the next two ticks, 1 and 60 seconds long, close this
    // window and not one left from the table.
    handler.ResetWindow();
    Tick(quint32(2 * kMiB), 0);
    Tick(0, 0, 60);             // the window ends with received alone above
    Tick(0, quint32(2 * kMiB)); // a new window: received starts at 0
    EXPECT_EQ(Beeps(), 0);
    Tick(quint32(2 * kMiB), 0);
    EXPECT_EQ(Beeps(), 1);
}

TEST_F(NotifyTest, UnitsBeyondTheOfferedOnesNeverCount)
{
    TSettings &s = Settings();
    const struct
    {
        quint32 size;
        quint8 sizeUnit;
        quint32 time;
        quint8 timeUnit;
        bool valid;
        quint64 bytes, seconds;
    } cases[] = {
        {10, 0, 30, 0, true, 10240, 30},
        {10, 1, 2, 1, true, 10 * kMiB, 120},
        {0xFFFFFFFFu, 2, 0xFFFFFFFFu, 2, true, 0xFFFFFFFFull << 30, 0xFFFFFFFFull * 3600},
        {1, 3, 1, 0, false, 0, 0},
        {1, 0, 1, 3, false, 0, 0},
    };
    for (const auto &c : cases) {
        Rule(0, 0, c.size, c.sizeUnit, c.time, c.timeUnit);
        quint64 bytes = 0, secs = 0;
        // The second call is skipped when the first fails, so the two results are compared only
        // for valid cases.
        const bool valid = TNotifyHandler::GetThreshold(s, bytes) && TNotifyHandler::GetWindowSeconds(s, secs);
        EXPECT_EQ(valid, c.valid) << c.size << " " << int(c.sizeUnit);
        if (valid) {
            EXPECT_EQ(bytes, c.bytes);
            EXPECT_EQ(secs, c.seconds);
        }
    }
    // With this setting units count in thousands: 3 GB is 3 * 1000 * 1000 * 1000 bytes, where the
    // table above would give 3,221,225,472.
    s.Hidden->VolumeMult = 1;
    Rule(0, 0, 3, 2, 1, 0);
    quint64 bytes = 0;
    ASSERT_TRUE(TNotifyHandler::GetThreshold(s, bytes));
    EXPECT_EQ(bytes, 3'000'000'000ull);

    Rule(0, 0, 1, 5, 0, 0);
    // With size unit 0 the same bytes would pass 1 KB and beep.
    Tick(0, 999999);
    EXPECT_EQ(handler.Window.Sent, 0u);
    EXPECT_EQ(Beeps(), 0);
}

TEST_F(NotifyTest, ActionsRunInOrderAndTheElevatedProcessStartsNothing)
{
    TSettings &s = Settings();
    // More than 0 bytes in 0 seconds: a single sent byte fires on every tick, which suits tests
    // that look only at the actions.
    Rule(0, 0, 0, 0, 0, 0);
    // All six action bits. The e-mail also needs a recipient and the sound a file, so both are set
    // below.
    s.NotifyActions = 0x3F;
    s.NotifyExecFile = QStringLiteral("/usr/share/sounds/alert.ogg");
    s.SmtpAddr = QStringLiteral("me@example.org");
    Tick(0, 1);
    EXPECT_EQ(log, QStringList({"graph", "message", "play /usr/share/sounds/alert.ogg", "shutdown", "email", "beep"}));

    log.clear();
    elevated = true;
    Tick(0, 1);
    // Only the play line is gone; the elevated process still does everything else.
    EXPECT_EQ(log, QStringList({"graph", "message", "shutdown", "email", "beep"}));

    // Only the chosen actions, and events that are not set are skipped.
    log.clear();
    elevated = false;
    // Each of the three chosen actions lacks what it needs: a handler, a file and a recipient. The
    // beep is no longer chosen, so the log stays empty.
    s.NotifyActions = naGraph | naSoundOrProgram | naEmail;
    s.SmtpAddr.clear();
    handler.OnShowGraph = nullptr;
    s.NotifyExecFile.clear();
    Tick(0, 1);
    EXPECT_TRUE(log.isEmpty()) << log.join(QLatin1Char(',')).toStdString();
}

TEST_F(NotifyTest, AFailingActionStopsNeitherTheOthersNorTheWindow)
{
    Rule(0, 0, 0, 0, 1, 1);
    Settings().NotifyActions = naGraph | naMessage | naBeep;
    handler.OnShowGraph = [this](TNotifyHandler *) {
        log << "graph";
        throw std::runtime_error("no display");
    };
    // The exception still reaches the caller of Check, but only after the remaining actions have
    // run and the new window has begun.
    EXPECT_THROW(Tick(0, 1), std::runtime_error);
    EXPECT_EQ(log, QStringList({"graph", "message", "beep"}));
    EXPECT_NEAR(WindowAge(), 1, 0.001);
    EXPECT_EQ(handler.Window.Sent, 0u);
}

TEST_F(NotifyTest, SoundFilesArePlayedAndEverythingElseIsStarted)
{
    qputenv("FLOWTALLY_NOTIFY_TOOL", "/opt/tools");
    TSettings &s = Settings();
    Rule(0, 0, 0, 0, 0, 0);
    s.NotifyActions = naSoundOrProgram;
    // The ending decides, in any mix of case, and only at the end of the text: a folder named
    // sounds.wav or an argument --wav does not make a sound file. Other text is split at blanks
    // and tabs, with quotes keeping a part whole and environment variables filled in.
    const struct
    {
        const char *file;
        const char *expected; // "" for nothing
    } cases[] = {
        {"/home/u/Bell.WAV", "play /home/u/Bell.WAV"},
        {"tune.MiDi", "play tune.MiDi"},
        {"x.mp3", "play x.mp3"},
        {"x.flac", "play x.flac"},
        {"x.m4a", "play x.m4a"},
        {"x.aac", "play x.aac"},
        {"x.wma", "play x.wma"},
        {"x.aiff", "play x.aiff"},
        {"x.ape", "play x.ape"},
        {"x.alac", "play x.alac"},
        {"x.dts", "play x.dts"},
        {"tune.mid", "run tune.mid"},
        {"/usr/bin/notify-send \"Traffic  alert\" now", "run /usr/bin/notify-send|Traffic  alert|now"},
        {"\"/opt/my app/run\"\t-x \"\"", "run /opt/my app/run|-x|"},
        {"$FLOWTALLY_NOTIFY_TOOL/warn.sh --wav", "run /opt/tools/warn.sh|--wav"},
        {"/opt/sounds.wav/player", "run /opt/sounds.wav/player"},
        {"   ", ""},
    };
    for (const auto &c : cases) {
        s.NotifyExecFile = QString::fromUtf8(c.file);
        log.clear();
        Tick(0, 1);
        // Joined without a separator, so an empty log equals the empty expectation and a second
        // entry would spoil the match.
        EXPECT_EQ(log.join(QString()), QString::fromUtf8(c.expected)) << c.file;
    }
    qunsetenv("FLOWTALLY_NOTIFY_TOOL");
}

TEST_F(NotifyTest, MessageTextAndEmail)
{
    TSettings &s = Settings();
    // Either direction above 1 KB within an hour: the 3,000 bytes sent fire at once, though the
    // 900 received would not.
    Rule(2, 0, 1, 0, 1, 2);
    s.NotifyActions = naEmail;
    s.SmtpHost = QStringLiteral("mail.example.org:2525");
    s.SmtpAddr = QStringLiteral("a@example.org, b@example.org");
    s.NotifyMessage = QStringLiteral("Slow down");
    Tick(900, 3000);
    const QString volumes = Formatter().FormatVolume(3000, QStringLiteral("▲"), 0) + QLatin1Char('\t')
                            + Formatter().FormatVolume(900, QStringLiteral("▼"), 0);
    EXPECT_EQ(log, QStringList({"email"}));
    // The body shows the totals that fired the rule, so it has to be built before the new window
    // sets them to 0.
    EXPECT_EQ(mail.Body, QStringLiteral("Slow down\r\n\r\n") + volumes);
    EXPECT_EQ(mail.Subject, QStringLiteral("[%1] Flowtally Notification").arg(GetOSUtil().GetComputerName()));
    EXPECT_EQ(mail.Recipients, s.SmtpAddr);
    EXPECT_TRUE(mail.FromName.isEmpty());
    // The host setting carries the port after a colon; the mail settings hold the two apart.
    EXPECT_EQ(mailSettings.Host, QStringLiteral("mail.example.org"));
    EXPECT_EQ(mailSettings.Port, 2525);

    // Success is not reported; a failure is.
    completion(true, QString());
    EXPECT_EQ(log.size(), 1);
    completion(false, QStringLiteral("connection refused"));
    EXPECT_EQ(log.last(), QStringLiteral("email error: connection refused"));

    // Without recipients nothing is sent and nothing is shown.
    log.clear();
    s.SmtpAddr.clear();
    Tick(0, 5000);
    EXPECT_TRUE(log.isEmpty());

    s.NotifyMessage.clear();
    handler.Window.Sent = 3 * kMiB;
    handler.Window.Received = 35 * kMiB;
    // Without a message of the user's there are no blank lines in front, only the volumes, sent
    // before received.
    EXPECT_EQ(handler.MessageText(), Formatter().FormatVolume(3 * kMiB, QStringLiteral("▲"), 0) + QLatin1Char('\t')
                                         + Formatter().FormatVolume(35 * kMiB, QStringLiteral("▼"), 0));
}

TEST_F(NotifyTest, ACompletionAfterTheHandlerIsGoneDoesNothing)
{
    Rule(0, 0, 0, 0, 0, 0);
    Settings().NotifyActions = naEmail;
    Settings().SmtpAddr = QStringLiteral("a@example.org");
    bool called = false;
    {
        // A second handler on the same lambdas; the completion lands in the fixture and so
        // outlives it.
        TNotifyHandler other(Sources());
        other.OnEmailError = [&](TNotifyHandler *, const QString &) { called = true; };
        other.ResetWindow();
        other.Check(0, 1);
    }
    // Without a stored completion the check below would prove nothing.
    ASSERT_TRUE(completion);
    completion(false, QStringLiteral("late"));
    EXPECT_FALSE(called);
}

TEST_F(NotifyTest, ShutdownKindsGoToLogind)
{
    // Kinds 1 and 2 both hibernate. The result is logind's own answer, and an unknown kind returns
    // false without a call.
    const struct
    {
        quint8 kind;
        bool accepted;
        const char *method; // "" when logind is not called
        bool result;
    } cases[] = {
        {0, true, "PowerOff", true}, {3, true, "Reboot", true},    {1, true, "Hibernate", true},
        {2, true, "Hibernate", true}, {0, false, "PowerOff", false}, {4, true, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind));
        logindAccepts = c.accepted;
        log.clear();
        EXPECT_EQ(handler.ShutdownNow(c.kind), c.result);
        // A first character of zero marks the empty name, for which the log must be empty too.
        EXPECT_EQ(log.join(QString()), *c.method ? QStringLiteral("logind ") + c.method : QString());
    }
}

} // namespace
