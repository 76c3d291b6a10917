/*
 * Lays out report tables as right-aligned text columns, which takes the width of every cell before
 * the first line can be written. Cells are therefore encoded into a spool in memory, which moves
 * to a temporary file in chunks of whole rows when it grows big. EndTable reads them back in the
 * same order, pads them and writes the lines, then clears the state for the next table. The spool
 * has no row marks: the reader relies on each row having as many cells as there are titles, so
 * WriteHeader comes before the rows and commitRow fills up short ones.
 */
#include "engine/Reporting.TXT.h"

#include "engine/General.Lang.h"

#include <QDir>

#include <cstring>

namespace flowtally {

namespace {

constexpr qsizetype kSpoolLimit = 1 << 20; // bytes of rows kept in memory

// A cell in the spool, already in the output encoding (UTF-8): its length
// in bytes, its width in characters, its bytes.
void appendCell(QByteArray &Spool, QStringView Cell, int Width, QStringEncoder &Encoder)
{
    // Room for the longest possible encoding is taken first and cut back once the real length is
    // known. A cell "né" has width 2 but 3 bytes, so it takes 8 + 3 = 11 bytes.
    const qsizetype pos = Spool.size();
    Spool.resize(pos + 8 + Encoder.requiredSpace(Cell.size()));
    char *text = Spool.data() + pos + 8;
    const qsizetype bytes = Encoder.appendToBuffer(text, Cell) - text;
    const quint32 head[2] = {static_cast<quint32>(bytes), static_cast<quint32>(Width)};
    std::memcpy(Spool.data() + pos, head, sizeof head);
    Spool.truncate(pos + 8 + bytes);
}

// Reads the cells back: the chunks of the spool file (each a size and whole
// rows), then the rows still in memory.
class SpoolReader
{
public:
    // File is null when nothing was spilled; otherwise it must be flushed and stand at its start.
    SpoolReader(QIODevice *File, const QByteArray &Tail)
        : m_file(File), m_fileLeft(File ? File->size() : 0), m_tail(Tail)
    {
    }

    // The next cell and its width; the view lasts until the next chunk.
    QByteArrayView Next(int &Width)
    {
        // A loop, because the tail may be empty: the second pass then ends in damaged() instead of
        // a read past the data.
        while (m_pos >= m_chunk.size())
            nextChunk();
        quint32 head[2];
        if (m_pos + qsizetype(sizeof head) > m_chunk.size())
            damaged();
        std::memcpy(head, m_chunk.constData() + m_pos, sizeof head);
        m_pos += sizeof head;
        const qsizetype bytes = qsizetype(head[0]);
        if (m_pos + bytes > m_chunk.size())
            damaged();
        const QByteArrayView cell(m_chunk.constData() + m_pos, bytes);
        m_pos += bytes;
        Width = int(head[1]);
        return cell;
    }

private:
    void nextChunk()
    {
        m_pos = 0;
        if (m_fileLeft > 0) {
            qint64 size = 0;
            // The size is checked before the buffer is resized, so a damaged file cannot ask for a
            // huge allocation.
            if (m_file->read(reinterpret_cast<char *>(&size), sizeof size) != sizeof size || size <= 0 ||
                size > m_fileLeft)
                damaged();
            m_chunk.resize(size);
            if (m_file->read(m_chunk.data(), size) != size)
                damaged();
            m_fileLeft -= qint64(sizeof size) + size;
            return;
        }
        if (m_tailTaken)
            damaged();
        m_tailTaken = true;
        m_chunk = m_tail;
    }

    [[noreturn]] static void damaged()
    {
        throw EStreamWriteError(QStringLiteral("The report's table buffer is damaged"));
    }

