// A stop never waits on the network: an SMTP send and an SNMP request that
// wait on a peer that never answers (with time-outs of minutes) end at once
// when their thread is stopped, and say they were cancelled rather than
// timed out. A wait that fails says so, neither a time-out nor a cancel.
#include "engine/Core.Common.h"
#include "engine/Core.Snmp.h"
#include "engine/General.Cancel.h"
#include "engine/General.Email.h"
#include "engine/NetNamespace.h"
#include "engine/SilentServer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

using namespace flowtally;
using flowtally::test::SilentServer;

namespace {

// A worker thread of the program's kind that runs one piece of work.
class TWorkThread : public TThread
{
public:
    explicit TWorkThread(std::function<void()> Work) : TThread(true), m_work(std::move(Work)) {}
    ~TWorkThread() override
    {
        Terminate();
        WaitFor();
    }

protected:
    void Execute() override { m_work(); }

private:
    std::function<void()> m_work;
};

constexpr int kMinutes = 10 * 60 * 1000; // far beyond the test's budget

// While it lives, the process may hold one descriptor only: poll() then
// refuses a set of two or more (EINVAL), as it would any wait it cannot make.
class OneDescriptorOnly
{
public:
    OneDescriptorOnly()
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit One = m_saved;
        One.rlim_cur = 1;
        m_set = setrlimit(RLIMIT_NOFILE, &One) == 0;
    }
    ~OneDescriptorOnly()
    {
        if (m_set)
            setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool Set() const { return m_set; }

private:
    rlimit m_saved{};
    bool m_set = false;
};

} // namespace

TEST(TransferStop, SmtpSendThatWaitsForTheGreetingEndsWhenItsThreadStops)
{
    SilentServer Server;
    ASSERT_GT(Server.Port(), 0);
    TEmailSettings Settings;
    Settings.Host = QStringLiteral("127.0.0.1");
    Settings.Port = Server.Port();
    TEmailMessage Message;
    Message.Subject = QStringLiteral("never sent");
    Message.Body = QStringLiteral("never sent");
    Message.Recipients = QStringLiteral("one@example.org");
    bool Sent = true;
    QString Error;
    TWorkThread Worker([&] {
        TSmtpEmailSender Sender;
        Sender.TimeoutMs = kMinutes;
        Sent = Sender.Send(Settings, Message, Error);
    });
    Worker.Start();
    ASSERT_TRUE(Server.WaitArrived()) << "the send never connected";
    Worker.Terminate();
    ASSERT_TRUE(Worker.wait(test::kReadyMs)) << "the send still waits on the server";
    EXPECT_FALSE(Sent);
    EXPECT_EQ(Error, ETransferCancelled().message());
}

TEST(TransferStop, SnmpRequestToAnAgentThatNeverAnswersEndsWhenItsThreadStops)
{
    FLOWTALLY_REQUIRE_NETNS();
    flowtally::testing::NetNamespace Ns;
    ASSERT_TRUE(Ns.Error().isEmpty()) << Ns.Error().toStdString();
    ASSERT_TRUE(Ns.Exec({"ip", "link", "set", "lo", "up"}));
    // The agent's port on the namespace's loopback: taken by a socket that
    // reads every request and answers none.
    std::unique_ptr<SilentServer> Agent;
    Ns.Run([&] { Agent = std::make_unique<SilentServer>(false, INADDR_LOOPBACK, 161); });
    ASSERT_EQ(Agent->Port(), 161);
    // (An SNMPv3 session first discovers the agent's engine, which waits a
    // second at most and fails here before any request.)
    for (const int Version : {1, 2}) {
        SCOPED_TRACE(Version);
        TCommInfo Info;
        Info.Target = QStringLiteral("127.0.0.1");
        Info.Version = Version;
        Info.TimeoutMs = kMinutes;
        bool Answered = true;
        QString Error;
        QStringList Values;
        const int Before = Agent->Arrived();
        std::unique_ptr<TWorkThread> Worker;
        // Started from the namespace's thread, the worker talks inside it.
        Ns.Run([&] {
            Worker = std::make_unique<TWorkThread>([&] { Answered = SnmpGetSystemInfo(Info, Values, &Error); });
            Worker->Start();
        });
        ASSERT_TRUE(Agent->WaitArrived(Before + 1)) << "no request reached the agent";
        Worker->Terminate();
        ASSERT_TRUE(Worker->wait(test::kReadyMs)) << "the request still waits on the agent";
        EXPECT_FALSE(Answered);
        EXPECT_TRUE(Error.contains(QStringLiteral("cancelled"))) << Error.toStdString();
        Worker.reset();
    }
    Ns.Run([&] { Agent.reset(); });
}

TEST(TransferStop, AnSnmpWaitThatFailsIsNeitherATimeOutNorACancel)
{
    FLOWTALLY_REQUIRE_NETNS();
    flowtally::testing::NetNamespace Ns;
    ASSERT_TRUE(Ns.Error().isEmpty()) << Ns.Error().toStdString();
    ASSERT_TRUE(Ns.Exec({"ip", "link", "set", "lo", "up"}));
    std::unique_ptr<SilentServer> Agent;
    Ns.Run([&] { Agent = std::make_unique<SilentServer>(false, INADDR_LOOPBACK, 161); });
    ASSERT_EQ(Agent->Port(), 161);
    TCommInfo Info;
    Info.Target = QStringLiteral("127.0.0.1");
    Info.Version = 2;
    Info.TimeoutMs = 200;
    const QStringList Name{QStringLiteral("1.3.6.1.2.1.1.5.0")};
    TSnmpReply First, Second, Third;
    bool Limited = false;
    Ns.Run([&] {
        std::unique_ptr<TSnmpSender> Sender = SnmpCreateSender(Info);
        // The session opens with the first request, which goes unanswered.
        First = Sender->Send(TSnmpRequestType::Get, Name);
        {
            OneDescriptorOnly Limit;
            Limited = Limit.Set();
            Second = Sender->Send(TSnmpRequestType::Get, Name);
        }
        // The failed request went with its session: the next opens anew.
        Third = Sender->Send(TSnmpRequestType::Get, Name);
    });
    ASSERT_TRUE(Limited);
    EXPECT_EQ(First.Error, QStringLiteral("No reply from 127.0.0.1"));
    EXPECT_FALSE(Second.Answered);
    EXPECT_TRUE(Second.Error.startsWith(QStringLiteral("Waiting for the reply from 127.0.0.1 failed: ")))
        << Second.Error.toStdString();
    EXPECT_EQ(Third.Error, QStringLiteral("No reply from 127.0.0.1"));
    Ns.Run([&] { Agent.reset(); });
}
