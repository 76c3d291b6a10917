// UPnP discovery on loopback: descriptions from fixture files and from an
// HTTP server in the test, SSDP replies from a responder in the test, and the
// SOAP counter calls.
#include "Readiness.h"
#include "engine/Core.UPnP.h"

#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

using namespace flowtally;

namespace {

// EXPECT, since ASSERT works only in functions that return void: a missing fixture marks the test
// failed, and the test goes on with an empty array.
QByteArray Fixture(const char *name)
{
    QFile f(QStringLiteral(FLOWTALLY_FIXTURES "/upnp/") + QLatin1String(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    return f.readAll();
}

// A socket bound to an ephemeral port of 127.0.0.1.
int LoopbackSocket(int type, uint16_t &port)
{
    // The caller owns the returned descriptor and closes it; both fakes do so only after their
    // thread has been joined.
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so bind() lets the kernel pick a free port; getsockname() then reads back
    // which one it was, and port is handed out in host byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Waits until the condition holds, calling step in between; false after a minute.
bool WaitUntil(const std::function<bool()> &done, const std::function<void()> &step = {})
{
    return flowtally::test::PollUntil([&] {
        // The condition is asked before the step, so a round that finds it true runs no further
        // discovery turn that could change the state under test.
        if (done())
            return true;
        if (step)
            step();
        return false;
    });
}

// A small HTTP/1.1 server on 127.0.0.1: one answer per path, every request kept.
class FakeHttp
{
public:
    struct Answer
    {
        int Status = 200;
        QByteArray Body;
        // Pasted right before the blank line that ends the head, so each header must bring its own
        // CRLF, as in "Location: /ok.xml\r\n".
        QByteArray ExtraHeaders;
    };
    struct Request
    {
        // Request line and headers, without the blank line that ends them.
        QByteArray Head;
        QByteArray Body;
    };

    FakeHttp()
    {
        m_listen = LoopbackSocket(SOCK_STREAM, Port);
        listen(m_listen, 16);
        pipe2(m_stop, O_CLOEXEC);
        // Started last: the socket already listens and the pipe exists when Loop() first polls
        // them. A client that connects before the thread runs waits in the backlog.
        m_thread = std::thread([this] { Loop(); });
    }

    ~FakeHttp()
    {
        (void)write(m_stop[1], "x", 1);
        // The byte in the pipe wakes the poll() in Loop(), which has no time-out of its own. The
        // join comes before the closes, so the thread cannot poll a descriptor number that is
        // already closed or reused.
        m_thread.join();
        close(m_listen);
        close(m_stop[0]);
        close(m_stop[1]);
    }

    QString Url(const char *path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(Port).arg(path); }

    // Replaces an earlier answer for the same path; the counter test relies on this to change the
    // reply between two calls.
    void Set(const QByteArray &path, Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answers[path] = std::move(answer);
    }

    // Returns a copy made under the lock, in the order the requests were served, so a test can
    // walk it while the server thread appends more.
    std::vector<Request> Requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    uint16_t Port = 0;

private:
    // Connections are served one at a time, each to its end before the next accept, so one slow
    // client holds up those behind it.
    void Loop()
    {
        for (;;) {
            pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0)
                continue;
            // Looked at before the listening socket: once the destructor has written its byte,
            // connections still queued are not accepted.
            if (fds[1].revents)
                return;
            const int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                Serve(c);
                close(c);
            }
        }
    }

    // Reads one request until head and body are complete, records it, then sends the answer set
    // for its path. A request that breaks off is neither recorded nor answered.
    void Serve(int c)
    {
        QByteArray data;
        char buf[4096];
        qsizetype headEnd = -1;
        qsizetype length = 0;
        for (;;) {
            pollfd p{c, POLLIN, 0};
            // A client that stays silent for two seconds is given up, which also bounds how long
            // the destructor's join can wait for a stalled one.
            if (poll(&p, 1, 2000) <= 0)
                return;
            const ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                return;
            data.append(buf, n);
            // The search runs over everything received so far, so a blank line split between two
            // reads is still found. Once headEnd is set, the headers are not parsed again.
            if (headEnd < 0 && (headEnd = data.indexOf("\r\n\r\n")) >= 0) {
                for (const QByteArray &line : data.left(headEnd).split('\n')) {
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                }
            }
            // The 4 is the blank line's CRLF CRLF: a head of 100 bytes with Content-Length 20 is
            // complete at 124 bytes. Without that header length stays 0, so a GET is complete at
            // its blank line.
            if (headEnd >= 0 && data.size() >= headEnd + 4 + length)
                break;
        }
        Request request{data.left(headEnd), data.mid(headEnd + 4)};
        // "GET /ok.xml HTTP/1.1" split at blanks has the path at index 1; value() yields an empty
        // path instead of failing when there is none.
        const QByteArray path = request.Head.split(' ').value(1);
        Answer answer{404, "not here", {}};
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the reply goes out, unknown paths included, so a client that has its
            // answer can count on finding its request in Requests().
            m_requests.push_back(request);
            // Asked with count() first, as operator[] alone would insert a default answer with
            // status 200 for an unknown path and hide the 404.
            if (m_answers.count(path))
                answer = m_answers[path];
        }
        const QByteArray reply = "HTTP/1.1 " + QByteArray::number(answer.Status) + " X\r\nContent-Length: "
                               + QByteArray::number(answer.Body.size()) + "\r\nConnection: close\r\n"
                               + answer.ExtraHeaders + "\r\n" + answer.Body;
        (void)write(c, reply.constData(), size_t(reply.size()));
    }

    int m_listen = -1;
    // Pipe that ends the thread: Loop() polls [0], the destructor writes to [1].
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
    // Guards m_answers and m_requests, which the test's thread and the server thread share. Port
    // needs no lock, being set before the thread starts and not changed afterwards.
    std::mutex m_mutex;
    std::map<QByteArray, Answer> m_answers;
    std::vector<Request> m_requests;
};

// Answers every search datagram with the configured replies and keeps the
// searches it saw with their source addresses.
class FakeSsdp
{
public:
    FakeSsdp()
    {
        m_fd = LoopbackSocket(SOCK_DGRAM, Port);
        m_thread = std::thread([this] { Loop(); });
    }