    QIODevice *m_file;
    qint64 m_fileLeft;
    QByteArray m_tail;
    QByteArray m_chunk;
    qsizetype m_pos = 0;
    bool m_tailTaken = false;
};

} // namespace

TTextReportWriter::TTextReportWriter(QIODevice *Stream)
    : Sink(std::make_unique<TBOMStreamWriter>(Stream, TTextEncoding::Utf8))
{
}

TTextReportWriter::~TTextReportWriter() = default;

// A surrogate pair counts once, as its low half is skipped: one letter and one emoji are three
// QChars but width 2.
int TTextReportWriter::TextWidth(QStringView Text)
{
    int width = 0;
    for (const QChar c : Text)
        if (!c.isLowSurrogate())
            ++width;
    return width;
}

void TTextReportWriter::BeginTable(const QString &Id, const QString &Caption)
{
    // With an empty caption this is a blank line, which parts the table from what the stream
    // already holds.
    if (Sink->Stream()->size() > 0 || !Caption.isEmpty())
        Sink->WriteLine(Caption);
}

void TTextReportWriter::WriteHeader(const QStringList &Titles)
{
    m_titles += Titles;
    // A column starts at the width of its title; cells can only widen it.
    for (const QString &title : Titles)
        m_widths.push_back(TextWidth(title));
}

void TTextReportWriter::BeginRow()
{
    // Ends a row that was left open, so that its cells do not run into the new one.
    if (m_rowOpen)
        commitRow();
    m_rowOpen = true;
    CellIndex = 0;
}

void TTextReportWriter::BeginSummaryRow()
{
    BeginRow();
}

void TTextReportWriter::EndRow()
{
    commitRow();
}

void TTextReportWriter::EndSummaryRow()
{
    commitRow();
}

void TTextReportWriter::WriteCell(const QString &Value)
{
    // Also guards m_widths below, which has one entry per title.
    if (CellIndex >= m_titles.size())
        throw EReportWriterError(Lang().Translate(QStringLiteral("A report row has more cells than column titles")));
    if (!m_rowOpen)
        m_rowOpen = true;
    // Spilling waits for the end of a row, so the spool can pass the limit; the extra eighth takes
    // up that overshoot without a reallocation in the usual case.
    if (m_spool.capacity() < kSpoolLimit)
        m_spool.reserve(kSpoolLimit + kSpoolLimit / 8);
    const int cellWidth = TextWidth(Value);
    appendCell(m_spool, Value, cellWidth, m_encoder);
    int &width = m_widths[CellIndex];
    width = std::max(width, cellWidth);
    ++CellIndex;
}

void TTextReportWriter::commitRow()
{
    // Makes a second call harmless: EndTable after EndRow adds no empty row.
    if (!m_rowOpen)
        return;
    // A short row is filled with empty cells, so every column has a line for it.
    for (; CellIndex < m_titles.size(); ++CellIndex)
        appendCell(m_spool, QStringView(), 0, m_encoder);
    ++m_rowCount;
    m_rowOpen = false;
    CellIndex = 0;
    // The spool file takes whole rows only.
    if (m_spool.size() >= kSpoolLimit)
        spill();
}

void TTextReportWriter::spill()
{
    if (!m_spoolFile) {
        m_spoolFile = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/flowtally-report-XXXXXX"));
        if (!m_spoolFile->open())
            throw EStreamWriteError(Lang().Translate(QStringLiteral("Cannot write the report: %s"))
                                        .replace(QStringLiteral("%s"), m_spoolFile->errorString()));
    }
    const qint64 size = m_spool.size();
    // An empty chunk must not be written, since the reader takes a size of 0 for damage.
    if (size == 0)
        return;
    if (m_spoolFile->write(reinterpret_cast<const char *>(&size), sizeof size) != sizeof size ||
        m_spoolFile->write(m_spool) != size)
        throw EStreamWriteError(Lang().Translate(QStringLiteral("Cannot write the report: %s"))
                                    .replace(QStringLiteral("%s"), m_spoolFile->errorString()));
    m_spool.truncate(0); // keeps the room for the next rows
}

void TTextReportWriter::startLine()
{
    m_line.clear();
    m_lineColumn = 0;
}

void TTextReportWriter::addToLine(QByteArrayView Cell, int Width)
{
    if (m_lineColumn > 0)
        m_line.append(' ');
    // Measured in characters, as padding by bytes would shift cells with non-ASCII text. In a
    // column of width 5 a cell of width 3 gets two spaces in front.
    const int pad = m_widths[m_lineColumn] - Width;
    if (pad > 0)
        m_line.append(pad, ' ');
    m_line.append(Cell);
    ++m_lineColumn;
}

void TTextReportWriter::endLine()
{
    m_line.append("\r\n");
    Sink->WriteBytes(m_line.constData(), m_line.size());
}

void TTextReportWriter::EndTable()
{
    commitRow();
    if (!m_titles.isEmpty()) {
        startLine();
        for (const QString &title : std::as_const(m_titles))
            addToLine(title.toUtf8(), TextWidth(title));
        endLine();
        // The underline is built without addToLine; widths 3 and 5 give "=== =====".
        m_line.clear();
        for (size_t i = 0; i < m_widths.size(); ++i) {
            if (i > 0)
                m_line.append(' ');
            m_line.append(m_widths[i], '=');
        }
        endLine();

        // Once there is a file, the rows still in memory follow it there, and reading starts again
        // at its first chunk. A small table never touches the disk.
        if (m_spoolFile) {
            spill();
            if (!m_spoolFile->flush() || !m_spoolFile->seek(0))
                throw EStreamWriteError(m_spoolFile->errorString());
        }
        SpoolReader reader(m_spoolFile.get(), m_spool);
        int width = 0;
        for (qint64 r = 0; r < m_rowCount; ++r) {
            startLine();
            for (qsizetype c = 0; c < m_titles.size(); ++c) {
                const QByteArrayView cell = reader.Next(width);
                addToLine(cell, width);
            }
            endLine();
        }
    }
    m_titles.clear();
    m_widths.clear();
    m_spool.clear();
    // Destroying the QTemporaryFile also deletes it from the disk, so the next table starts with
    // an empty spool.
    m_spoolFile.reset();
    m_rowCount = 0;
}

} // namespace flowtally
