/*
 * Writes report tables as an XML document: a "table" element per table, a "record" per row and,
 * for each cell, an element named after its column title. Names are made valid once, in
 * WriteHeader, and matched to cells by position, so the header has to come before the cells.
 * ColumnKey also serves the JSON report writer.
 */
#include "engine/Reporting.XML.h"

#include "engine/General.Lang.h"
#include "engine/Reporting.HTML.h"

namespace flowtally {

namespace {

bool isNameStart(char32_t c)
{
    return c == U'_' || QChar::isLetter(c);
}

bool isNameChar(char32_t c)
{
    return isNameStart(c) || c == U'-' || c == U'.' || QChar::isDigit(c) || QChar::isNumber(c) || QChar::isMark(c);
}

// Works on UTF-16 units: surrogates pass, so characters beyond U+FFFF stay whole.
bool isXmlChar(char16_t c)
{
    return c >= 0x20 ? c != 0xFFFE && c != 0xFFFF : c == u'\t' || c == u'\n' || c == u'\r';
}

} // namespace

QString ColumnKey(const QString &Title)
{
    QString key = Title.toLower();
    key.replace(QLatin1Char(' '), QLatin1Char('-'));
    return key;
}

QString TXMLReportWriter::ElementName(const QString &Title)
{
    // Code points, so that a letter outside the 16-bit range is tested as one character. "2nd
    // (kB)" becomes "2nd-(kb)", then "2nd-_kb_", and ends as "_2nd-_kb_".
    const QList<uint> points = ColumnKey(Title).toUcs4();
    QString name;
    for (const uint p : points) {
        const char32_t c = p;
        if (isNameChar(c))
            name.append(QString::fromUcs4(&c, 1));
        else
            name.append(QLatin1Char('_'));
    }
    // Looks at the title's own first character, not at its replacement, so "(kB)" gets two
    // underscores: "__kb_". An empty title gives "_".
    if (points.isEmpty() || !isNameStart(points.first()))
        name.prepend(QLatin1Char('_'));
    return name;
}

// ---------------------------------------------------------------------------

TXMLWriter::TXMLWriter(QIODevice *Stream) : TTagStreamWriter(Stream, TTextEncoding::Utf8)
{
    WriteLine(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    OpenTag(QStringLiteral("root"));
}

void TXMLWriter::AppendElementText(QString &Out, QStringView Text)
{
    bool plain = true;
    for (const QChar c : Text)
        if (c.unicode() == u'\r' || !isXmlChar(c.unicode())) {
            plain = false;
            break;
        }
    if (plain) {
        AppendEscaped(Out, Text);
        return;
    }
    // A reader turns a bare CR into LF; the reference keeps it.
    QString text;
    text.reserve(Text.size());
    for (const QChar c : Text) {
        if (c.unicode() == u'\r') {
            // The text so far is escaped first, and the reference is then appended directly, which
            // keeps its ampersand out of AppendEscaped.
            AppendEscaped(Out, text);
            text.clear();
            Out.append(u"&#13;");
        } else {
            text.append(isXmlChar(c.unicode()) ? c : QChar(0xFFFD));
        }
    }
    AppendEscaped(Out, text);
}

// ---------------------------------------------------------------------------

TXMLReportWriter::TXMLReportWriter(QIODevice *Stream) : Sink(std::make_unique<TXMLWriter>(Stream))
{
}

TXMLReportWriter::~TXMLReportWriter() = default;

void TXMLReportWriter::BeginTable(const QString &Id, const QString &Caption)
{
    TableDepth = Sink->Depth();
    Sink->OpenTag(QStringLiteral("table"), TableIdAttribute(Id));
    if (!Caption.isEmpty())
        Sink->WriteElement(QStringLiteral("caption"), Caption);
    Sink->OpenTag(QStringLiteral("records"));
}

void TXMLReportWriter::EndTable()
{
    // Returns to the depth noted in BeginTable, whether or not a summary row has already closed
    // "records".
    while (Sink->Depth() > TableDepth)
        Sink->CloseTag();
}

void TXMLReportWriter::WriteHeader(const QStringList &Titles)
{
    ColumnNames.clear();
    for (const QString &title : Titles)
        ColumnNames << ElementName(title);
}

void TXMLReportWriter::BeginRow()
{
    static const QString record = QStringLiteral("record");
    Sink->OpenTag(record);
    CellIndex = 0;
}

void TXMLReportWriter::EndRow()
{
    Sink->CloseTag();
    CellIndex = 0;
}

void TXMLReportWriter::BeginSummaryRow()
{
    // Closes "records", so the summary stands beside it in the table; the last record must have
    // ended before.
    Sink->CloseTag();
    Sink->OpenTag(QStringLiteral("summary"));
    CellIndex = 0;
}

void TXMLReportWriter::EndSummaryRow()
{
    Sink->CloseTag();
    CellIndex = 0;
}

void TXMLReportWriter::WriteCell(const QString &Value)
{
    if (CellIndex >= ColumnNames.size())
        throw EReportWriterError(Lang().Translate(QStringLiteral("A report row has more cells than column titles")));
    Sink->WriteElement(ColumnNames[CellIndex], Value);
    ++CellIndex;
}

} // namespace flowtally
