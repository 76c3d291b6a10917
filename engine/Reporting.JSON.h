#pragma once
// A small streaming JSON writer (one item per line, one space of indentation
// per open container) and the report writer built on it: one object with an
// array of tables. UTF-8 without a byte order mark.
#include "engine/Reporting.Base.h"

#include <memory>
#include <vector>

namespace flowtally {

enum TContainerType { ctObject = 0, ctArray = 1 };

struct TContainer
{
    bool First = true; // nothing written into it yet
    TContainerType Kind = ctObject;
};

// Out-of-order calls raise EReportWriterError. Destruction closes every
// container still open, so the text is complete once the writer is gone.
class TJsonWriter : public TStreamWriter
{
public:
    explicit TJsonWriter(QIODevice *Stream);
    ~TJsonWriter() override;

    // An empty Name opens an unnamed object (in an array or at the top).
    void BeginObject(const QString &Name);
    // Arrays hold objects only.
    void BeginArray(const QString &Name);
    void CloseContainer();
    void CloseAll();
    // A member of the innermost object: a number when Value reads in full as
    // an integer of the 64-bit signed or unsigned range and reads back the
    // same ("42", "-7"), else a string ("007", "+42" and "0042" stay names).
    void WriteValue(const QString &Name, const QString &Value);
    // A number the program wrote: as a number whenever it reads as a 64-bit
    // integer (in its canonical form), else as a string.
    void WriteNumber(const QString &Name, const QString &Value);
    int Depth() const { return static_cast<int>(m_containers.size()); }

    // Value as a JSON string with the escapes RFC 8259 requires.
    static void AppendString(QString &Out, QStringView Value);
    // The canonical decimal form of Value when it is an integer of the
    // 64-bit signed or unsigned range; empty otherwise.
    static QString IntegerForm(QStringView Value);

private:
    void open(const QString &Name, TContainerType Kind);
    void member(const QString &Name, const QString &Value, bool Number);
    void separate();

    std::vector<TContainer> m_containers;
    QString m_line; // reused for every item
};

class TJSONReportWriter : public TReportWriter
{
public:
    // Stream stays the caller's.
    explicit TJSONReportWriter(QIODevice *Stream);
    // Closes the document quietly; call Finish to hear of a failing stream.
    ~TJSONReportWriter() override;

    void BeginTable(const QString &Id, const QString &Caption) override;
    void EndTable() override;
    void BeginRow() override;
    void EndRow() override;
    void BeginSummaryRow() override;
    void EndSummaryRow() override;
    void WriteHeader(const QStringList &Titles) override;
    void WriteCell(const QString &Value) override;
    void WriteNumberCell(const QString &Value) override;
    bool IsHumanReadable() override { return false; }

    // Closes the "tables" array and the outer object now.
    void Finish() { Sink->CloseAll(); }

private:
    const QString &nextColumn();

    qint32 CellIndex = 0;
    qint32 TableDepth = 0;
    QStringList ColumnNames;
    std::unique_ptr<TJsonWriter> Sink;
};

} // namespace flowtally