    ~FakeSsdp()
    {
        // Nothing wakes the thread here; Loop() sees the flag when its poll() of 50 ms runs out,
        // so the join takes about that long.
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }

    // Takes effect from the next search on. An empty list makes the responder silent while it
    // still records searches, which is how a gateway that stops answering is played.
    void SetReplies(std::vector<QByteArray> replies)
    {
        std::lock_guard lock(m_mutex);
        m_replies = std::move(replies);
    }

    std::vector<std::pair<QString, QByteArray>> Searches()
    {
        std::lock_guard lock(m_mutex);
        return m_searches;
    }

    uint16_t Port = 0;

private:
    void Loop()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0)
                continue;
            std::vector<QByteArray> replies;
            {
                std::lock_guard lock(m_mutex);
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                // Recorded before any reply is sent, so a search whose reply has reached the
                // discovery is already in Searches().
                m_searches.push_back({QString::fromLatin1(text), QByteArray(buf, n)});
                // Copied so that the sends below run without the lock. Each reply goes out as its
                // own datagram, in list order, to the address and port the search came from.
                replies = m_replies;
            }
            for (const QByteArray &r : replies)
                sendto(m_fd, r.constData(), size_t(r.size()), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<QByteArray> m_replies;
    std::vector<std::pair<QString, QByteArray>> m_searches;
};

// The header name is a parameter so that a test can send it in lower case; header names are
// case-insensitive in HTTP.
QByteArray SsdpReply(const QByteArray &usn, const QString &location, const char *locationHeader = "LOCATION")
{
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "USN: "
         + usn + "\r\n" + locationHeader + ": " + location.toUtf8() + "\r\nEXT:\r\n\r\n";
}

// A discovery searching from loopback addresses towards FakeSsdp, on a clock
// the test moves.
struct LoopbackDiscovery
{
    FakeHttp Http;
    FakeSsdp Ssdp;
    QDateTime Now = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
    // Declared last and so destroyed first: the discovery goes while the fake servers still answer
    // and while Now, which its clock callback reads, still exists.
    std::unique_ptr<TUPnPDiscovery> Discovery;

