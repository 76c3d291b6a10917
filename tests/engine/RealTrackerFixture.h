#pragma once
// The fixture of the tests that run the real tracker on a cgroup of their
// own: a network of its own with the traffic server in it, the tracker
// started and polled as the program polls it, and the traffic script's
// clients started in the cgroup.
#include "Readiness.h"
#include "RealTracker.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/linux/Core.ProcessTrack.Linux.h"
#include "tracker/Tracker.Shared.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace flowtally::real_tracker {

// The text of a small file (a /proc entry, a file a helper wrote), trimmed;
// empty when it cannot be read.
inline QString Slurp(const QString &Path)
{
    QFile f(Path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

// Polls the tracker on Channel until Take, given each answer, says that
// what the test waits for came (or a poll failed: Reason tells; or a
// minute passed); whether the wait ended within the minute.
inline bool PollAnswers(TTrackerChannel &Channel, QString &Reason,
                        const std::function<bool(const TTrackerAnswer &)> &Take, int IntervalMs = 100)
{
    return test::PollUntil(
        [&] {
            TTrackerAnswer answer;
            return !Channel.Poll(answer, Reason) || Take(answer);
        },
        test::kReadyMs, IntervalMs);
}

// The real tracker, attached to a cgroup of the test's own.
class RealTrackerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_cgroup.Error().isEmpty())
            GTEST_SKIP() << m_cgroup.Error().toStdString();
        m_network.emplace();
        ASSERT_TRUE(m_network->Error().isEmpty()) << m_network->Error().toStdString();
        ProcessTrack().Clear();
        // The test's addresses are one public address and one of a single
        // IPv6 network: counted outside the custom ranges.
        CustomRanges().Parse(QStringLiteral("10.255.255.0/24"), false);
        m_server.start(QStringLiteral("/usr/bin/python3"), {Fixture("tracker_traffic.py"), QStringLiteral("serve"), m_ports.path() + "/ports"});
        ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(m_ports.path() + "/ports"); }))
            << test::NotReady(QStringLiteral("the traffic server"), QString::fromLocal8Bit(m_server.readAllStandardError()));
        QFile ports(m_ports.path() + "/ports");
        ASSERT_TRUE(ports.open(QIODevice::ReadOnly));
        const QList<QByteArray> words = ports.readAll().trimmed().split(' ');
        m_tcpPort = QString::fromLatin1(words.value(0));
        m_udpPort = QString::fromLatin1(words.value(1));
    }
    void TearDown() override
    {
        m_collector.reset();
        SetTickSource(nullptr);
        m_server.closeWriteChannel();
        m_server.waitForFinished(5000);
        m_server.kill();
        m_server.waitForFinished();
        m_network.reset();
        CustomRanges().Parse(QString(), false);
        ProcessTrack().Clear();
    }

    void StartTracker(const QString &Path = QStringLiteral(FLOWTALLY_TRACKER_BINARY))
    {
        QString reason;
        auto channel = TTrackerChannel::Start(Path, m_cgroup.Path, reason);
        ASSERT_TRUE(channel) << reason.toStdString();
        m_tracker = channel->Child();
        RunAheadOfTheLoad(m_tracker);
        m_collector = std::make_unique<TTrackerCollector>(std::move(channel));
        m_collector->Update(); // waits for the tracker to count
        ASSERT_TRUE(m_collector->Counting());
    }

    // A tracker of the test's cgroup started (again) for a collector; its
    // process noted in Tracker.
    std::unique_ptr<TTrackerChannel> StartNoting(QString &Reason, pid_t &Tracker)
    {
        auto channel = TTrackerChannel::Start(QStringLiteral(FLOWTALLY_TRACKER_BINARY), m_cgroup.Path, Reason);
        if (channel)
            Tracker = channel->Child();
        return channel;
    }

    // A tracker of the test's cgroup, started and ready to count.
    void StartReadyChannel(std::unique_ptr<TTrackerChannel> &Channel,
                           const QString &Path = QStringLiteral(FLOWTALLY_TRACKER_BINARY))
    {
        QString reason;
        Channel = TTrackerChannel::Start(Path, m_cgroup.Path, reason);
        ASSERT_TRUE(Channel) << reason.toStdString();
        RunAheadOfTheLoad(Channel->Child());
        ASSERT_TRUE(Channel->WaitReady(test::kReadyMs, reason)) << reason.toStdString();
    }

    // The row of the traffic script's process Pid names its program, the
    // interpreter (never a thread's name).
    void ExpectProgramIsPython(uint32_t Pid)
    {
        TProcessTrackLock table;
        const auto it = table.Processes().find(Pid);
        ASSERT_NE(it, table.Processes().end());
        EXPECT_TRUE(QFileInfo(it->second->ImagePath).fileName().startsWith(QStringLiteral("python3")))
            << it->second->ImagePath.toStdString();
    }

    // Starts the traffic script with Arguments in the test's cgroup; its pid
    // (0 when it did not start).
    uint32_t StartClient(QProcess &P, const QStringList &Arguments)
    {
        StartInCgroup(P, m_cgroup.Path, Arguments);
        if (!P.waitForStarted(test::kReadyMs)) {
            ADD_FAILURE() << "the traffic script did not start";
            return 0;
        }
        return uint32_t(P.processId());
    }

    // Polls for Spans spans of the walk over the open connections, which
    // turns at polls at most once in FT_PASS_EVERY_NS.
    void PollThroughWalks(int Spans)
    {
        const auto until = std::chrono::steady_clock::now() + Spans * std::chrono::nanoseconds(FT_PASS_EVERY_NS);
        while (std::chrono::steady_clock::now() < until)
            m_collector->Update();
    }

    // Polls until the process has Expected booked (or a minute passed); what it has then.
    std::pair<uint64_t, uint64_t> BookedWhen(uint32_t Pid, std::pair<uint64_t, uint64_t> Expected)
    {
        std::pair<uint64_t, uint64_t> booked;
        test::PollUntil(
            [&] {
                m_collector->Update();
                TProcessTrackLock table;
                const auto it = table.Processes().find(Pid);
                booked = {0, 0};
                if (it != table.Processes().end())
                    it->second->GetIntervalTraffic(booked.first, booked.second);
                return booked == Expected || booked.first > Expected.first || booked.second > Expected.second;
            },
            test::kReadyMs, 100);
        m_collector->Update(); // nothing more comes
        TProcessTrackLock table;
        const auto it = table.Processes().find(Pid);
        booked = {0, 0};
        if (it != table.Processes().end())
            it->second->GetIntervalTraffic(booked.first, booked.second);
        return booked;
    }

    // A socket that keeps sending to a few addresses while the started
    // tracker is polled as fast as it answers: every byte is booked once.
    void ExpectCyclingTrafficBookedOnce()
    {
        QProcess client;
        const uint32_t pid = StartClient(client, {QStringLiteral("cycle"), QStringLiteral("4"), QStringLiteral("3")});
        ASSERT_NE(pid, 0u);
        int polls = 0;
        while (!client.waitForFinished(0)) {
            m_collector->Update();
            ++polls;
        }
        ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
        const QList<QByteArray> moved = client.readAllStandardOutput().trimmed().split(' ');
        ASSERT_EQ(moved.size(), 2);
        const std::pair<uint64_t, uint64_t> expected{0, moved.value(1).toULongLong()};
        ASSERT_GT(expected.second, 0u);
        EXPECT_EQ(BookedWhen(pid, expected), expected) << polls << " polls while it sent";
    }

    // A script in Folder that starts the tracker as Body (shell lines) does,
    // for StartTracker; empty when it cannot be written.
    static QString TrackerWrapper(const QTemporaryDir &Folder, const QByteArray &Body)
    {
        const QString path = Folder.path() + QStringLiteral("/tracker");
        QFile script(path);
        if (!script.open(QIODevice::WriteOnly) || script.write("#!/bin/sh\n" + Body + "\n") < 0 || !script.flush())
            return {};
        script.close();
        return chmod(QFile::encodeName(path).constData(), 0755) == 0 ? path : QString();
    }

    // The next line the process prints (empty when none comes).
    static QByteArray LineOf(QProcess &P)
    {
        test::PollUntil([&] {
            P.waitForReadyRead(100);
            return P.canReadLine() || P.state() == QProcess::NotRunning;
        });
        return P.readLine().trimmed();
    }

    // Asks the traffic script's "talk" client for Size bytes and adds what
    // it says moved (in, out) to Moved.
    static void Exchange(QProcess &Client, const char *Size, std::pair<uint64_t, uint64_t> &Moved)
    {
        Client.write(QByteArray(Size) + '\n');
        const QList<QByteArray> words = LineOf(Client).split(' ');
        EXPECT_EQ(words.value(0), QByteArray(Size)) << Client.readAllStandardError().toStdString();
        Moved.first += words.value(0).toULongLong();
        Moved.second += words.value(1).toULongLong();
    }

    // Waits for a script that prints "done K" as its K-th step ends, for as
    // long as steps keep ending (each within the budget of one wait); the
    // number of the last step that ended. The script has ended when the
    // wait did not run out.
    static int EndedWhileProgressing(QProcess &P)
    {
        int ended = 0;
        QElapsedTimer sinceLast;
        sinceLast.start();
        while (sinceLast.elapsed() <= test::kReadyMs) {
            const bool finished = P.state() == QProcess::NotRunning || P.waitForFinished(100);
            while (P.canReadLine()) {
                const QByteArray line = P.readLine().trimmed();
                if (line.startsWith("done ")) {
                    ended = line.mid(5).toInt();
                    sinceLast.restart();
                }
            }
            if (finished)
                break;
        }
        return ended;
    }

    // What the programs whose file name starts with Name have booked.
    static std::pair<uint64_t, uint64_t> BookedToProgram(const QString &Name)
    {
        std::pair<uint64_t, uint64_t> booked{0, 0};
        TProcessTrackLock table;
        for (const auto &[key, process] : table.Processes()) {
            if (!QFileInfo(process->ImagePath).fileName().startsWith(Name))
                continue;
            uint64_t in = 0, out = 0;
            process->GetIntervalTraffic(in, out);
            booked.first += in;
            booked.second += out;
        }
        return booked;
    }
    // Polls until the program has Expected booked (or a minute passed).
    std::pair<uint64_t, uint64_t> ProgramBookedWhen(const QString &Name, std::pair<uint64_t, uint64_t> Expected)
    {
        test::PollUntil(
            [&] {
                m_collector->Update();
                const auto booked = BookedToProgram(Name);
                return booked.first >= Expected.first && booked.second >= Expected.second;
            },
            test::kReadyMs, 100);
        m_collector->Update();
        return BookedToProgram(Name);
    }

    Cgroup m_cgroup;
    std::optional<OwnNetwork> m_network;
    QTemporaryDir m_ports;
    QProcess m_server;
    QString m_tcpPort, m_udpPort;
    std::unique_ptr<TTrackerCollector> m_collector;
    pid_t m_tracker = 0; // the process of the tracker StartTracker started
};

} // namespace flowtally::real_tracker
