#pragma once
// Comma-separated values: a machine format whose cells are separated by the
// locale's list separator.
#include "engine/Reporting.Base.h"

#include <atomic>
#include <memory>

namespace flowtally {

// The encoding of new CSV documents: 0 the system code page (no byte order
// mark), 1 UTF-8 (EF BB BF), 2 UTF-16 LE (FF FE). The scheduled reports set it
// to 1 when they are first used, so the running program writes UTF-8.
extern std::atomic<quint8> CSVEncoding;

class TCSVReportWriter : public TReportWriter
{
public:
    // Writes to Stream, which stays the caller's.
    explicit TCSVReportWriter(QIODevice *Stream);
    ~TCSVReportWriter() override;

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

    // A cell as it is written: in double quotes, inner quotes doubled, when it
    // holds a space, a double quote, the separator, CR or LF; else unchanged.
    static void AppendCell(QString &Out, QStringView Value, QStringView Separator);

private:
    void flushRow();
    void appendCell(QStringView Value);

    qint32 ColumnCount = 0;
    qint32 CellIndex = 0;
    std::unique_ptr<TBOMStreamWriter> Sink;
    QString m_separator; // the locale's, read when a row starts
    QString m_row;       // the current row, written when it ends
};

} // namespace flowtally