    explicit LoopbackDiscovery(std::vector<uint32_t> addresses = {inet_addr("127.0.0.1")})
    {
        TUPnPDiscovery::TOptions options;
        options.LocalAddresses = [addresses] { return addresses; };
        // A plain loopback address in place of the multicast group, so each search goes straight
        // to FakeSsdp.
        options.GroupAddress = inet_addr("127.0.0.1");
        options.GroupPort = Ssdp.Port;
        // Reads the member at each call, so a test that moves Now changes the time the discovery
        // sees from then on.
        options.Now = [this] { return Now; };
        // The thread is not started here: a test either calls RunTurn() itself, which keeps the
        // turns on its own thread, or calls Start().
        Discovery = std::make_unique<TUPnPDiscovery>(true, options);
    }

    // Copies USN to device UDNs under the root's lock, needed where the discovery's own thread is
    // running. The tests then compare the copy without holding the lock.
    std::map<QString, QStringList> Snapshot()
    {
        std::map<QString, QStringList> result;
        Discovery->Root.Lock();
        for (const auto &[usn, list] : Discovery->Root) {
            // Indexing creates the entry even for an empty service list, so a gateway without
            // services would still count in size().
            QStringList &udns = result[usn];
            for (const auto &[udn, item] : *list)
                udns << udn;
        }
        Discovery->Root.Unlock();
        return result;
    }
};

TUPnPServiceList Parse(const char *fixture, const char *location)
{
    TUPnPServiceList list(QString::fromLatin1(location), QDateTime::currentDateTimeUtc());
    list.LoadFromXML(Fixture(fixture));
    return list;
}

} // namespace

TEST(UPnP, DescriptionsYieldTheWanInterfaceServicesByDeviceUDN)
{
    struct Expected
    {
        const char *Udn, *ServiceId, *ControlURL, *Name;
    };
    struct Case
    {
        const char *Fixture, *Location;
        std::vector<Expected> Services;
    };
    const Case cases[] = {
        // Embedded WANDevice, relative control URL against the Location, root's name.
        {"embedded.xml",
         "http://192.168.1.1:5000/rootDesc.xml",
         {{"uuid:wan-0002", "urn:upnp-org:serviceId:WANCommonIFC1", "http://192.168.1.1:5000/ctl/CmnIfCfg",
           "Home Gateway"}}},
        // URLBase with scheme, host and port; an absolute control URL kept; a
        // root without a name gives each device's own; another service
        // version and a control point on a foreign host are left out.
        {"urlbase.xml",
         "http://10.0.0.1:1900/desc.xml",
         {{"uuid:wan-a", "urn:upnp-org:serviceId:WANCommonIFC1", "http://10.0.0.1:49000/upnp/control/WANCommonIFC1",
           "WAN side"},
          {"uuid:wan-b", "urn:upnp-org:serviceId:WANCommonIFC2", "http://10.0.0.1:5000/abs/ctl", "DSL side"}}},
        {"malformed.xml", "http://10.0.0.1/d.xml", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Fixture);
        const TUPnPServiceList list = Parse(c.Fixture, c.Location);
        // Equal sizes plus a hit for each expected UDN mean that nothing extra came through, such
        // as the services the case leaves out. For malformed.xml it means an empty list and no
        // exception.
        ASSERT_EQ(list.size(), c.Services.size());
        for (const Expected &e : c.Services) {
            const auto it = list.find(QString::fromLatin1(e.Udn));
            ASSERT_NE(it, list.end()) << e.Udn;
            EXPECT_EQ(it->second->ServiceId, e.ServiceId);
            EXPECT_EQ(it->second->ControlURL, e.ControlURL);
            EXPECT_EQ(it->second->Name, e.Name);
        }
    }
    // Two services under one UDN make the whole description fail instead of one replacing the
    // other.
    EXPECT_THROW(Parse("duplicate.xml", "http://10.0.0.1/d.xml"), EUPnPError);
}

