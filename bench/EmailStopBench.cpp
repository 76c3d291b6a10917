// What a mail server that takes the message and then never answers again
// costs the program, with every core kept busy meanwhile:
//  - BM_EmailStopWhileServerHangs: the stop of a send under way (the end of
//    the program: Exit, logout, a signal), from the moment the message has
//    reached the server until the send has ended; target at most 2 s,
//    however the machine is loaded. The label gives the longest stop.
//  - BM_EmailTryAgainstHangingServer: one try with a 2-s time-out, from its
//    start until it gives up; target within a second of its time-out.
#include "engine/General.Email.h"

#include "BenchGuard.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace flowtally;

namespace {

using Clock = std::chrono::steady_clock;

// An SMTP server on 127.0.0.1 that answers every command up to the message,
// takes the message and then says nothing more, holding the connection.
class HangingSmtp
{
public:
    HangingSmtp()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which lets the system choose a free one;
        // getsockname() then writes the chosen port back for Port().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 16) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            throw std::runtime_error("no listening socket for the mail server");
        m_port = ntohs(a.sin_port);
        // Started last, because Serve() uses the listening socket from its first pass.
        m_thread = std::thread([this] { Serve(); });
    }
    ~HangingSmtp()
    {
        // The order matters: the flag ends the loop, the join waits for it, and only then are the
        // peers and sockets touched, as until then they belong to the serving thread.
        m_stop = true;
        m_thread.join();
        for (const Peer &p : m_peers)
            ::close(p.fd);
        ::close(m_listen);
    }
    int Port() const { return m_port; }
    // Called from the benchmark's thread while the server's thread counts, hence the atomic.
    int Taken() const { return m_taken; }

private:
    struct Peer
    {
        int fd;
        // Bytes received but not yet used up as commands; a line may arrive in pieces.
        std::string in;
        // Set by DATA: from then on the input is message text and no longer command lines.
        bool data = false;
        // Set once the message is complete; the peer gets no further answer.
        bool hung = false;
    };

    // MSG_NOSIGNAL keeps a write to a connection the client has closed from ending the process
    // with SIGPIPE. The result is ignored, as the next recv() shows that the connection is gone.
    static void Say(int fd, const char *text) { [[maybe_unused]] ssize_t n = ::send(fd, text, strlen(text), MSG_NOSIGNAL); }

    void Serve()
    {
        while (!m_stop) {
            // Rebuilt on each pass with the listener first, so fds[i] belongs to m_peers[i - 1].
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (const Peer &p : m_peers)
                fds.push_back({p.fd, POLLIN, 0});
            // The 20-ms limit bounds how long the destructor waits for m_stop to be noticed on a
            // quiet server.
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents) {
                const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    Say(fd, "220 bench ESMTP\r\n");
                    // Appended at the end, so the pairing of fds with the older peers holds; the
                    // new one is polled from the next pass on.
                    m_peers.push_back({fd});
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                Peer &p = m_peers[i - 1];
                char buffer[4096];
                const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) {
                    ::close(p.fd);
                    // Only marked here. Erasing the peer inside the loop would shift the ones
                    // behind it away from their entries in fds; they are removed after the loop.
                    p.fd = -1;
                    continue;
                }
                // What a hung peer sends is still read and dropped, so that poll() does not keep
                // reporting it and the client's closing is noticed.
                if (p.hung)
                    continue;
                p.in.append(buffer, size_t(n));
                Answer(p);
            }
            std::erase_if(m_peers, [](const Peer &p) { return p.fd < 0; });
        }
    }

    void Answer(Peer &p)
    {
        // Loops because one read may bring several commands; it returns when the rest is an
        // incomplete line or message.
        for (;;) {
            if (p.data) {
                // The whole buffer is searched, so an end mark split over two reads is still
                // found.
                const size_t end = p.in.find("\r\n.\r\n");
                if (end == std::string::npos)
                    return;
                p.hung = true; // the message is taken; no answer ever comes
                ++m_taken;
                return;
            }
            const size_t end = p.in.find("\r\n");
            if (end == std::string::npos)
                return;
            const std::string line = p.in.substr(0, end);
            p.in.erase(0, end + 2);
            // A single-line reply offers no extensions, so the client is told of neither
            // encryption nor login.
            if (line.rfind("EHLO", 0) == 0 || line.rfind("HELO", 0) == 0)
                Say(p.fd, "250 bench\r\n");
            else if (line.rfind("DATA", 0) == 0) {
                Say(p.fd, "354 go ahead\r\n");
                p.data = true;
                // An empty message arrives as ".\r\n"; with the line end put in front it reads
                // "\r\n.\r\n", which the search above matches.
                p.in.insert(0, "\r\n"); // the message may end at its very start
            } else
                Say(p.fd, "250 ok\r\n");
        }
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_taken{0};
    std::vector<Peer> m_peers;
    // Declared last, so the other members are initialised before a thread can run.
    std::thread m_thread;
};

