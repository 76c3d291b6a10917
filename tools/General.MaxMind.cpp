#include "tools/General.MaxMind.h"

#include <QStringList>

#include <algorithm>
#include <cstring>

namespace flowtally {

namespace {

const uint8_t kMarker[] = {0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M', 'i', 'n', 'd', '.', 'c', 'o', 'm'};
constexpr size_t kMarkerSize = sizeof kMarker;
constexpr size_t kMetadataWindow = 131072;
// Containers and pointers nest no deeper than this in any real database; a
// deeper chain is a damaged file (or a pointer loop).
constexpr int kMaxDepth = 512;

[[noreturn]] void ReadError()
{
    throw EMMDBError(QStringLiteral("The country database is damaged: a read goes past the end of the file"));
}

} // namespace

TMMDBReader::TMMDBReader(const uint8_t *Data, size_t Size)
    : m_data(Data)
    , m_size(Size)
{
    if (Size > 0x7FFFFFFF)
        throw EMMDBError(QStringLiteral("The country database is larger than 2 GB"));
    // The last marker within the last 128 KiB.
    const size_t window = std::min(Size, kMetadataWindow);
    const uint8_t *tail = Data + Size - window;
    bool found = false;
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
    m_metadata = Decode(offset, 0);
    if (!m_metadata.is_object())
        throw EMMDBError(QStringLiteral("The country database's metadata is not a map"));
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
    m_nodeSize = m_recordSize / 4;
    // The tree and the 16 bytes after it lie before the metadata.
    if (nodeCount > 0xFFFFFFFFu || nodeCount * m_nodeSize + 16 > m_dataEnd)
        throw EMMDBError(QStringLiteral("The country database is damaged: its search tree is larger than the file"));
    m_nodeCount = uint32_t(nodeCount);
    m_treeSize = uint64_t(m_nodeCount) * m_nodeSize;
}

std::unique_ptr<TMMDBReader> TMMDBReader::Open(const QString &FileName)
{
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
    uint64_t offset = uint64_t(Node) * m_nodeSize;
    if (offset + m_nodeSize > m_treeSize)
        ReadError();
    const uint8_t *n = m_data + offset;
    switch (m_recordSize) {
    case 24:
        return Side == 0 ? (uint32_t(n[0]) << 16 | uint32_t(n[1]) << 8 | n[2])
                         : (uint32_t(n[3]) << 16 | uint32_t(n[4]) << 8 | n[5]);
    case 28:
        return Side == 0 ? (uint32_t(n[3] >> 4) << 24 | uint32_t(n[0]) << 16 | uint32_t(n[1]) << 8 | n[2])
                         : (uint32_t(n[3] & 0x0F) << 24 | uint32_t(n[4]) << 16 | uint32_t(n[5]) << 8 | n[6]);
    default:
        return Side == 0 ? (uint32_t(n[0]) << 24 | uint32_t(n[1]) << 16 | uint32_t(n[2]) << 8 | n[3])
                         : (uint32_t(n[4]) << 24 | uint32_t(n[5]) << 16 | uint32_t(n[6]) << 8 | n[7]);
    }
}

TMMDBReader::TValue TMMDBReader::Decode(uint64_t &Offset, int Depth) const
{
    if (Depth > kMaxDepth)
        throw EMMDBError(QStringLiteral("The country database is damaged: its data nests too deeply"));
    const uint8_t control = Byte(Offset++);
    uint32_t type = control >> 5;
    if (type == 0)
        type = 7 + Byte(Offset++);
    if (type == 1) {
        const uint32_t s = (control >> 3) & 3, v = control & 7;
        const uint64_t p = BigEndian(Offset, s + 1);
        uint64_t pointer = 0;
        switch (s) {
        case 0: pointer = v * 256ull + p; break;
        case 1: pointer = v * 65536ull + p + 2048; break;
        case 2: pointer = v * 16777216ull + p + 526336; break;
        default: pointer = p; break;
        }
        uint64_t target = m_treeSize + 16 + pointer;
        return Decode(target, Depth + 1); // Offset stays after the pointer
    }
    uint64_t size = control & 0x1F;
    if (size == 29)
        size = 29 + BigEndian(Offset, 1);
    else if (size == 30)
        size = 285 + BigEndian(Offset, 2);
    else if (size == 31)
        size = 65821 + (BigEndian(Offset, 3) & 0xFFFFF);
    auto widthCheck = [&](uint64_t Max) {
        if (size > Max)
            throw EMMDBError(QStringLiteral("The country database is damaged: a number of %1 bytes").arg(size));
    };
    switch (type) {
    case 2: {
        if (Offset + size > m_size)
            ReadError();
        std::string text(reinterpret_cast<const char *>(m_data + Offset), size_t(size));
        Offset += size;
        return TValue(std::move(text));
    }
    case 3: {
        if (size != 8)
            throw EMMDBError(QStringLiteral("The country database is damaged: a double of %1 bytes").arg(size));
        const uint64_t bits = BigEndian(Offset, 8);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return TValue(value);
    }
    case 5:
        widthCheck(2);
        return TValue(int64_t(BigEndian(Offset, uint32_t(size))));
    case 6:
        widthCheck(4);
        return TValue(uint64_t(BigEndian(Offset, uint32_t(size))));
    case 9:
        widthCheck(8);
        return TValue(uint64_t(BigEndian(Offset, uint32_t(size))));
    case 10: {
        widthCheck(16);
        const uint32_t highBytes = size > 8 ? uint32_t(size - 8) : 0;
        const uint64_t high = BigEndian(Offset, highBytes);
        const uint64_t low = BigEndian(Offset, uint32_t(size - highBytes));
        return TValue::array({low, high});
    }
    case 7: {
        TValue object = TValue::object();
        for (uint64_t i = 0; i < size; ++i) {
            const TValue key = Decode(Offset, Depth + 1);
            TValue value = Decode(Offset, Depth + 1);
            object[key.is_string() ? key.get<std::string>() : key.dump()] = std::move(value);
        }
        return object;
    }
    case 11: {
        if (size > m_size) // every element takes at least one byte
            ReadError();
        TValue array = TValue::array();
        for (uint64_t i = 0; i < size; ++i)
            array.push_back(Decode(Offset, Depth + 1));
        return array;
    }
    case 14:
        return TValue(size > 0);
    default:
        throw EMMDBError(QStringLiteral("Unknown data type %1").arg(type));
    }
}

QByteArray TMMDBReader::ParseAddress(const QString &AddressText)
{
    const auto invalid = [] { return EMMDBError(QStringLiteral("Invalid address format")); };
    if (AddressText.contains(QLatin1Char('.'))) {
        QByteArray bytes(4, '\0');
        const QStringList parts = AddressText.split(QLatin1Char('.'));
        for (int i = 0; i < 4 && i < parts.size(); ++i) {
            bool ok = false;
            const uint value = parts[i].toUInt(&ok, 10);
            if (!ok || value > 255)
                throw invalid();
            bytes[i] = char(value);
        }
        return bytes;
    }
    if (AddressText.contains(QLatin1Char(':'))) {
        QByteArray bytes(16, '\0');
        const QStringList parts = AddressText.split(QLatin1Char(':'));
        auto group = [&](const QString &Part) {
            bool ok = false;
            const uint value = Part.toUInt(&ok, 16);
            if (!ok || value > 0xFFFF)
                throw invalid();
            return value;
        };
        int pos = 0;
        for (int i = 0; i < parts.size() && !parts[i].isEmpty() && pos < 16; ++i, pos += 2) {
            const uint value = group(parts[i]);
            bytes[pos] = char(value >> 8);
            bytes[pos + 1] = char(value & 0xFF);
        }
        pos = 14;
        for (int i = int(parts.size()) - 1; i >= 0 && !parts[i].isEmpty() && pos >= 0; --i, pos -= 2) {
            const uint value = group(parts[i]);
            bytes[pos] = char(value >> 8);
            bytes[pos + 1] = char(value & 0xFF);
        }
        return bytes;
    }
    throw invalid();
}

bool TMMDBReader::LookupAddress(const QString &AddressText, TValue &Value) const
{
    const QByteArray bytes = ParseAddress(AddressText);
    const int bits = int(bytes.size()) * 8;
    if (bits == 128 && m_ipVersion == 4)
        throw EMMDBError(QStringLiteral("Cannot lookup IPv6 in IPv4 database"));
    // What a record says: the next node, no data, or the data's offset.
    auto resolve = [this, &Value](uint32_t Record, uint32_t &Node) -> int {
        if (Record < m_nodeCount) {
            Node = Record;
            return 0;
        }
        if (Record == m_nodeCount)
            return -1;
        uint64_t offset = uint64_t(Record) - m_nodeCount + m_treeSize;
        if (offset >= m_dataEnd)
            ReadError();
        Value = Decode(offset, 0);
        return 1;
    };
    uint32_t node = 0;
    if (m_ipVersion == 6 && bits == 32) {
        // IPv4 lies under 96 zero bits of an IPv6 tree.
        for (int i = 0; i < 96; ++i) {
            const int result = resolve(ReadRecord(node, 0), node);
            if (result != 0)
                return result > 0;
        }
    }
    for (int i = 0; i < bits; ++i) {
        const int bit = (uint8_t(bytes[i / 8]) >> (7 - i % 8)) & 1;
        const int result = resolve(ReadRecord(node, bit), node);
        if (result != 0)
            return result > 0;
    }
    return false;
}

} // namespace flowtally