TEST(UPnP, DescriptionIsFetchedOnlyAsACompletePlainHttp200)
{
    FakeHttp http;
    http.Set("/ok.xml", {200, Fixture("embedded.xml"), {}});
    // The body is a good description, so only the status can be the reason for the empty list.
    http.Set("/fail.xml", {500, Fixture("embedded.xml"), {}});
    http.Set("/moved.xml", {302, {}, "Location: /ok.xml\r\n"});
    // 600 * 1024 puts 614,400 blanks ahead of the description; a reply of this size is expected to
    // yield no services.
    http.Set("/huge.xml", {200, QByteArray(600 * 1024, ' ') + Fixture("embedded.xml"), {}});

    const TUPnPServiceList ok(http.Url("/ok.xml"));
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok.begin()->second->ControlURL, http.Url("/ctl/CmnIfCfg"));
    EXPECT_EQ(ok.Location, http.Url("/ok.xml"));
    for (const char *path : {"/fail.xml", "/moved.xml", "/huge.xml", "/missing.xml"})
        EXPECT_TRUE(TUPnPServiceList(http.Url(path)).empty()) << path;
    EXPECT_TRUE(TUPnPServiceList(QStringLiteral("file:///etc/hostname")).empty());
    // One request for /ok.xml and one for each of the four refused paths. Following the redirect
    // would fetch /ok.xml again and make six; the file: URL never reaches the server.
    EXPECT_EQ(http.Requests().size(), 5u); // the redirect was not followed
    EXPECT_TRUE(http.Requests()[0].Head.startsWith("GET /ok.xml HTTP/1.1\r\n"));
    EXPECT_TRUE(http.Requests()[0].Head.contains("\r\nConnection: close"));
}

TEST(UPnP, CounterIsOneSoapCallReadingTheLow32Bits)
{
    FakeHttp http;
    TUPnPServiceItem item;
    item.ControlURL = http.Url("/ctl/CmnIfCfg");
    auto response = [](const char *element, const char *value) {
        return QByteArray("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                          "<s:Body><u:R xmlns:u=\"urn:x\"><")
             + element + ">" + value + "</" + element + "></u:R></s:Body></s:Envelope>";
    };
    struct Case
    {
        QByteArray Body;
        uint32_t Expected;
    };
    // 4294967301 is 2^32 + 5, which leaves 5; 18446744073709551615 is 2^64 - 1, whose low 32 bits
    // are all ones. With status 200, a value that is missing, not a number or not XML reads as 0
    // and does not throw.
    const Case cases[] = {
        {response("NewTotalBytesSent", "4294967301"), 5u},          // above 2^32: low bits
        {response("NewTotalBytesSent", " 1234 "), 1234u},
        {response("NewTotalBytesSent", "18446744073709551615"), 0xFFFFFFFFu},
        {response("NewTotalBytesSent", "lots"), 0u},
        {response("NewOther", "77"), 0u},
        {"not xml at all", 0u},
    };
    for (const Case &c : cases) {
        http.Set("/ctl/CmnIfCfg", {200, c.Body, {}});
        EXPECT_EQ(UPnPGetCounter(item, "TotalBytesSent"), c.Expected) << c.Body.toStdString();
    }

    // Each round above sent the same call, so the first request stands for them all.
    const FakeHttp::Request request = http.Requests().front();
    EXPECT_TRUE(request.Head.startsWith("POST /ctl/CmnIfCfg HTTP/1.1\r\n"));
    EXPECT_TRUE(request.Head.contains(
        "\r\nSOAPAction: \"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1#GetTotalBytesSent\""));
    EXPECT_TRUE(request.Head.contains("\r\nContent-Type: text/xml\r\n"));
    EXPECT_TRUE(request.Head.contains("\r\nConnection: close"));
    EXPECT_EQ(request.Body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
              "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
              "<s:Body>\r\n"
              "<u:GetTotalBytesSent xmlns:u=\"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1\" />\r\n"
              "</s:Body>\r\n"
              "</s:Envelope>\r\n");

    // The body holds a readable counter, yet the status decides: a failed call throws, so it can't
    // be mistaken for a counter of 0.
    http.Set("/ctl/CmnIfCfg", {500, response("NewTotalBytesSent", "1"), {}});
    EXPECT_THROW(UPnPGetCounter(item, "TotalBytesSent"), EAbort);
    item.ControlURL = QStringLiteral("http://127.0.0.1:1/closed");
    EXPECT_THROW(UPnPGetCounter(item, "TotalBytesSent"), EAbort);
    // The item still points at the closed port, so an EUPnPError instead of the EAbort above shows
    // that the name itself is refused. Its quote and bracket would otherwise end up in the quoted
    // SOAPAction header and in an element name.
    EXPECT_THROW(UPnPGetCounter(item, "Total\"]|//x"), EUPnPError);
}