// Every core busy while it lives.
class Load
{
public:
    Load()
    {
        // hardware_concurrency() may return 0 when the number is unknown; one thread is started
        // then.
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
            m_threads.emplace_back([this] {
                // Volatile, so that the compiler has to carry out the counting.
                volatile uint64_t x = 0;
                while (!m_stop)
                    x = x + 1;
            });
    }
    ~Load()
    {
        m_stop = true;
        for (std::thread &t : m_threads)
            t.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

TEmailSettings Settings(int Port)
{
    TEmailSettings s;
    s.Host = QStringLiteral("127.0.0.1");
    s.Port = Port;
    return s;
}

TEmailMessage Message()
{
    TEmailMessage m;
    m.Subject = QStringLiteral("notification");
    m.Body = QStringLiteral("The quota is used up.");
    m.Recipients = QStringLiteral("one@example.org");
    return m;
}

// Looks every 5 ms until Count messages have been taken in all, and gives up with false after 60
// seconds.
bool WaitTaken(const HangingSmtp &Server, int Count)
{
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Server.Taken() < Count)
        if (Clock::now() > end)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

void BM_EmailStopWhileServerHangs(benchmark::State &state)
{
    HangingSmtp server;
    // Started before the first iteration, so sending and stopping both compete with the busy
    // threads.
    Load load;
    double longest = 0;
    for (auto _ : state) {
        TEmailSender sender;
        sender.Transport = [](const TEmailSettings &s, const TEmailMessage &m, QString &error) {
            TSmtpEmailSender smtp; // the stated 60-s limit
            return smtp.Send(s, m, error);
        };
        // The server counts over all iterations, so the wait is for one more than before: in the
        // third, before is 2 and the wait ends at 3.
        const int before = server.Taken();
        sender.SendAsync(Settings(server.Port()), Message(), nullptr);
        if (!WaitTaken(server, before + 1))
            throw std::runtime_error("the message never reached the server");
        // The clock starts only when the server holds the message, which leaves connecting and
        // sending out of the stop time.
        const auto start = Clock::now();
        // The allowance of 120 s is far above the 2-s target, so a slow stop is measured and shown
        // in the label instead of being cut off.
        const bool ended = sender.StopAsyncSends(120000);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ended)
            throw std::runtime_error("the send did not end");
        state.SetIterationTime(seconds);
        // The target applies to the worst stop, which the reported mean would hide.
        longest = std::max(longest, seconds);
    }
    state.SetLabel((longest <= 2 ? "within 2 s, longest " : "OVER 2 s, longest ") + std::to_string(longest) + " s");
}

void BM_EmailTryAgainstHangingServer(benchmark::State &state)
{
    HangingSmtp server;
    Load load;
    double longest = 0;
    for (auto _ : state) {
        TSmtpEmailSender smtp;
        smtp.TimeoutMs = 2000;
        QString error;
        // Here the clock covers the whole try, connecting and sending included.
        const auto start = Clock::now();
        smtp.Send(Settings(server.Port()), Message(), error);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        longest = std::max(longest, seconds);
    }
    // The limit of 3 is the 2-s time-out plus the second allowed: 2.4 s is within, 3.2 s is over.
    state.SetLabel((longest <= 3 ? "within its 2-s time-out and a second, longest " : "OVER, longest ") +
                   std::to_string(longest) + " s");
}

} // namespace

// The count is fixed so that the library does not choose one itself, as an iteration may take
// seconds. Manual time makes it use the values given to SetIterationTime().
GUARDED_BENCHMARK(BM_EmailStopWhileServerHangs)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
GUARDED_BENCHMARK(BM_EmailTryAgainstHangingServer)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
