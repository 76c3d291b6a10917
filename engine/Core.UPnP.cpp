/*
 * Finds UPnP Internet gateways on the local networks and reads traffic counters from them. The
 * discovery thread runs about one turn a second: every 60th turn multicasts a search from each
 * local address and drops old entries, and each turn reads the replies that came in. A reply leads
 * to a description download, whose matching services are stored in Root under the reply's USN.
 * Callers look a service up with FindService, which hands out a copy under the lock, and then pass
 * that copy to the counter functions, so their SOAP calls need no lock. Descriptions and SOAP
 * calls both go through HttpExchange.
 */
#include "engine/Core.UPnP.h"

#include "engine/General.Http.h"
#include "engine/General.Text.h"
#include "engine/NetUtil.h"

#include <QUrl>

#include <curl/curl.h>
#include <pugixml.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace flowtally {

namespace {

constexpr long kDescriptionTimeoutMs = 3000;
constexpr size_t kDescriptionMaxSize = 512 * 1024;
constexpr long kSoapTimeoutMs = 1000;
constexpr size_t kSoapMaxSize = 64 * 1024;
// Per socket and turn, so that a flood of replies cannot keep the thread from its next socket or
// search.
constexpr int kMaxRepliesPerTurn = 64;
constexpr int kMaxDeviceDepth = 16;
// Each stored reply renews the entry's age. With a search every 60 turns of about a second, a
// gateway is dropped after roughly five searches without a stored reply.
constexpr qint64 kMaxAgeSeconds = 300;

// Status and Body count only when Completed is true: a transfer that breaks off may leave part of
// a body behind.
struct THttpAnswer
{
    bool Completed = false;
    long Status = 0;
    QByteArray Body;
};

// Handed to WriteBody through the user pointer. Body is borrowed and must outlive the transfer.
struct TBodySink
{
    QByteArray *Body;
    size_t Max;
};

size_t WriteBody(char *data, size_t size, size_t count, void *user)
{
    auto *sink = static_cast<TBodySink *>(user);
    const size_t n = size * count;
    // Checked before appending, so Body never grows past Max. With Max 65536 and 65000 bytes held,
    // a chunk of 1000 is refused whole.
    if (size_t(sink->Body->size()) + n > sink->Max)
        return 0; // over the cap: the transfer fails
    sink->Body->append(data, qsizetype(n));
    return n;
}

// One plain-HTTP/1.1 exchange without keep-alive, redirects or proxy.
THttpAnswer HttpExchange(const QString &url, const QByteArray *post, const std::vector<QByteArray> &extraHeaders,
                         long timeoutMs, size_t maxBody)
{
    THttpAnswer answer;
    // The program's common settings; plain HTTP leaves the TLS ones unused.
    CURL *curl = NewVerifiedCurl();
    if (!curl)
        return answer;
    const QByteArray target = url.toUtf8();
    TBodySink sink{&answer.Body, maxBody};
    curl_slist *headers = curl_slist_append(nullptr, "Connection: close");
    // A header name with nothing after the colon makes libcurl leave that header out, so a POST
    // never waits for a "100 Continue" answer.
    headers = curl_slist_append(headers, "Expect:");
    for (const QByteArray &h : extraHeaders)
        headers = curl_slist_append(headers, h.constData());
    curl_easy_setopt(curl, CURLOPT_URL, target.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    // This limit covers the whole exchange including the connection, so a call holds its thread
    // for about timeoutMs at most.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    // Refuses a body whose announced length is too large before it is read; WriteBody enforces the
    // same cap when no length was announced.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(maxBody));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    if (post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps the pointer and does not copy the data, so the caller's array must stay
        // unchanged until the transfer is over.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(post->size()));
    }
    // A stop of the polling thread ends the exchange at once.
    if (PerformTransfer(curl) == CURLE_OK) {
        answer.Completed = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.Status);
    }
    // libcurl uses the header list without copying it, so it may be freed only once the transfer
    // has ended.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

QString ChildText(const pugi::xml_node &node, const char *name)
{
    return QString::fromUtf8(node.child(name).text().get()).trimmed();
}

// The control URL resolved against the base; the text itself when that fails.
QString ResolveURL(const QString &base, const QString &relative)
{
    const QUrl baseUrl(base);
    const QUrl rel(relative);
    if (!baseUrl.isValid() || !rel.isValid())
        return relative;
    // With a base path of /a/desc.xml, "ctl" becomes /a/ctl and "/ctl" becomes /ctl, both on the
    // base's host and port. An absolute URL replaces the base altogether.
    return baseUrl.resolved(rel).toString();
}

// An http URL on the given host.
bool IsHttpOnHost(const QString &url, const QString &host)
{
    // Only scheme and host are compared; the port may differ between the description and the
    // control URL.
    const QUrl u(url);
    return u.isValid() && u.scheme() == QLatin1String("http") && !u.host().isEmpty()
        && u.host().compare(host, Qt::CaseInsensitive) == 0;
}

// Walks the device tree depth first and adds the matching services to the list. The services of a
// device are keyed by that device's own UDN, but all carry the root device's friendly name when it
// has one, which is the name FindService compares.
void CollectServices(TUPnPServiceList &list, const pugi::xml_node &device, const QString &base,
                     const QString &rootName, const QString &locationHost, int depth)
{
    // The root device has depth 0, so devices down to depth 16 are read and the recursion stays
    // bounded whatever the description nests.
    if (depth > kMaxDeviceDepth)
        return;
    if (const pugi::xml_node services = device.child("serviceList")) {
        for (const pugi::xml_node &service : services.children()) {
            if (service.type() != pugi::node_element
                || ChildText(service, "serviceType") != QLatin1String(kWanCommonInterfaceConfig))
                continue;
            auto item = std::make_unique<TUPnPServiceItem>();
            item->Name = rootName.isEmpty() ? ChildText(device, "friendlyName") : rootName;
            item->ServiceId = ChildText(service, "serviceId");
            item->ControlURL = ResolveURL(base, ChildText(service, "controlURL"));
            // Counters are only asked from the gateway that described itself.
            if (!IsHttpOnHost(item->ControlURL, locationHost))
                continue;
            // Comes after the host check, so a service that was skipped there does not count as a
            // duplicate.
            const QString udn = ChildText(device, "UDN");
            if (list.count(udn))
                throw EUPnPError(QStringLiteral("The description at %1 lists two services of device %2")
                                     .arg(list.Location, udn));
            list.emplace(udn, std::move(item));
        }
    }
    if (const pugi::xml_node devices = device.child("deviceList")) {
        for (const pugi::xml_node &child : devices.children()) {
            if (child.type() == pugi::node_element)
                CollectServices(list, child, base, rootName, locationHost, depth + 1);
        }
    }
}

std::vector<uint32_t> AdapterAddresses()
{
    std::vector<uint32_t> result;
    try {
        const std::unique_ptr<TIfList> list = CreateIfList();
        for (int i = 0; i < list->Count(); ++i) {
            for (uint32_t addr : list->Items(i)->Addresses)
                result.push_back(addr);
        }
    } catch (const std::exception &) {
        // No snapshot, no search this pass.
    }
    return result;
}

} // namespace

