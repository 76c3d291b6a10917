// The watch that wakes the connection collector when a TCP connection is
// being opened from here, seen from a network namespace joined to another by
// a veth pair: over loopback alone a SYN both leaves and arrives in the same
// namespace, so only a second namespace tells outgoing from incoming.
#include "Readiness.h"
#include "engine/NetNamespace.h"
#include "engine/linux/Core.ProcessTrack.Linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using namespace flowtally;
using flowtally::testing::NetNamespace;

namespace openings_watch_test {

// An address and port as the socket calls take them.
struct Endpoint
{
    sockaddr_storage Address{};
    socklen_t Length = 0;
    int Family = AF_INET;
};

Endpoint EndpointOf(const char *Text, uint16_t Port)
{
    Endpoint E;
    if (std::strchr(Text, ':')) {
        auto *A = reinterpret_cast<sockaddr_in6 *>(&E.Address);
        A->sin6_family = AF_INET6;
        A->sin6_port = htons(Port);
        inet_pton(AF_INET6, Text, &A->sin6_addr);
        E.Length = sizeof(sockaddr_in6);
        E.Family = AF_INET6;
    } else {
        auto *A = reinterpret_cast<sockaddr_in *>(&E.Address);
        A->sin_family = AF_INET;
        A->sin_port = htons(Port);
        inet_pton(AF_INET, Text, &A->sin_addr);
        E.Length = sizeof(sockaddr_in);
    }
    return E;
}

// A listening socket of the calling thread's namespace on Text and a port
// the system picks; the port in Port. -1 on failure.
int ListenOn(const char *Text, uint16_t &Port)
{
    Endpoint E = EndpointOf(Text, 0);
    const int Fd = socket(E.Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0)
        return -1;
    if (bind(Fd, reinterpret_cast<sockaddr *>(&E.Address), E.Length) != 0 || listen(Fd, 8) != 0) {
        close(Fd);
        return -1;
    }
    getsockname(Fd, reinterpret_cast<sockaddr *>(&E.Address), &E.Length);
    Port = ntohs(E.Family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&E.Address)->sin6_port
                                      : reinterpret_cast<sockaddr_in *>(&E.Address)->sin_port);
    return Fd;
}

// A connection from the calling thread's namespace to Text:Port; -1 on failure.
int ConnectTo(const char *Text, uint16_t Port)
{
    const Endpoint E = EndpointOf(Text, Port);
    const int Fd = socket(E.Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd >= 0 && connect(Fd, reinterpret_cast<const sockaddr *>(&E.Address), E.Length) == 0)
        return Fd;
    if (Fd >= 0)
        close(Fd);
    return -1;
}

bool Readable(int Fd, int TimeoutMs)
{
    pollfd P{Fd, POLLIN, 0};
    return poll(&P, 1, TimeoutMs) > 0 && (P.revents & POLLIN);
}

// "here" (10.77.0.1, fd77::1) and "there" (10.77.0.2, fd77::2) on the two
// ends of a veth pair, loopback up in both.
struct Wire
{
    NetNamespace Here, There;
    bool Ok = false;
    Wire()
    {
        Ok = Here.Error().isEmpty() && There.Error().isEmpty()
             && Here.Exec({"ip", "link", "add", "owa", "type", "veth", "peer", "name", "owb", "netns",
                           std::to_string(There.Tid())})
             && Here.Exec({"ip", "addr", "add", "10.77.0.1/24", "dev", "owa"})
             && Here.Exec({"ip", "addr", "add", "fd77::1/64", "dev", "owa", "nodad"})
             && There.Exec({"ip", "addr", "add", "10.77.0.2/24", "dev", "owb"})
             && There.Exec({"ip", "addr", "add", "fd77::2/64", "dev", "owb", "nodad"})
             && Here.Exec({"ip", "link", "set", "lo", "up"}) && There.Exec({"ip", "link", "set", "lo", "up"})
             && Here.Exec({"ip", "link", "set", "owa", "up"}) && There.Exec({"ip", "link", "set", "owb", "up"});
    }
};

} // namespace openings_watch_test

namespace owt = openings_watch_test;

// The watch turns readable when a connection is opened from here to another
// host, over IPv4 and IPv6; it stays quiet when another host opens one to
// here, for connections over loopback, and for the segments of a connection
// that is open already.
TEST(OpeningsWatch, WakesForConnectionsOpenedFromHereToAnotherHostOnly)
{
    FLOWTALLY_REQUIRE_NETNS();
    owt::Wire W;
    ASSERT_TRUE(W.Ok) << "the namespaces could not be wired";
    std::unique_ptr<TNetFilterApi> Api;
    int Watch = -1;
    W.Here.Run([&] {
        Api = CreateNetFilterApi();
        ASSERT_EQ(Api->Init(), 0);
        Watch = Api->OpeningsHandle();
    });
    ASSERT_TRUE(Api);
    if (Watch < 0)
        GTEST_SKIP() << "packet sockets are not allowed here (CAP_NET_RAW)";

    const struct
    {
        const char *Name;
        bool FromHere;    // the connecting side
        const char *To;   // an address of the other side (or of the same, over loopback)
        bool ListenHere;  // where the listener is
        bool Wakes;
    } Cases[] = {
        {"IPv4 from here", true, "10.77.0.2", false, true},
        {"IPv6 from here", true, "fd77::2", false, true},
        {"IPv4 to here", false, "10.77.0.1", true, false},
        {"IPv6 to here", false, "fd77::1", true, false},
        {"IPv4 over loopback", true, "127.0.0.1", true, false},
        {"IPv6 over loopback", true, "::1", true, false},
    };
    // A connection from here that stays open, for its later segments.
    int OpenListener = -1, OpenClient = -1, OpenServer = -1;
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        NetNamespace &Listening = C.ListenHere ? W.Here : W.There;
        NetNamespace &Connecting = C.FromHere ? W.Here : W.There;
        int Listener = -1, Client = -1;
        uint16_t Port = 0;
        Listening.Run([&] { Listener = owt::ListenOn(C.To, Port); });
        ASSERT_GE(Listener, 0);
        Api->DrainOpenings();
        ASSERT_FALSE(owt::Readable(Watch, 0)) << "drained";
        Connecting.Run([&] { Client = owt::ConnectTo(C.To, Port); });
        ASSERT_GE(Client, 0);
        const int Server = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(Server, 0);
        // The segments pass the watch as they are sent and received, which
        // is done when the connection is: a short wait for a quiet one.
        EXPECT_EQ(owt::Readable(Watch, C.Wakes ? test::kReadyMs : 200), C.Wakes);
        if (C.FromHere && C.Wakes && OpenClient < 0) {
            OpenListener = Listener;
            OpenClient = Client;
            OpenServer = Server;
            continue;
        }
        close(Server);
        close(Client);
        close(Listener);
    }

    SCOPED_TRACE("segments of an open connection");
    ASSERT_GE(OpenClient, 0);
    Api->DrainOpenings();
    char Byte = 'x';
    for (int I = 0; I < 3; ++I) {
        ASSERT_EQ(send(OpenClient, &Byte, 1, 0), 1);
        ASSERT_EQ(recv(OpenServer, &Byte, 1, MSG_WAITALL), 1);
        ASSERT_EQ(send(OpenServer, &Byte, 1, 0), 1);
        ASSERT_EQ(recv(OpenClient, &Byte, 1, MSG_WAITALL), 1);
    }
    close(OpenClient); // its FIN leaves from here too
    close(OpenServer);
    EXPECT_FALSE(owt::Readable(Watch, 200));
    close(OpenListener);
    W.Here.Run([&] { Api.reset(); });
}