TEST(UPnP, FourCountersAreAskedInTurnAndMappedToInAndOut)
{
    FakeHttp http;
    TUPnPServiceItem item;
    item.ControlURL = http.Url("/c");
    // One element per counter in every reply; the call picks its own.
    http.Set("/c", {200,
                    "<r><NewTotalBytesSent>1</NewTotalBytesSent><NewTotalBytesReceived>2</NewTotalBytesReceived>"
                    "<NewTotalPacketsSent>3</NewTotalPacketsSent><NewTotalPacketsReceived>4</NewTotalPacketsReceived></r>",
                    {}});
    // The four values differ, so a swapped pair would show: Received (2 and 4) goes to in, Sent (1
    // and 3) to out.
    uint32_t in = 0, out = 0, inP = 0, outP = 0;
    UPnPReadCounters(item, in, out, inP, outP);
    EXPECT_EQ(in, 2u);
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(inP, 4u);
    EXPECT_EQ(outP, 3u);
    QStringList actions;
    // Skips the four characters of "#Get" and stops at the closing quote: ...:1#GetTotalBytesSent"
    // gives TotalBytesSent.
    for (const auto &r : http.Requests())
        actions << QString::fromLatin1(r.Head.mid(r.Head.indexOf("#Get") + 4).split('"').first());
    EXPECT_EQ(actions, (QStringList{"TotalBytesSent", "TotalBytesReceived", "TotalPacketsSent", "TotalPacketsReceived"}));
}

TEST(UPnP, SearchFromEveryAddressFindsGatewaysAndSkipsBadReplies)
{
    LoopbackDiscovery d({inet_addr("127.0.0.1"), inet_addr("127.0.0.2")});
    d.Http.Set("/igd.xml", {200, Fixture("embedded.xml"), {}});
    d.Http.Set("/twin.xml", {200, Fixture("duplicate.xml"), {}});
    // The usable reply is last, so it is only reached if none of the three bad ones before it
    // stops the turn.
    d.Ssdp.SetReplies({
        SsdpReply("uuid:twin::igd", d.Http.Url("/twin.xml")),                 // two services under one UDN
        "HTTP/1.1 200 OK\r\nLOCATION: " + d.Http.Url("/igd.xml").toUtf8() + "\r\n\r\n", // no USN
        SsdpReply("uuid:far::igd", "http://127.0.0.9:1/igd.xml"),             // not where the reply came from
        SsdpReply("uuid:root-0001::igd", d.Http.Url("/igd.xml"), "location"), // lower-case header name
    });

    d.Discovery->RunTurn(); // turn 0: the search pass
    // The responder records on its own thread, so the searches may show up a moment after
    // RunTurn() has returned.
    ASSERT_TRUE(WaitUntil([&] { return d.Ssdp.Searches().size() >= 2; }));
    QStringList sources;
    for (const auto &[from, datagram] : d.Ssdp.Searches()) {
        sources << from;
        EXPECT_EQ(datagram, TUPnPDiscovery::SearchRequest);
    }
    // The order in which the two sockets' datagrams arrive is not fixed.
    sources.sort();
    EXPECT_EQ(sources, (QStringList{"127.0.0.1", "127.0.0.2"}));
    EXPECT_EQ(TUPnPDiscovery::SearchRequest.size(), 137);

    // Both sockets get the same gateway: it is kept once, under its USN.
    ASSERT_TRUE(WaitUntil([&] { return d.Snapshot().count("uuid:root-0001::igd") == 1; },
                          [&] { d.Discovery->RunTurn(); }));
    // Both sockets are sent both fetchable locations, twin.xml and igd.xml, which makes 2 x 2 = 4
    // requests. Waiting for them gives a wrongly kept twin the chance to show up.
    ASSERT_TRUE(WaitUntil([&] { return d.Snapshot().size() == 1 && d.Http.Requests().size() >= 4; },
                          [&] { d.Discovery->RunTurn(); }));
    EXPECT_EQ(d.Snapshot().begin()->second, QStringList{"uuid:wan-0002"});

    TUPnPServiceItem copy;
    QString newUdn;
    // The UDN decides: the name "x" matches nothing and is not needed. The name counts only once
    // the UDN is unknown, and newUdn then carries the one to use from now on.
    EXPECT_EQ(d.Discovery->FindService("uuid:wan-0002", "x", copy, newUdn), TUPnPDiscovery::frFound);
    EXPECT_EQ(copy.ControlURL, d.Http.Url("/ctl/CmnIfCfg"));
    EXPECT_EQ(d.Discovery->FindService("uuid:old", "Home Gateway", copy, newUdn), TUPnPDiscovery::frFoundByName);
    EXPECT_EQ(newUdn, "uuid:wan-0002");
    EXPECT_EQ(d.Discovery->FindService("uuid:old", "Other", copy, newUdn), TUPnPDiscovery::frNotFound);
}

