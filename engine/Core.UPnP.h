#pragma once
// UPnP Internet gateways: a background thread searches for them with SSDP,
// fetches each one's device description and keeps, per gateway, the WAN
// interface services that report traffic counters; the counters are read
// with SOAP calls. The service root is shared under its lock by the
// discovery thread, the UPnP devices and the router selection dialog.
#include "engine/Core.Common.h"
#include "engine/General.Exception.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace flowtally {

class EUPnPError : public Exception
{
public:
    using Exception::Exception;
};

inline constexpr const char *kWanCommonInterfaceConfig = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";

// One WAN interface service of a gateway.
class TUPnPServiceItem
{
public:
    QString ServiceId;  // the service's serviceId
    QString ControlURL; // absolute URL of its control point
    QString Name;       // the gateway's friendly name
};

// The WAN interface services of one gateway, keyed by the UDN of the device
// element holding each; built once from the description at Location.
class TUPnPServiceList : public std::map<QString, std::unique_ptr<TUPnPServiceItem>>
{
public:
    // Fetches the description at Location and collects its services; a
    // description that cannot be fetched or parsed leaves the list empty.
    explicit TUPnPServiceList(const QString &Location);
    // An empty list for Location, created at Created; LoadFromXML fills it.
    TUPnPServiceList(const QString &Location, const QDateTime &Created);

    // Collects the services of a description. Raises EUPnPError when two
    // services sit under one UDN.
    void LoadFromXML(const QByteArray &Description);

    QString Location;
    QDateTime Created;
};

// The description at Location, fetched over plain HTTP (no redirects, size
// and time caps); empty unless the answer was complete with status 200.
QByteArray UPnPFetchDescription(const QString &Location);

// The search for gateways and the root of the gateways found.
class TUPnPDiscovery : public TWaitableThread
{
public:
    // All known gateways, keyed by the USN of their SSDP reply. Every access
    // to it, its lists and their items happens between Lock and Unlock.
    class TUPnPServiceRoot : public std::map<QString, std::unique_ptr<TUPnPServiceList>>
    {
    public:
        void Lock() { m_mutex.lock(); }
        void Unlock() { m_mutex.unlock(); }

    private:
        std::recursive_mutex m_mutex;
    };

    // What the search depends on; tests replace it.
    struct TOptions
    {
        // The local IPv4 addresses to search from (network order); by
        // default those of the adapter snapshot.
        std::function<std::vector<uint32_t>()> LocalAddresses;
        uint32_t GroupAddress; // SSDP multicast group, network order
        uint16_t GroupPort = 1900;
        std::function<QDateTime()> Now; // current time, UTC
        // Fetches a description; UPnPFetchDescription by default.
        std::function<QByteArray(const QString &)> Fetch;

        TOptions();
    };

    // The search datagram.
    static const QByteArray SearchRequest;

    explicit TUPnPDiscovery(bool CreateSuspended, TOptions Options = TOptions());
    ~TUPnPDiscovery() override;

    // One turn of the loop: a search pass on every 60th turn, then the replies
    // waiting on the sockets. Runs on the discovery thread (or a test).
    void RunTurn();

    // Device lookup: the service under UDN, copied; else a service of a
    // gateway named Name, whose UDN is handed back in NewUDN.
    enum TFindResult { frNotFound, frFound, frFoundByName };
    TFindResult FindService(const QString &UDN, const QString &Name, TUPnPServiceItem &Copy, QString &NewUDN);

    int32_t Turn = 0;
    TUPnPServiceRoot Root;

protected:
    void Process() override;

private:
    void SearchPass();
    void ReadReplies(int Socket);
    void CloseSockets();

    TOptions m_options;
    std::vector<int> m_sockets; // the Sockets of the search, one per local address
};

// The single discovery, created with its thread started on the first call.
TUPnPDiscovery *UPnP();

// One SOAP call Get<CounterName> of the WAN interface service; the counter's
// low 32 bits, 0 when the reply lacks it. Raises EAbort when the call fails
// or its status is not 200.
uint32_t UPnPGetCounter(const TUPnPServiceItem &Item, const QString &CounterName);

// The four counters in the order the gateway is asked (bytes sent, received,
// packets sent, received). Raises as UPnPGetCounter.
void UPnPReadCounters(const TUPnPServiceItem &Item, uint32_t &InOctets, uint32_t &OutOctets, uint32_t &InPackets,
                      uint32_t &OutPackets);

} // namespace flowtally
