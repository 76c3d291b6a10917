#pragma once
// Reader of IP geolocation databases in the MaxMind DB format (version 2.0):
// which data record belongs to an IPv4 or IPv6 address text. The file is
// read through a memory map on demand; every offset, size and pointer is
// checked against the file, so a damaged or hostile file gives EMMDBError,
// never a read outside it.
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
    // IPv6 address in an IPv4 database and undecodable data.
    bool LookupAddress(const QString &AddressText, TValue &Value) const;
    // One value of the address's data record: Path names the map keys from
    // the record's top ({"country", "iso_code"}). Only that value is decoded;
    // the rest of the record is passed over, checked only as far as needed
    // to find its end. False when the address has no record or the record
    // has nothing at Path. Raises EMMDBError as LookupAddress does.
    bool LookupPath(const QString &AddressText, std::initializer_list<std::string_view> Path, TValue &Value) const;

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
    bool FindRecord(const QString &AddressText, uint64_t &Offset) const;
    uint32_t ReadRecord(uint32_t Node, int Side) const;
    // The control byte at Offset: its type, and for all but pointers its
    // size; Offset moves to the value's payload.
    uint8_t ReadControl(uint64_t &Offset, uint32_t &Type, uint64_t &Size) const;
    // The target of a pointer whose control byte was Control; Offset moves
    // past the pointer.
    uint64_t PointerTarget(uint8_t Control, uint64_t &Offset) const;
    TValue Decode(uint64_t &Offset, int Depth) const;
    // Moves Offset past one value without building it; pointers are not followed.
    void Skip(uint64_t &Offset, int Depth) const;
    // A map key as Decode would name it; Scratch holds it when it is not a
    // plain string.
    std::string_view DecodeKey(uint64_t &Offset, int Depth, std::string &Scratch) const;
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
