#pragma once
// Plain text: right-aligned columns under an underlined header, UTF-8 with a
// byte order mark.
#include "engine/Reporting.Base.h"

#include <QTemporaryFile>

#include <memory>
#include <vector>

namespace flowtally {

class TTextReportWriter : public TReportWriter
{
public:
    // Writes to Stream, which stays the caller's.
    explicit TTextReportWriter(QIODevice *Stream);
    ~TTextReportWriter() override;

    void BeginTable(const QString &Id, const QString &Caption) override;
    // Lays out the table: nothing of it reaches the stream before.
    void EndTable() override;
    void BeginRow() override;
    void EndRow() override;
    void BeginSummaryRow() override;
    void EndSummaryRow() override;
    void WriteHeader(const QStringList &Titles) override;
    void WriteCell(const QString &Value) override;
    bool IsHumanReadable() override { return true; }

    // The width of a text in characters (code points), not bytes.
    static int TextWidth(QStringView Text);

private:
    void commitRow();
    void spill();
    void startLine();
    void addToLine(QByteArrayView Cell, int Width);
    void endLine();

    // The table is held until EndTable, as the column widths need every cell.
    // Cells go, encoded, to a memory buffer that moves to a temporary file
    // once it is big, so a long table does not fill the memory.
    qint32 CellIndex = 0;
    QStringList m_titles;
    std::vector<int> m_widths;
    bool m_rowOpen = false;
    qint64 m_rowCount = 0;
    QByteArray m_spool;  // rows not yet in the spool file
    std::unique_ptr<QTemporaryFile> m_spoolFile;
    QStringEncoder m_encoder{QStringConverter::Utf8};
    QByteArray m_line;   // reused for every output line (UTF-8)
    int m_lineColumn = 0;
    std::unique_ptr<TBOMStreamWriter> Sink;
};

} // namespace flowtally