// Downloads on the calling thread, so it can block for the description time-out. ReadReplies uses
// the other constructor instead, so that the download goes through the replaceable Fetch option.
TUPnPServiceList::TUPnPServiceList(const QString &Location)
    : TUPnPServiceList(Location, QDateTime::currentDateTimeUtc())
{
    const QByteArray description = UPnPFetchDescription(Location);
    if (!description.isEmpty())
        LoadFromXML(description);
}

TUPnPServiceList::TUPnPServiceList(const QString &Location, const QDateTime &Created)
    : Location(Location), Created(Created)
{
}

void TUPnPServiceList::LoadFromXML(const QByteArray &Description)
{
    pugi::xml_document doc;
    if (!doc.load_buffer(Description.constData(), size_t(Description.size())))
        return;
    const pugi::xml_node root = doc.document_element();
    if (!root)
        return;
    QString base = ChildText(root, "URLBase");
    // The base only resolves relative control URLs. The host they must match is still taken from
    // Location, so a URLBase on another host yields no services for relative URLs.
    if (base.isEmpty())
        base = Location;
    const pugi::xml_node device = root.child("device");
    if (!device)
        return;
    CollectServices(*this, device, base, ChildText(device, "friendlyName"), QUrl(Location).host(), 0);
}

QByteArray UPnPFetchDescription(const QString &Location)
{
    const THttpAnswer answer = HttpExchange(Location, nullptr, {}, kDescriptionTimeoutMs, kDescriptionMaxSize);
    if (!answer.Completed || answer.Status != 200)
        return QByteArray();
    return answer.Body;
}

// MX lets a gateway delay its reply by up to a second, so replies are often read in a later turn
// than the one that searched. The blank line at the end closes the request.
const QByteArray TUPnPDiscovery::SearchRequest = QByteArrayLiteral(
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 1\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "\r\n");

// inet_addr already gives network byte order, as GroupAddress requires, while GroupPort is in host
// order and is converted when the search is sent.
TUPnPDiscovery::TOptions::TOptions()
    : LocalAddresses(AdapterAddresses), GroupAddress(inet_addr("239.255.255.250")),
      Now([] { return QDateTime::currentDateTimeUtc(); }), Fetch(UPnPFetchDescription)
{
}

