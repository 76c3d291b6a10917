/*
 * Finds the data record of an IP address in a memory-mapped database and decodes it, whole or in
 * part, to JSON values. Construction locates the metadata near the end of the data, derives the
 * size of the search tree from it and remembers where IPv4 addresses begin in an IPv6 tree. A
 * lookup turns the address text into bits, walks the tree one bit at a time to an offset and reads
 * the typed values there. Lookups leave the reader's fields unchanged: their state is in locals
 * and in one TMMDBCost, whose limits bound the work.
 */
#include "tools/General.MaxMind.h"

#include <QStringList>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

namespace flowtally {

namespace {

const uint8_t kMarker[] = {0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M', 'i', 'n', 'd', '.', 'c', 'o', 'm'};
constexpr size_t kMarkerSize = sizeof kMarker;
constexpr size_t kMetadataWindow = 131072;
// Containers and pointers nest no deeper than this in any real database; a
// deeper chain is a damaged file (or a pointer loop).
constexpr int kMaxDepth = TMMDBCost::kMaxDepth;
// Maps up to this size are built by looking each key up in turn; larger
// ones through a hash of their keys.
constexpr uint64_t kLinearKeys = 32;

[[noreturn]] void ReadError()
{
    throw EMMDBError(QStringLiteral("The country database is damaged: a read goes past the end of the file"));
}

[[noreturn]] void LimitError(const QString &What)
{
    throw EMMDBError(QStringLiteral("The country database is damaged: a record %1").arg(What));
}

// Decode, DecodeKey and Skip all come through here by way of ReadControl, so values passed over
// use up the same allowance as values built.
void CountValue(TMMDBCost &Cost)
{
    if (Cost.Values >= TMMDBCost::kMaxValues)
        LimitError(QStringLiteral("has more than %1 values").arg(TMMDBCost::kMaxValues));
    ++Cost.Values;
}

// Text of Bytes bytes about to be built, with the value it belongs to.
void CountBuilt(TMMDBCost &Cost, uint64_t Bytes)
{
    // Even an empty value costs 64, so one record can hold at most 262144 / 64 = 4096 built
    // values. Bytes is tested on its own first, so a huge count cannot slip through by wrapping
    // the sum.
    const uint64_t size = Bytes + TMMDBCost::kValueCost;
    if (Bytes > TMMDBCost::kMaxBytesBuilt || Cost.BytesBuilt + size > TMMDBCost::kMaxBytesBuilt)
        LimitError(QStringLiteral("is larger than %1 KB").arg(TMMDBCost::kMaxBytesBuilt / 1024));
    Cost.BytesBuilt += size;
}

void CountEntries(uint64_t Entries)
{
    if (Entries > TMMDBCost::kMaxEntries)
        LimitError(QStringLiteral("has a map or array of %1 entries").arg(Entries));
}

// The public lookups in one place: an allocation that fails is a refused
// record like any other, not an exception the caller does not expect.
template <class F>
auto Guarded(F &&Work) -> decltype(Work())
{
    // Only a failed allocation is translated; an EMMDBError thrown by Work passes through as it
    // is.
    try {
        return Work();
    } catch (const std::bad_alloc &) {
        throw EMMDBError(QStringLiteral("Out of memory while reading the country database"));
    }
}

} // namespace

TMMDBReader::TMMDBReader(const uint8_t *Data, size_t Size)
    : m_data(Data)
    , m_size(Size)
{
    // Sizes below 2^31 also keep the later 64-bit sums of an offset and a decoded length far from
    // wrapping.
    if (Size > 0x7FFFFFFF)
        throw EMMDBError(QStringLiteral("The country database is larger than 2 GB"));
    // The last marker within the last 128 KiB.
    const size_t window = std::min(Size, kMetadataWindow);
    const uint8_t *tail = Data + Size - window;
    bool found = false;
    // i is the end of the candidate marker, counted from tail, so the search runs backwards. With
    // 200000 bytes, tail starts at 68928; a match at i = 131000 gives m_dataEnd = 199914 and
    // m_metadataStart = 199928. A window shorter than the marker skips the loop and ends in the
    // error below.
    for (size_t i = window; i >= kMarkerSize; --i) {
        if (std::memcmp(tail + i - kMarkerSize, kMarker, kMarkerSize) == 0) {
            m_dataEnd = (Size - window) + i - kMarkerSize;
            m_metadataStart = m_dataEnd + kMarkerSize;
            found = true;
            break;
        }
    }
    if (!found)
        throw EMMDBError(QStringLiteral("Cannot find metadata"));
    uint64_t offset = m_metadataStart;
    TMMDBCost cost;
    m_metadata = Guarded([&] { return Decode(offset, 0, cost); });
    if (!m_metadata.is_object())
        throw EMMDBError(QStringLiteral("The country database's metadata is not a map"));
    // Signed and unsigned integers both pass; a missing key, a text or a double is refused, so the
    // checks below work on real numbers.
    auto number = [this](const char *Key) -> uint64_t {
        const auto it = m_metadata.find(Key);
        if (it == m_metadata.end() || !it->is_number_integer())
            throw EMMDBError(QStringLiteral("The country database's metadata has no number \"%1\"").arg(QLatin1String(Key)));
        return it->get<uint64_t>();
    };
    if (number("binary_format_major_version") != 2 || number("binary_format_minor_version") != 0)
        throw EMMDBError(QStringLiteral("Unknown database version"));
    const uint64_t nodeCount = number("node_count");
    const uint64_t recordSize = number("record_size");
    const uint64_t ipVersion = number("ip_version");
    if (recordSize != 24 && recordSize != 28 && recordSize != 32)
        throw EMMDBError(QStringLiteral("Unsupported record size %1").arg(recordSize));
    if (ipVersion != 4 && ipVersion != 6)
        throw EMMDBError(QStringLiteral("Unsupported IP version %1").arg(ipVersion));
    m_recordSize = uint16_t(recordSize);
    m_ipVersion = uint16_t(ipVersion);
    // A node is two records of m_recordSize bits, hence 2 * bits / 8 bytes: 6, 7 or 8 for records
    // of 24, 28 or 32 bits.
    m_nodeSize = m_recordSize / 4;
    // The tree and the 16 bytes after it lie before the metadata.
    if (nodeCount > 0xFFFFFFFFu || nodeCount * m_nodeSize + 16 > m_dataEnd)
        throw EMMDBError(QStringLiteral("The country database is damaged: its search tree is larger than the file"));
    m_nodeCount = uint32_t(nodeCount);
    // Must be set before the first ReadRecord, which checks nodes against it. 1000 nodes of 7
    // bytes give 7000, and the data that pointers refer to then starts at 7016.
    m_treeSize = uint64_t(m_nodeCount) * m_nodeSize;
    if (m_ipVersion == 6 && m_nodeCount > 0) {
        uint32_t node = 0;
        // Takes the 96 zero bits once here, so that each IPv4 lookup can start after them. A
        // record that is not a node ends the walk early and is itself kept, for FindRecord to
        // interpret.
        for (int i = 0; i < 96 && !m_ipv4Ends; ++i) {
            const uint32_t record = ReadRecord(node, 0);
            if (record < m_nodeCount)
                node = record;
            else
                m_ipv4Ends = true, node = record;
        }
        m_ipv4Start = node;
        m_ipv4Ready = true;
    }
}

std::unique_ptr<TMMDBReader> TMMDBReader::Open(const QString &FileName)
{
    // The mapping belongs to the QFile and goes when it is destroyed. The file is therefore handed
    // to the reader below; should the constructor throw, the local pointer closes it.
    auto file = std::make_unique<QFile>(FileName);
    if (!file->open(QIODevice::ReadOnly))
        throw EMMDBError(QStringLiteral("Cannot open %1: %2").arg(FileName, file->errorString()));
    const qint64 size = file->size();
    if (size <= 0)
        throw EMMDBError(QStringLiteral("Cannot find metadata"));
    const uchar *map = file->map(0, size);
    if (!map)
        throw EMMDBError(QStringLiteral("Cannot read %1: %2").arg(FileName, file->errorString()));
    auto reader = std::make_unique<TMMDBReader>(map, size_t(size));
    reader->m_file = std::move(file);
    return reader;
}

TMMDBReader::~TMMDBReader() = default;

uint8_t TMMDBReader::Byte(uint64_t Offset) const
{
    if (Offset >= m_size)
        ReadError();
    return m_data[Offset];
}

// The whole range is checked before anything is read, and Offset moves only on success. The bytes
// 01 02 give 258; a Count of 0 gives 0 and reads nothing.
uint64_t TMMDBReader::BigEndian(uint64_t &Offset, uint32_t Count) const
{
    if (Offset + Count > m_size)
        ReadError();
    uint64_t value = 0;
    for (uint32_t i = 0; i < Count; ++i)
        value = (value << 8) | m_data[Offset + i];
    Offset += Count;
    return value;
}

uint32_t TMMDBReader::ReadRecord(uint32_t Node, int Side) const
{
    // Widened before multiplying, since a node number times 8 may not fit in 32 bits.
    uint64_t offset = uint64_t(Node) * m_nodeSize;
    if (offset + m_nodeSize > m_treeSize)
        ReadError();
    const uint8_t *n = m_data + offset;
    switch (m_recordSize) {
    case 24:
        return Side == 0 ? (uint32_t(n[0]) << 16 | uint32_t(n[1]) << 8 | n[2])
                         : (uint32_t(n[3]) << 16 | uint32_t(n[4]) << 8 | n[5]);
    // The middle byte is shared: its high half tops the left record, its low half the right one.
    // The bytes 01 02 03 A4 05 06 07 give 0x0A010203 on the left and 0x04050607 on the right.
    case 28:
        return Side == 0 ? (uint32_t(n[3] >> 4) << 24 | uint32_t(n[0]) << 16 | uint32_t(n[1]) << 8 | n[2])
                         : (uint32_t(n[3] & 0x0F) << 24 | uint32_t(n[4]) << 16 | uint32_t(n[5]) << 8 | n[6]);
    // Records of 32 bits; the constructor lets no other size through.
    default:
        return Side == 0 ? (uint32_t(n[0]) << 24 | uint32_t(n[1]) << 16 | uint32_t(n[2]) << 8 | n[3])
                         : (uint32_t(n[4]) << 24 | uint32_t(n[5]) << 16 | uint32_t(n[6]) << 8 | n[7]);
    }
}

uint8_t TMMDBReader::ReadControl(uint64_t &Offset, uint32_t &Type, uint64_t &Size, TMMDBCost &Cost) const
{
    CountValue(Cost);
    const uint64_t start = Offset;
    const uint8_t control = Byte(Offset++);
    Type = control >> 5;
    // An extended type takes the next byte, so a 4 there means type 11, an array. It has to be
    // read before the size bytes, which come after it.
    if (Type == 0)
        Type = 7 + Byte(Offset++);
    if (Type != 1) {
        // Sizes up to 28 stand in the control byte itself; 29, 30 and 31 say that one, two or
        // three more bytes follow. Each base continues the range before it: one byte reaches 29 +
        // 255 = 284, two start at 285. Control 0x5D followed by 0x0A is a text of 29 + 10 = 39
        // bytes.
        Size = control & 0x1F;
        if (Size == 29)
            Size = 29 + BigEndian(Offset, 1);
        else if (Size == 30)
            Size = 285 + BigEndian(Offset, 2);
        else if (Size == 31)
            Size = 65821 + (BigEndian(Offset, 3) & 0xFFFFF);
    }
    Cost.BytesRead += Offset - start;
    return control;
}

uint64_t TMMDBReader::PointerTarget(uint8_t Control, uint64_t &Offset, TMMDBCost &Cost, bool Follow) const
{
    if (Follow) {
        if (Cost.Pointers >= TMMDBCost::kMaxPointers)
            LimitError(QStringLiteral("follows more than %1 pointers").arg(TMMDBCost::kMaxPointers));
        ++Cost.Pointers;
    }
    // s tells how many bytes follow, less one, and v supplies the top bits of the shorter forms.
    // Control 0x29 gives s = 1 and v = 1; with the bytes 00 10 the pointer is 65536 + 16 + 2048 =
    // 67600. The added bases make the forms cover successive ranges: 0 to 2047, then 2048 to
    // 526335, and so on.
    const uint32_t s = (Control >> 3) & 3, v = Control & 7;
    const uint64_t p = BigEndian(Offset, s + 1);
    Cost.BytesRead += s + 1;
    uint64_t pointer = 0;
    switch (s) {
    case 0: pointer = v * 256ull + p; break;
    case 1: pointer = v * 65536ull + p + 2048; break;
    case 2: pointer = v * 16777216ull + p + 526336; break;
    default: pointer = p; break;
    }
    // Pointers count from the data section, 16 bytes after the tree. The target is not checked
    // here; the next read at it is.
    return m_treeSize + 16 + pointer;
}

namespace {

[[noreturn]] void DepthError()
{
    throw EMMDBError(QStringLiteral("The country database is damaged: its data nests too deeply"));
}

// The format may store a number in fewer bytes than its type allows, so only an excess is refused.
// This also keeps the count passed to BigEndian within the 64 bits it returns.
void WidthCheck(uint64_t Size, uint64_t Max)
{
    if (Size > Max)
        throw EMMDBError(QStringLiteral("The country database is damaged: a number of %1 bytes").arg(Size));
}

void DoubleCheck(uint64_t Size)
{
    if (Size != 8)
        throw EMMDBError(QStringLiteral("The country database is damaged: a double of %1 bytes").arg(Size));
}

[[noreturn]] void TypeError(uint32_t Type)
{
    throw EMMDBError(QStringLiteral("Unknown data type %1").arg(Type));
}

} // namespace

void TMMDBReader::ReadResolvedControl(uint64_t &Offset, int &Depth, uint32_t &Type, uint64_t &Size,
                                      TMMDBCost &Cost) const
{
    for (;;) {
        // Each pointer adds a level, so one that leads back to itself ends here instead of looping
        // for ever.
        if (Depth > kMaxDepth)
            DepthError();
        const uint8_t control = ReadControl(Offset, Type, Size, Cost);
        if (Type != 1)
            return;
        Offset = PointerTarget(control, Offset, Cost);
        ++Depth;
    }
}

// Builds the value at Offset and, by recursion, whatever it contains. Offset ends just past the
// value as it is stored, which is what lets the map and array loops find their next entry.
TMMDBReader::TValue TMMDBReader::Decode(uint64_t &Offset, int Depth, TMMDBCost &Cost) const
{
    if (Depth > kMaxDepth)
        DepthError();
    uint32_t type = 0;
    uint64_t size = 0;
    const uint8_t control = ReadControl(Offset, type, size, Cost);
    if (type == 1) {
        uint64_t target = PointerTarget(control, Offset, Cost);
        return Decode(target, Depth + 1, Cost); // Offset stays after the pointer
    }
    // Numbers are read whole: count them before reading.
    auto number = [&](uint64_t Width) {
        WidthCheck(size, Width);
        CountBuilt(Cost, 0);
        Cost.BytesRead += size;
        return BigEndian(Offset, uint32_t(size));
    };
    switch (type) {
    case 2: {
        // The length comes from the file, so it is checked against the end and against the limits
        // before the string is allocated.
        if (Offset + size > m_size)
            ReadError();
        CountBuilt(Cost, size);
        Cost.BytesRead += size;
        std::string text(reinterpret_cast<const char *>(m_data + Offset), size_t(size));
        Offset += size;
        return TValue(std::move(text));
    }
    case 3: {
        DoubleCheck(size);
        // The bytes are put in order as an integer first and their bits then copied, so the result
        // does not depend on the byte order of the machine.
        const uint64_t bits = number(8);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return TValue(value);
    }
    case 5:
        return TValue(int64_t(number(2)));
    case 6:
        return TValue(uint64_t(number(4)));
    case 9:
        return TValue(uint64_t(number(8)));
    case 10: {
        WidthCheck(size, 16);
        CountBuilt(Cost, 3 * TMMDBCost::kValueCost);
        Cost.BytesRead += size;
        // JSON numbers here hold 64 bits, so a 128-bit value becomes the pair [high, low]. With 10
        // bytes the first 2 go to high and the last 8 to low; with 8 or fewer, high is 0.
        const uint32_t highBytes = size > 8 ? uint32_t(size - 8) : 0;
        const uint64_t high = BigEndian(Offset, highBytes);
        const uint64_t low = BigEndian(Offset, uint32_t(size - highBytes));
        return TValue::array({low, high});
    }
    case 7: {
        CountEntries(size);
        CountBuilt(Cost, 0);
        TValue object = TValue::object();
        // The ordered object is a vector of pairs that searches itself linearly for each key.
        // Large maps append to it directly and leave the search to the hash.
        auto &entries = object.get_ref<TValue::object_t &>();
        // Where each key is among the entries, for a large map.
        std::unordered_map<std::string, size_t> index;
        std::string scratch;
        for (uint64_t i = 0; i < size; ++i) {
            const std::string_view key = DecodeKey(Offset, Depth + 1, scratch, Cost);
            // A large map stores each name twice, in the hash and in the entry. A 10-byte key is
            // thus charged 20 + 64 there and 10 + 64 in a small map.
            CountBuilt(Cost, size > kLinearKeys ? 2 * key.size() : key.size());
            Cost.BytesRead += key.size();
            // The key may be a view into scratch, which the next key can overwrite, so it is
            // copied here.
            std::string name(key);
            TValue value = Decode(Offset, Depth + 1, Cost);
            // The last entry of a name wins.
            if (size <= kLinearKeys) {
                object[std::move(name)] = std::move(value);
                continue;
            }
            // The hash maps a name to its position, not to an address, because appending may move
            // the entries. A repeated name keeps its first position and takes the later value, as
            // in the small case.
            const auto [at, fresh] = index.try_emplace(std::move(name), entries.size());
            if (fresh)
                entries.emplace_back(at->first, std::move(value));
            else
                (entries.begin() + std::ptrdiff_t(at->second))->second = std::move(value);
        }
        return object;
    }
    case 11: {
        CountEntries(size);
        CountBuilt(Cost, 0);
        TValue array = TValue::array();
        for (uint64_t i = 0; i < size; ++i)
            array.push_back(Decode(Offset, Depth + 1, Cost));
        return array;
    }
    case 14:
        // A boolean has no payload: its size field is the value.
        CountBuilt(Cost, 0);
        return TValue(size > 0);
    default:
        TypeError(type);
    }
}

// The view returned points into the file data or into Scratch, so it holds only until Scratch is
// reused.
std::string_view TMMDBReader::DecodeKey(uint64_t &Offset, int Depth, std::string &Scratch, TMMDBCost &Cost) const
{
    if (Depth > kMaxDepth)
        DepthError();
    // Works on a copy: a key that is not a text is decoded again from its control byte, so Offset
    // must still stand there.
    uint64_t at = Offset;
    uint32_t type = 0;
    uint64_t size = 0;
    const uint8_t control = ReadControl(at, type, size, Cost);
    if (type == 1) {
        uint64_t target = PointerTarget(control, at, Cost);
        // The caller goes on after the pointer, not after the text it leads to.
        Offset = at;
        return DecodeKey(target, Depth + 1, Scratch, Cost);
    }
    if (type == 2) {
        // Its text is counted as read where it is compared or copied.
        if (at + size > m_size)
            ReadError();
        Offset = at + size;
        return std::string_view(reinterpret_cast<const char *>(m_data + at), size_t(size));
    }
    // Keys of other types are named by their JSON text (bytes that are not
    // UTF-8 in it replaced, so a damaged key cannot stop the decoding).
    Scratch = Decode(Offset, Depth, Cost).dump(-1, ' ', false, TValue::error_handler_t::replace);
    return Scratch;
}

// Needed because containers store no length in bytes: the end of a map is found only by passing
// over each of its entries.
void TMMDBReader::Skip(uint64_t &Offset, int Depth, TMMDBCost &Cost) const
{
    if (Depth > kMaxDepth)
        DepthError();
    uint32_t type = 0;
    uint64_t size = 0;
    const uint8_t control = ReadControl(Offset, type, size, Cost);
    auto pass = [&](uint64_t Count) {
        if (Offset + Count > m_size)
            ReadError();
        Offset += Count;
    };
    switch (type) {
    // The pointer's own bytes are passed but its target is left alone, so this uses up none of the
    // pointer allowance.
    case 1: PointerTarget(control, Offset, Cost, false); return;
    case 2: pass(size); return;
    case 3: DoubleCheck(size); pass(8); return;
    case 5: WidthCheck(size, 2); pass(size); return;
    case 6: WidthCheck(size, 4); pass(size); return;
    case 9: WidthCheck(size, 8); pass(size); return;
    case 10: WidthCheck(size, 16); pass(size); return;
    case 7:
        CountEntries(size);
        for (uint64_t i = 0; i < size; ++i) {
            // One call passes the key, the other its value.
            Skip(Offset, Depth + 1, Cost);
            Skip(Offset, Depth + 1, Cost);
        }
        return;
    case 11:
        CountEntries(size);
        for (uint64_t i = 0; i < size; ++i)
            Skip(Offset, Depth + 1, Cost);
        return;
    case 14: return;
    default: TypeError(type);
    }
}

int TMMDBReader::ParseAddressBytes(const QString &AddressText, uint8_t (&Bytes)[16])
{
    const auto invalid = [] { return EMMDBError(QStringLiteral("Invalid address format")); };
    // Bytes the text does not name stay zero. That fills the gap of a "::" and the end of a short
    // IPv4 text: "10.1" is read as 10.1.0.0.
    std::memset(Bytes, 0, sizeof Bytes);
    if (AddressText.contains(QLatin1Char('.'))) {
        // The usual text (digits and dots only) without splitting it; any
        // other goes the long way, which takes what QString's numbers take.
        const QChar *c = AddressText.constData();
        const qsizetype n = AddressText.size();
        bool plain = true;
        for (qsizetype k = 0; k < n && plain; ++k)
            plain = c[k] == QLatin1Char('.') || (c[k] >= QLatin1Char('0') && c[k] <= QLatin1Char('9'));
        if (plain) {
            int part = 0;
            qsizetype k = 0;
            while (part < 4) {
                uint value = 0;
                const qsizetype first = k;
                // Held at 1000 so that a long run of digits cannot wrap round to a valid number;
                // anything above 255 is refused below.
                for (; k < n && c[k] != QLatin1Char('.'); ++k)
                    value = std::min<uint>(value * 10 + uint(c[k].unicode() - '0'), 1000);
                // No digits since the last dot, as in "1..2" or "1.", is an error too.
                if (k == first || value > 255)
                    throw invalid();
                Bytes[part++] = uint8_t(value);
                if (k == n)
                    break;
                ++k; // the dot
            }
            return 4;
        }
        const QStringList parts = AddressText.split(QLatin1Char('.'));
        for (int i = 0; i < 4 && i < parts.size(); ++i) {
            bool ok = false;
            const uint value = parts[i].toUInt(&ok, 10);
            if (!ok || value > 255)
                throw invalid();
            Bytes[i] = uint8_t(value);
        }
        return 4;
    }
    if (AddressText.contains(QLatin1Char(':'))) {
        const QStringList parts = AddressText.split(QLatin1Char(':'));
        auto group = [&](const QString &Part) {
            bool ok = false;
            const uint value = Part.toUInt(&ok, 16);
            if (!ok || value > 0xFFFF)
                throw invalid();
            return value;
        };
        int pos = 0;
        // Fills groups from the front up to the first empty part; the loop below fills them from
        // the back. For "2001:db8::1" this pass writes bytes 0 to 3, the other writes 1 to bytes
        // 14 and 15, and the middle stays zero. Without a gap, both passes write the same eight
        // groups.
        for (int i = 0; i < parts.size() && !parts[i].isEmpty() && pos < 16; ++i, pos += 2) {
            const uint value = group(parts[i]);
            Bytes[pos] = uint8_t(value >> 8);
            Bytes[pos + 1] = uint8_t(value & 0xFF);
        }
        pos = 14;
        for (int i = int(parts.size()) - 1; i >= 0 && !parts[i].isEmpty() && pos >= 0; --i, pos -= 2) {
            const uint value = group(parts[i]);
            Bytes[pos] = uint8_t(value >> 8);
            Bytes[pos + 1] = uint8_t(value & 0xFF);
        }
        return 16;
    }
    throw invalid();
}

QByteArray TMMDBReader::ParseAddress(const QString &AddressText)
{
    uint8_t bytes[16];
    const int count = ParseAddressBytes(AddressText, bytes);
    return QByteArray(reinterpret_cast<const char *>(bytes), count);
}

bool TMMDBReader::FindRecord(const QString &AddressText, uint64_t &Offset, TMMDBCost &Cost) const
{
    uint8_t bytes[16];
    const int bits = ParseAddressBytes(AddressText, bytes) * 8;
    if (bits == 128 && m_ipVersion == 4)
        throw EMMDBError(QStringLiteral("Cannot lookup IPv6 in IPv4 database"));
    // What a record says: the next node, no data, or the data's offset.
    auto resolve = [this, &Offset, &Cost](uint32_t Record, uint32_t &Node) -> int {
        // One record is half a node; for 28 bits the integer division counts 3 bytes.
        Cost.BytesRead += m_nodeSize / 2;
        if (Record < m_nodeCount) {
            Node = Record;
            return 0;
        }
        if (Record == m_nodeCount)
            return -1;
        // Records above the node count are offsets beyond the tree. With 1000 nodes of 7 bytes,
        // record 1020 means 20 + 7000 = 7020, four bytes into the data.
        Offset = uint64_t(Record) - m_nodeCount + m_treeSize;
        if (Offset >= m_dataEnd)
            ReadError();
        return 1;
    };
    uint32_t node = 0;
    if (m_ipVersion == 6 && bits == 32) {
        // IPv4 lies under 96 zero bits of an IPv6 tree.
        if (m_ipv4Ready) {
            if (m_ipv4Ends)
                return resolve(m_ipv4Start, node) > 0;
            node = m_ipv4Start;
        } else {
            for (int i = 0; i < 96; ++i) {
                const int result = resolve(ReadRecord(node, 0), node);
                if (result != 0)
                    return result > 0;
            }
        }
    }
    for (int i = 0; i < bits; ++i) {
        // Bits are taken from the highest down: i = 9 is the second-highest bit of the second
        // byte.
        const int bit = (bytes[i / 8] >> (7 - i % 8)) & 1;
        const int result = resolve(ReadRecord(node, bit), node);
        if (result != 0)
            return result > 0;
    }
    return false;
}

bool TMMDBReader::LookupAddress(const QString &AddressText, TValue &Value, TMMDBCost *Cost) const
{
    // Without a Cost from the caller each lookup has the full allowance; calls that share one Cost
    // share its limits.
    TMMDBCost own;
    TMMDBCost &cost = Cost ? *Cost : own;
    return Guarded([&] {
        uint64_t offset = 0;
        if (!FindRecord(AddressText, offset, cost))
            return false;
        // Assigned only once decoding has succeeded, so a refused record leaves the caller's Value
        // as it was.
        Value = Decode(offset, 0, cost);
        return true;
    });
}

bool TMMDBReader::FindPath(const QString &AddressText, std::initializer_list<std::string_view> Path, uint64_t &Offset,
                           int &Depth, TMMDBCost &Cost) const
{
    uint64_t offset = 0;
    if (!FindRecord(AddressText, offset, Cost))
        return false;
    int depth = 0;
    std::string scratch;
    // Goes down one map for each name. An empty Path leaves the offset at the record itself.
    for (const std::string_view name : Path) {
        // The map at offset, through any pointers.
        uint32_t type = 0;
        uint64_t size = 0;
        ReadResolvedControl(offset, depth, type, size, Cost);
        if (type != 7)
            return false;
        CountEntries(size);
        // The last entry of a name wins, as in a whole decode.
        bool found = false;
        uint64_t valueOffset = 0;
        for (uint64_t i = 0; i < size; ++i) {
            const std::string_view key = DecodeKey(offset, depth + 1, scratch, Cost);
            // Texts of different length are unequal without a look at their bytes, so only equal
            // lengths count as read.
            if (key.size() == name.size())
                Cost.BytesRead += key.size();
            if (key == name) {
                found = true;
                // The offset now stands after the key, at its value. The scan still goes on to the
                // end of the map, since a later entry of the same name would replace this one.
                valueOffset = offset;
            }
            Skip(offset, depth + 1, Cost);
        }
        if (!found)
            return false;
        offset = valueOffset;
        ++depth;
    }
    Offset = offset;
    Depth = depth;
    return true;
}

bool TMMDBReader::LookupPath(const QString &AddressText, std::initializer_list<std::string_view> Path,
                             TValue &Value, TMMDBCost *Cost) const
{
    TMMDBCost own;
    TMMDBCost &cost = Cost ? *Cost : own;
    return Guarded([&] {
        uint64_t offset = 0;
        int depth = 0;
        if (!FindPath(AddressText, Path, offset, depth, cost))
            return false;
        // Starting at the depth reached by the path makes the nesting limit cover both parts
        // together.
        Value = Decode(offset, depth, cost);
        return true;
    });
}

bool TMMDBReader::LookupText(const QString &AddressText, std::initializer_list<std::string_view> Path,
                             size_t MaxBytes, std::string &Text, TMMDBCost *Cost) const
{
    TMMDBCost own;
    TMMDBCost &cost = Cost ? *Cost : own;
    return Guarded([&] {
        uint64_t offset = 0;
        int depth = 0;
        if (!FindPath(AddressText, Path, offset, depth, cost))
            return false;
        uint32_t type = 0;
        uint64_t size = 0;
        ReadResolvedControl(offset, depth, type, size, cost);
        // Type and length are judged from the control bytes alone, before the text is touched or
        // copied.
        if (type != 2 || size > MaxBytes)
            throw EMMDBError(QStringLiteral("The country database is damaged: a record holds no text of at most "
                                            "%1 bytes where one belongs")
                                 .arg(MaxBytes));
        if (offset + size > m_size)
            ReadError();
        CountBuilt(cost, size);
        cost.BytesRead += size;
        Text.assign(reinterpret_cast<const char *>(m_data + offset), size_t(size));
        return true;
    });
}

} // namespace flowtally
