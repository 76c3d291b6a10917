#include "engine/Reporting.CSV.h"

#include "engine/General.Names.h"

namespace flowtally {

std::atomic<quint8> CSVEncoding{0};

namespace {

TTextEncoding csvSinkEncoding()
{
    switch (CSVEncoding.load()) {
    case 1: return TTextEncoding::Utf8;
    case 2: return TTextEncoding::Utf16LE;
    default: return TTextEncoding::SystemCodePage;
    }
}

bool needsQuotes(QStringView Value, QStringView Separator)
{
    for (const QChar c : Value) {
        const char16_t u = c.unicode();
        if (u == u' ' || u == u'"' || u == u'\r' || u == u'\n')
            return true;
    }
    return !Separator.isEmpty() && Value.contains(Separator);
}

// A decimal number as the program writes one: an optional sign, digits and
// at most one point between digits ("12", "-12", "+3.5").
bool isPlainNumber(QStringView Value)
{
    qsizetype i = !Value.isEmpty() && (Value.front() == QLatin1Char('-') || Value.front() == QLatin1Char('+')) ? 1 : 0;
    bool digits = false, point = false;
    for (; i < Value.size(); ++i) {
        const char16_t u = Value[i].unicode();
        if (u >= u'0' && u <= u'9')
            digits = true;
        else if (u == u'.' && !point && digits)
            point = true;
        else
            return false;
    }
    return digits && Value.back() != QLatin1Char('.');
}

// A text cell a spreadsheet would take for a formula, for the start of one
// or for a number: the first character is "=", "+", "-" or "@", or a tab or
// carriage return. A name such as "+42" stays the name it is.
bool startsFormula(QStringView Value)
{
    if (Value.isEmpty())
        return false;
    switch (Value.front().unicode()) {
    case u'=':
    case u'@':
    case u'+':
    case u'-':
    case u'\t':
    case u'\r': return true;
    default: return false;
    }
}

void appendQuoted(QString &Out, QStringView Value)
{
    Out.append(QLatin1Char('"'));
    qsizetype from = 0;
    for (qsizetype i = 0; i < Value.size(); ++i) {
        if (Value[i] == QLatin1Char('"')) {
            Out.append(Value.mid(from, i + 1 - from));
            Out.append(QLatin1Char('"'));
            from = i + 1;
        }
    }
    Out.append(Value.mid(from));
    Out.append(QLatin1Char('"'));
}

} // namespace

TCSVReportWriter::TCSVReportWriter(QIODevice *Stream)
    : Sink(std::make_unique<TBOMStreamWriter>(Stream, csvSinkEncoding())), m_separator(LocaleListSeparator())
{
}

TCSVReportWriter::~TCSVReportWriter()
{
    // A row the caller did not end still reaches the stream.
    try {
        flushRow();
    } catch (...) {
    }
}

void TCSVReportWriter::AppendCell(QString &Out, QStringView Value, QStringView Separator)
{
    if (needsQuotes(Value, Separator))
        appendQuoted(Out, Value);
    else
        Out.append(Value);
}

void TCSVReportWriter::flushRow()
{
    if (m_row.isEmpty())
        return;
    Sink->Write(m_row);
    m_row.clear();
}

void TCSVReportWriter::BeginTable(const QString &Id, const QString &Caption)
{
    flushRow();
    if (Sink->Stream()->size() > 0 || !Caption.isEmpty())
        Sink->WriteLine(Caption);
}

void TCSVReportWriter::EndTable()
{
    flushRow();
    Sink->NewLine();
}

void TCSVReportWriter::WriteHeader(const QStringList &Titles)
{
    flushRow();
    ColumnCount = static_cast<qint32>(Titles.size());
    CellIndex = 0;
    m_separator = LocaleListSeparator();
    for (qsizetype i = 0; i < Titles.size(); ++i) {
        appendQuoted(m_row, Titles[i]);
        if (i + 1 < Titles.size())
            m_row.append(m_separator);
    }
    m_row.append(u"\r\n");
    flushRow();
}

void TCSVReportWriter::BeginRow()
{
    flushRow();
    CellIndex = 0;
    m_separator = LocaleListSeparator();
}

void TCSVReportWriter::BeginSummaryRow()
{
    BeginRow();
}

// A row is written whole when it ends.
void TCSVReportWriter::EndRow()
{
    m_row.append(u"\r\n");
    flushRow();
}

void TCSVReportWriter::EndSummaryRow()
{
    EndRow();
}

// A text cell is written as it comes (quoted when it holds a space, a
// quote, a line break or the separator), with an apostrophe before one that
// would start a formula (a name from outside such as "=HYPERLINK(...)"), so
// that a spreadsheet reads it as text. Hidden characters before a formula do
// not hide it: the cell is judged from its first character that is not
// hidden too.
void TCSVReportWriter::WriteCell(const QString &Value)
{
    qsizetype visible = 0;
    while (visible < Value.size() && IsHiddenNameCharacter(Value[visible]))
        ++visible;
    if (startsFormula(Value) || startsFormula(QStringView(Value).mid(visible)))
        appendCell(QLatin1Char('\'') + Value);
    else
        appendCell(Value);
}

// The program's numbers as they are; anything else given as one is text.
void TCSVReportWriter::WriteNumberCell(const QString &Value)
{
    if (isPlainNumber(Value))
        appendCell(Value);
    else
        WriteCell(Value);
}

void TCSVReportWriter::appendCell(QStringView Value)
{
    AppendCell(m_row, Value, m_separator);
    ++CellIndex;
    if (CellIndex < ColumnCount)
        m_row.append(m_separator);
}

} // namespace flowtally
