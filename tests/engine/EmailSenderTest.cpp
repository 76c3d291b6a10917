#include "Readiness.h"
#include "engine/General.Email.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

using namespace flowtally;

namespace {

// A sender on a fake clock whose transport records what it was given.
class EmailSenderTest : public ::testing::Test
{
protected:
    EmailSenderTest()
    {
        sender.FromName = QStringLiteral("Flowtally");
        sender.Clock = [this] { return DayTime::fromDateTime(day, QTime(hour, 30)); };
        sender.Transport = [this](const TEmailSettings &settings, const TEmailMessage &message, QString &error) {
            sent << message.FromName + "|" + message.Subject + "|" + settings.Host;
            if (!fail.isEmpty()) {
                error = fail;
                return false;
            }
            return true;
        };
    }

    bool Send(QString &error)
    {
        TEmailSettings settings;
        settings.Host = QStringLiteral("127.0.0.1");
        TEmailMessage message;
        message.Subject = QStringLiteral("s");
        return sender.Send(settings, message, error);
    }

    TEmailSender sender;
    QDate day{2024, 5, 1};
    int hour = 10;
    QString fail;
    QStringList sent;
};

TEST_F(EmailSenderTest, AtMostMaxPerHourWithinOneHourOfTheDay)
{
    // The limit the program sets: the 13th send within one clock hour is
    // refused, naming 12; the first send in the next hour goes out again.
    sender.MaxPerHour = 12;
    QString error;
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(Send(error)) << i;
    EXPECT_FALSE(Send(error));
    EXPECT_EQ(error, QStringLiteral("Too many emails sent per hour (12 max)"));
    EXPECT_EQ(sent.size(), 12);
    EXPECT_EQ(sent.first(), QStringLiteral("Flowtally|s|127.0.0.1"));
    hour = 11;
    EXPECT_TRUE(Send(error));
    EXPECT_TRUE(error.isEmpty());

    // Every attempt counts: failed sends and refused ones use up the hour's
    // allowance like mail that went out.
    hour = 12;
    fail = QStringLiteral("refused the login");
    for (int i = 0; i < 11; ++i) {
        EXPECT_FALSE(Send(error));
        EXPECT_EQ(error, QStringLiteral("refused the login"));
    }
    fail.clear();
    EXPECT_TRUE(Send(error));
    EXPECT_FALSE(Send(error));
    EXPECT_EQ(error, QStringLiteral("Too many emails sent per hour (12 max)"));
    EXPECT_FALSE(Send(error));
    EXPECT_EQ(sent.size(), 12 + 1 + 12);
    hour = 13;
    EXPECT_TRUE(Send(error));

    sender.MaxPerHour = 0;
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(Send(error));
}

// The allowance is the clock hour's, not the hour of the day's: used up at
// ten, it is whole again at ten the next day and at ten on the same day of
// another month.
TEST_F(EmailSenderTest, AllowanceIsWholeAgainInTheSameHourOfAnotherDay)
{
    sender.MaxPerHour = 1;
    QString error;
    for (const QDate next : {QDate(2024, 5, 2), QDate(2024, 6, 2), QDate(2025, 6, 2)}) {
        SCOPED_TRACE(next.toString(Qt::ISODate).toStdString());
        EXPECT_TRUE(Send(error)) << error.toStdString();
        EXPECT_FALSE(Send(error));
        day = next;
    }
    EXPECT_TRUE(Send(error)) << error.toStdString();
    EXPECT_EQ(sent.size(), 4);
}

TEST_F(EmailSenderTest, WithoutTransportEverySendFails)
{
    sender.Transport = nullptr;
    QString error;
    EXPECT_FALSE(Send(error));
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(EmailSenderTest, SendAsyncReportsOnTheGuiThreadWithItsOwnCopy)
{
    fail = QStringLiteral("mailbox full");
    bool done = false;
    bool success = true;
    QString error;
    QThread *completionThread = nullptr;
    {
        TEmailSettings settings;
        settings.Host = QStringLiteral("127.0.0.1");
        TEmailMessage message; // goes away before the worker may have read it
        message.Subject = QStringLiteral("report");
        message.FromName = QStringLiteral("Me");
        sender.SendAsync(settings, message, [&](bool ok, const QString &text) {
            done = true;
            success = ok;
            error = text;
            completionThread = QThread::currentThread();
        });
    }
    const QDeadlineTimer deadline(flowtally::test::kReadyMs);
    while (!done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_TRUE(done);
    EXPECT_FALSE(success);
    EXPECT_EQ(error, QStringLiteral("mailbox full"));
    EXPECT_EQ(completionThread, QCoreApplication::instance()->thread());
    EXPECT_EQ(sent, QStringList({"Me|report|127.0.0.1"}));
}

// The end of the program stops a send waiting on the network at once; its
// completion is not delivered (what it would touch may be gone), and
// nothing is sent afterwards. A delivery that heeds no stop is reported.
TEST_F(EmailSenderTest, StopEndsWaitingSendsDropsTheirResultsAndSendsNothingMore)
{
    std::atomic<int> waiting{0};
    std::atomic<bool> release{false};
    sender.Transport = [&](const TEmailSettings &settings, const TEmailMessage &, QString &error) {
        ++waiting;
        // Heeds the stop as the deliveries' network waits do, unless the
        // message says otherwise.
        while (!release && (settings.Host == QLatin1String("deaf") || !TransferCancelled()))
            QThread::msleep(2);
        error = QStringLiteral("stopped");
        return false;
    };
    int completions = 0;
    TEmailSettings settings;
    sender.SendAsync(settings, TEmailMessage(), [&](bool, const QString &) { ++completions; });
    sender.SendAsync(settings, TEmailMessage(), [&](bool, const QString &) { ++completions; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return waiting == 2; }, flowtally::test::kReadyMs));
    EXPECT_TRUE(sender.StopAsyncSends(flowtally::test::kReadyMs));
    sender.SendAsync(settings, TEmailMessage(), [&](bool, const QString &) { ++completions; });
    QTest::qWait(50);
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(waiting, 2);

    TEmailSender deafSender;
    deafSender.Transport = sender.Transport;
    settings.Host = QStringLiteral("deaf");
    deafSender.SendAsync(settings, TEmailMessage(), [&](bool, const QString &) { ++completions; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return waiting == 3; }, flowtally::test::kReadyMs));
    EXPECT_FALSE(deafSender.StopAsyncSends(50));
    release = true;
    EXPECT_TRUE(deafSender.StopAsyncSends(flowtally::test::kReadyMs));
    QTest::qWait(20);
    EXPECT_EQ(completions, 0);
}

} // namespace