TUPnPDiscovery::TUPnPDiscovery(bool CreateSuspended, TOptions Options)
    : TWaitableThread(CreateSuspended), m_options(std::move(Options))
{
}

// The thread must have ended before the sockets are closed and the members destroyed, because its
// turns use them.
TUPnPDiscovery::~TUPnPDiscovery()
{
    Terminate();
    WaitFor();
    CloseSockets();
}

void TUPnPDiscovery::Process()
{
    // The wait doubles as the one-second pause between turns. Any result but a time-out, such as a
    // signalled WakeEvent, ends the loop.
    while (!Terminated() && WakeEvent.WaitFor(1000) == wrTimeout)
        RunTurn();
}

void TUPnPDiscovery::RunTurn()
{
    try {
        if (Turn % 60 == 0)
            SearchPass();
        for (int fd : m_sockets)
            ReadReplies(fd);
    } catch (const std::exception &) {
        // A turn that fails leaves the root as it is; the next turn runs.
    }
    // Counted even after a failure, so a search pass that threw is not repeated until 60 turns
    // later.
    ++Turn;
}

void TUPnPDiscovery::CloseSockets()
{
    for (int fd : m_sockets)
        close(fd);
    m_sockets.clear();
}

// Opens fresh sockets on each pass, which follows adapters that came or went. The sockets then
// stay open until the next pass so that late replies can still be read; replies unread at that
// point are lost.
void TUPnPDiscovery::SearchPass()
{
    CloseSockets();
    for (uint32_t addr : m_options.LocalAddresses()) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            continue;
        // The port stays 0, so the system picks a free one, and the gateways answer to it
        // directly.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = addr;
        in_addr iface{};
        iface.s_addr = addr;
        // Binding fixes the source address, while IP_MULTICAST_IF picks the adapter the multicast
        // leaves through; both are needed to search each network separately.
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
            || setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0) {
            close(fd);
            continue;
        }
        m_sockets.push_back(fd);
    }
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr.s_addr = m_options.GroupAddress;
    group.sin_port = htons(m_options.GroupPort);
    for (int fd : m_sockets)
        sendto(fd, SearchRequest.constData(), size_t(SearchRequest.size()), 0, reinterpret_cast<sockaddr *>(&group),
               sizeof group);

    const QDateTime now = m_options.Now();
    Root.Lock();
    for (auto it = Root.begin(); it != Root.end();) {
        // An entry 299 seconds old stays and one of 300 goes. erase returns the next element,
        // which keeps the iterator valid.
        if (it->second->Created.secsTo(now) >= kMaxAgeSeconds)
            it = Root.erase(it);
        else
            ++it;
    }
    Root.Unlock();
}