TEST(UPnP, GatewaysThatStopAnsweringAreDroppedAfter300Seconds)
{
    LoopbackDiscovery d;
    d.Http.Set("/igd.xml", {200, Fixture("embedded.xml"), {}});
    d.Ssdp.SetReplies({SsdpReply("uuid:root-0001::igd", d.Http.Url("/igd.xml"))});
    d.Discovery->RunTurn();
    ASSERT_TRUE(WaitUntil([&] { return d.Snapshot().size() == 1; }, [&] { d.Discovery->RunTurn(); }));

    d.Ssdp.SetReplies({});
    d.Now = d.Now.addSecs(299);
    // Turn is moved by hand along with the clock, so the next call runs as turn 60 without the
    // turns in between.
    d.Discovery->Turn = 60;
    d.Discovery->RunTurn();
    EXPECT_EQ(d.Snapshot().size(), 1u);
    // 299 + 1 = 300 seconds since the last reply: the entry goes when the limit is reached, not
    // one second past it.
    d.Now = d.Now.addSecs(1);
    d.Discovery->Turn = 120;
    d.Discovery->RunTurn();
    EXPECT_TRUE(d.Snapshot().empty());
}

TEST(UPnP, DescriptionIsFetchedWithoutHoldingTheRoot)
{
    FakeSsdp ssdp;
    std::atomic<bool> fetched{false}, rootFree{false};
    // The callback below needs the discovery, which can only be built from the options that hold
    // it; the pointer is filled in before the first turn runs.
    TUPnPDiscovery *discovery = nullptr;
    TUPnPDiscovery::TOptions options;
    options.LocalAddresses = [] { return std::vector<uint32_t>{inet_addr("127.0.0.1")}; };
    options.GroupAddress = inet_addr("127.0.0.1");
    options.GroupPort = ssdp.Port;
    // Stands in for the download, so the location in the reply, on port 1, is never contacted.
    options.Fetch = [&](const QString &) {
        // Another thread can take the root while the download runs.
        auto other = std::async(std::launch::async, [&] {
            discovery->Root.Lock();
            discovery->Root.Unlock();
        });
        rootFree = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        // Set after rootFree, so a wait that sees fetched also sees the final result of the lock
        // attempt.
        fetched = true;
        return Fixture("embedded.xml");
    };
    TUPnPDiscovery d(true, options);
    discovery = &d;
    ssdp.SetReplies({SsdpReply("uuid:root-0001::igd", "http://127.0.0.1:1/igd.xml")});
    d.RunTurn();
    ASSERT_TRUE(WaitUntil([&] { return fetched.load(); }, [&] { d.RunTurn(); }));
    EXPECT_TRUE(rootFree);
}

TEST(UPnP, DiscoveryThreadTakesTheRepliesAfterABadDescription)
{
    LoopbackDiscovery d;
    d.Http.Set("/twin.xml", {200, Fixture("duplicate.xml"), {}});
    d.Http.Set("/igd.xml", {200, Fixture("embedded.xml"), {}});
    d.Ssdp.SetReplies({SsdpReply("uuid:twin::igd", d.Http.Url("/twin.xml")),
                       SsdpReply("uuid:root-0001::igd", d.Http.Url("/igd.xml"))});
    d.Discovery->Start(); // first turn one second after the start
    // No step is passed: the discovery's own thread runs the turns, and the test only watches
    // through Snapshot().
    ASSERT_TRUE(WaitUntil([&] { return d.Snapshot().count("uuid:root-0001::igd") == 1; }));
    EXPECT_EQ(d.Snapshot().count("uuid:twin::igd"), 0u);
    // The error from the duplicate description must end neither the turn nor the thread.
    EXPECT_TRUE(d.Discovery->isRunning());
    d.Discovery->Terminate();
    // Terminate() only asks; the thread is certain to have finished once WaitFor() returns.
    d.Discovery->WaitFor();
    EXPECT_TRUE(d.Discovery->isFinished());
}
