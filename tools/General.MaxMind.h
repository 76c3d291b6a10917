#pragma once
// Reader of IP geolocation databases in the MaxMind DB format (version 2.0):
// which data record belongs to an IPv4 or IPv6 address text. The file is
// read through a memory map on demand; every offset, size and pointer is
// checked against the file, so a damaged or hostile file gives EMMDBError,
// never a read outside it. The work of one lookup is bounded too (see
// TMMDBCost): a small file cannot make one lookup slow or large.
#include "engine/General.Exception.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace flowtally {

class EMMDBError : public Exception
{
public:
    using Exception::Exception;
};

// What one lookup (or the metadata read) has cost so far. Every count has a
// limit; passing one raises EMMDBError before the work is done, so the
// counts never exceed their limits.
struct TMMDBCost
{
    // Bytes of the file looked at: the search tree, control bytes and the
    // payloads read (a value passed over is not read).
    uint64_t BytesRead = 0;
    // The size of the decoded values: their text plus kValueCost for each.
    uint64_t BytesBuilt = 0;
    // Values decoded or passed over.
    uint64_t Values = 0;
    // Pointers followed.
    uint32_t Pointers = 0;

    static constexpr uint64_t kValueCost = 64;
    static constexpr uint64_t kMaxBytesBuilt = 256 * 1024;
    static constexpr uint64_t kMaxValues = 20000;
    static constexpr uint32_t kMaxPointers = 2048;
    // Entries of one map or array.
    static constexpr uint64_t kMaxEntries = 8192;
    // Maps, arrays and pointers within each other.
    static constexpr int kMaxDepth = 64;
};

class TMMDBReader
{
public:
    using TValue = nlohmann::ordered_json;

    // Reads the metadata of the database in Data (which must outlive the
    // reader); raises EMMDBError when it is not a usable database.
    TMMDBReader(const uint8_t *Data, size_t Size);
    // Maps the file and reads it as above; raises EMMDBError when it cannot
    // be opened or is not a usable database.
    static std::unique_ptr<TMMDBReader> Open(const QString &FileName);
    ~TMMDBReader();

    // The data record of the address; false when the address has none.
    // Raises EMMDBError for a malformed text ("Invalid address format"), an
    // IPv6 address in an IPv4 database, undecodable data and a record past
    // the limits of TMMDBCost. Cost, when given, is added to as the lookup
    // goes, so it also tells what a refused lookup cost.
    bool LookupAddress(const QString &AddressText, TValue &Value, TMMDBCost *Cost = nullptr) const;
    // One value of the address's data record: Path names the map keys from
    // the record's top ({"country", "iso_code"}). Only that value is decoded;
    // the rest of the record is passed over, checked only as far as needed
    // to find its end. False when the address has no record or the record
    // has nothing at Path. Raises EMMDBError as LookupAddress does.
    bool LookupPath(const QString &AddressText, std::initializer_list<std::string_view> Path, TValue &Value,
                    TMMDBCost *Cost = nullptr) const;
    // A text at Path as LookupPath finds it, read only when it is a text of
    // at most MaxBytes bytes; any other value there raises EMMDBError.
    bool LookupText(const QString &AddressText, std::initializer_list<std::string_view> Path, size_t MaxBytes,
                    std::string &Text, TMMDBCost *Cost = nullptr) const;

    const TValue &Metadata() const { return m_metadata; }
    uint32_t NodeCount() const { return m_nodeCount; }
    uint16_t RecordSize() const { return m_recordSize; }
    uint16_t IpVersion() const { return m_ipVersion; }

    // The address text as 4 or 16 bytes; raises EMMDBError when malformed.
    static QByteArray ParseAddress(const QString &AddressText);

private:
    // The address as 4 or 16 bytes in Bytes; returns the count.
    static int ParseAddressBytes(const QString &AddressText, uint8_t (&Bytes)[16]);
    // The offset of the address's data record; false when it has none.
    bool FindRecord(const QString &AddressText, uint64_t &Offset, TMMDBCost &Cost) const;
    uint32_t ReadRecord(uint32_t Node, int Side) const;
    // The control byte at Offset: its type, and for all but pointers its
    // size; Offset moves to the value's payload. Counts one value.
    uint8_t ReadControl(uint64_t &Offset, uint32_t &Type, uint64_t &Size, TMMDBCost &Cost) const;
    // The target of a pointer whose control byte was Control; Offset moves
    // past the pointer. Counts one pointer followed when Follow.
    uint64_t PointerTarget(uint8_t Control, uint64_t &Offset, TMMDBCost &Cost, bool Follow = true) const;
    // ReadControl of the value at Offset, through any pointers before it
    // (each one level deeper).
    void ReadResolvedControl(uint64_t &Offset, int &Depth, uint32_t &Type, uint64_t &Size, TMMDBCost &Cost) const;
    TValue Decode(uint64_t &Offset, int Depth, TMMDBCost &Cost) const;
    // Moves Offset past one value without building it; pointers are not followed.
    void Skip(uint64_t &Offset, int Depth, TMMDBCost &Cost) const;
    // A map key as Decode would name it; Scratch holds it when it is not a
    // plain string.
    std::string_view DecodeKey(uint64_t &Offset, int Depth, std::string &Scratch, TMMDBCost &Cost) const;
    // The offset of the value at Path in the address's record (pointers
    // before it not yet followed), with its depth; false when there is none.
    bool FindPath(const QString &AddressText, std::initializer_list<std::string_view> Path, uint64_t &Offset,
                  int &Depth, TMMDBCost &Cost) const;
    uint8_t Byte(uint64_t Offset) const;
    uint64_t BigEndian(uint64_t &Offset, uint32_t Count) const;

    const uint8_t *m_data = nullptr;
    size_t m_size = 0;
    std::unique_ptr<QFile> m_file; // when mapped by Open
    uint64_t m_metadataStart = 0;
    uint64_t m_dataEnd = 0; // first byte of the metadata marker
    TValue m_metadata;
    uint32_t m_nodeCount = 0;
    uint32_t m_nodeSize = 0;
    uint64_t m_treeSize = 0;
    uint16_t m_recordSize = 0;
    uint16_t m_ipVersion = 0;
    // Where IPv4 addresses start in an IPv6 tree (after 96 zero bits): a
    // node, or the record that ends the walk before them.
    bool m_ipv4Ready = false;
    bool m_ipv4Ends = false;
    uint32_t m_ipv4Start = 0;
};

} // namespace flowtally