// Handles the datagrams waiting on one socket without blocking for more. Terminated is checked
// before each one because a single reply can cost a whole description download.
void TUPnPDiscovery::ReadReplies(int Socket)
{
    for (int n = 0; n < kMaxRepliesPerTurn && !Terminated(); ++n) {
        char buffer[4096];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t size =
            recvfrom(Socket, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (size < 0) {
            if (errno == EINTR)
                continue;
            return; // nothing more waiting
        }
        QByteArray reply(buffer, qsizetype(size));
        // Only the header block is searched, so text after the blank line cannot pass for a
        // header.
        const qsizetype end = reply.indexOf("\r\n\r\n");
        if (end >= 0)
            reply.truncate(end);

        QString usn, location;
        for (const QByteArray &raw : reply.split('\n')) {
            const QString line = QString::fromUtf8(raw);
            if (line.startsWith(QLatin1String("USN:"), Qt::CaseInsensitive))
                usn = TrimBlanks(QStringView(line).mid(4)).toString();
            else if (line.startsWith(QLatin1String("Location:"), Qt::CaseInsensitive))
                location = TrimBlanks(QStringView(line).mid(9)).toString();
        }
        if (usn.isEmpty() || location.isEmpty())
            continue;
        // The description must come from the gateway that answered.
        if (!IsHttpOnHost(location, IPv4ToStr(from.sin_addr.s_addr)))
            continue;

        try {
            // Fetched and parsed before the lock is taken, so readers of the
            // root never wait for a download.
            auto list = std::make_unique<TUPnPServiceList>(location, m_options.Now());
            // An empty result still stores a list without services in place of the former one,
            // whereas an exception here leaves the former entry untouched.
            const QByteArray description = m_options.Fetch(location);
            if (!description.isEmpty())
                list->LoadFromXML(description);
            Root.Lock();
            // The old list is moved out so that it is destroyed after the unlock, at the end of
            // the block. For a new USN, Root[usn] first creates a null pointer; it is filled
            // before the unlock because FindService dereferences every list unchecked.
            std::unique_ptr<TUPnPServiceList> old = std::move(Root[usn]);
            Root[usn] = std::move(list);
            Root.Unlock();
        } catch (const std::exception &) {
            // A description that cannot be used is skipped; the search goes on.
        }
    }
}

// Copy is set only for frFound and NewUDN only for frFoundByName. After the latter, the caller can
// look up again with the new UDN to get the service.
TUPnPDiscovery::TFindResult TUPnPDiscovery::FindService(const QString &UDN, const QString &Name,
                                                        TUPnPServiceItem &Copy, QString &NewUDN)
{
    Root.Lock();
    // Releases the lock on every return and also when copying throws.
    struct Unlocker
    {
        TUPnPServiceRoot &Root;
        ~Unlocker() { Root.Unlock(); }
    } unlocker{Root};
    for (const auto &[usn, list] : Root) {
        const auto it = list->find(UDN);
        if (it != list->end()) {
            Copy = *it->second;
            return frFound;
        }
    }
    // Starts only after the UDN was missed in all gateways, so an exact match wins over a name.
    // Among equal names, the first in USN order and then UDN order is taken.
    for (const auto &[usn, list] : Root) {
        for (const auto &[udn, item] : *list) {
            if (item->Name == Name) {
                NewUDN = udn;
                return frFoundByName;
            }
        }
    }
    return frNotFound;
}

TUPnPDiscovery *UPnP()
{
    // A function-local static: two first calls on two threads still make one.
    static const std::unique_ptr<TUPnPDiscovery> instance = [] {
        auto discovery = std::make_unique<TUPnPDiscovery>(false);
        discovery->AfterConstruction();
        return discovery;
    }();
    return instance.get();
}

uint32_t UPnPGetCounter(const TUPnPServiceItem &Item, const QString &CounterName)
{
    // The name goes into an XPath query and a header: letters and digits only.
    if (CounterName.isEmpty()
        || std::any_of(CounterName.begin(), CounterName.end(), [](QChar c) {
               return c.unicode() > 0x7F || !c.isLetterOrNumber();
           }))
        throw EUPnPError(QStringLiteral("Invalid counter name: %1").arg(CounterName));
    const QByteArray name = CounterName.toLatin1();
    const QByteArray body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                            "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
                            "<s:Body>\r\n"
                            "<u:Get"
                          + name + " xmlns:u=\"" + kWanCommonInterfaceConfig + "\" />\r\n"
                          + "</s:Body>\r\n"
                            "</s:Envelope>\r\n";
    // The SOAPAction header must name the same action as the element in the body, so both are
    // built from name.
    const std::vector<QByteArray> headers{
        QByteArrayLiteral("Content-Type: text/xml"),
        "SOAPAction: \"" + QByteArray(kWanCommonInterfaceConfig) + "#Get" + name + "\""};
    const THttpAnswer answer = HttpExchange(Item.ControlURL, &body, headers, kSoapTimeoutMs, kSoapMaxSize);
    if (!answer.Completed || answer.Status != 200)
        throw EAbort();

    pugi::xml_document doc;
    // The parse result is not consulted: pugixml keeps what it read before an error, and a reply
    // without a root element gives 0 below.
    doc.load_buffer(answer.Body.constData(), size_t(answer.Body.size()));
    if (!doc.document_element())
        return 0;
    const pugi::xpath_node node = doc.select_node(("//New" + name).constData());
    if (!node)
        return 0;
    const QString text = QString::fromUtf8(node.node().text().get()).trimmed();
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    // The cast keeps the value modulo 2^32: 4294967301 gives 5, and -1, as from a signed counter,
    // gives 4294967295.
    if (ok)
        return uint32_t(quint64(value));
    // Reached by values above the signed 64-bit range, and by text that is no number, which gives
    // 0.
    const qulonglong big = text.toULongLong(&ok);
    return ok ? uint32_t(big) : 0;
}

// Sent bytes and packets become the Out values and received ones the In values. Each pair is
// assigned only after both its calls succeeded, so a failure in the packet calls leaves new octets
// beside the caller's old packet counts.
void UPnPReadCounters(const TUPnPServiceItem &Item, uint32_t &InOctets, uint32_t &OutOctets, uint32_t &InPackets,
                      uint32_t &OutPackets)
{
    const uint32_t bytesSent = UPnPGetCounter(Item, QStringLiteral("TotalBytesSent"));
    const uint32_t bytesReceived = UPnPGetCounter(Item, QStringLiteral("TotalBytesReceived"));
    InOctets = bytesReceived;
    OutOctets = bytesSent;
    const uint32_t packetsSent = UPnPGetCounter(Item, QStringLiteral("TotalPacketsSent"));
    const uint32_t packetsReceived = UPnPGetCounter(Item, QStringLiteral("TotalPacketsReceived"));
    InPackets = packetsReceived;
    OutPackets = packetsSent;
}

} // namespace flowtally
