/*
 * Streams report tables as one JSON object whose "tables" array holds an object per table, with
 * the rows as objects in its "records" array. A stack of open containers drives the indentation,
 * the commas and the checks on which call is allowed where, so no document tree is kept. The
 * report writer turns column titles into member names and pairs them with cells by position, so
 * WriteHeader has to come before the first cell.
 */
#include "engine/Reporting.JSON.h"

#include "engine/General.Lang.h"
#include "engine/Reporting.XML.h"

#include <limits>

namespace flowtally {

TJsonWriter::TJsonWriter(QIODevice *Stream) : TStreamWriter(Stream, TTextEncoding::Utf8)
{
}

TJsonWriter::~TJsonWriter()
{
    // Closing writes to the stream and can throw; an exception that left a destructor would end
    // the program.
    try {
        CloseAll();
    } catch (...) {
    }
}

// The comma goes in front of an item, not after it, as it is not known yet which item is the last.
// The stack must not be empty here.
void TJsonWriter::separate()
{
    TContainer &inner = m_containers.back();
    if (inner.First)
        inner.First = false;
    else
        Write(u",\r\n");
}

void TJsonWriter::open(const QString &Name, TContainerType Kind)
{
    if (!m_containers.empty())
        separate();
    // Depth() does not count the new container yet, so its opening line is indented like its
    // siblings: with two containers open, by two spaces.
    m_line.clear();
    m_line.resize(Depth(), QLatin1Char(' '));
    if (!Name.isEmpty()) {
        AppendString(m_line, Name);
        m_line.append(u": ");
    }
    m_line.append(Kind == ctObject ? u"{\r\n" : u"[\r\n");
    Write(m_line);
    m_containers.push_back(TContainer{true, Kind});
}

void TJsonWriter::BeginObject(const QString &Name)
{
    open(Name, ctObject);
}

void TJsonWriter::BeginArray(const QString &Name)
{
    if (!m_containers.empty() && m_containers.back().Kind == ctArray)
        throw EReportWriterError(QStringLiteral("Arrays can only contain objects"));
    open(Name, ctArray);
}

void TJsonWriter::CloseContainer()
{
    if (m_containers.empty())
        throw EReportWriterError(QStringLiteral("No open array or object to close"));
    const TContainerType kind = m_containers.back().Kind;
    // Popped before the indentation is measured, so that the closing bracket lines up with the
    // opening line.
    m_containers.pop_back();
    m_line.clear();
    m_line.append(u"\r\n");
    m_line.resize(m_line.size() + Depth(), QLatin1Char(' '));
    m_line.append(kind == ctObject ? QLatin1Char('}') : QLatin1Char(']'));
    Write(m_line);
}

void TJsonWriter::CloseAll()
{
    while (!m_containers.empty())
        CloseContainer();
}

void TJsonWriter::WriteValue(const QString &Name, const QString &Value)
{
    member(Name, Value, false);
}

void TJsonWriter::WriteNumber(const QString &Name, const QString &Value)
{
    member(Name, Value, true);
}

void TJsonWriter::member(const QString &Name, const QString &Value, bool Number)
{
    // Both checks come before separate(), so a refused call leaves no stray comma behind.
    if (m_containers.empty())
        throw EReportWriterError(QStringLiteral("No open container to write a value."));
    if (m_containers.back().Kind == ctArray)
        throw EReportWriterError(QStringLiteral("Values can only be written within an object."));
    separate();
    m_line.clear();
    m_line.resize(Depth(), QLatin1Char(' '));
    AppendString(m_line, Name);
    m_line.append(u": ");
    // A text that a reader would read back as another text ("0042" as 42)
    // is a name, not a number.
    const QString number = IntegerForm(Value);
    // Through WriteValue "+42" stays a string, since its form "42" differs; through WriteNumber it
    // becomes 42. A text without an integer form, such as "1.5", is a string either way.
    if (number.isEmpty() || (!Number && number != Value))
        AppendString(m_line, Value);
    else
        m_line.append(number);
    Write(m_line);
}

QString TJsonWriter::IntegerForm(QStringView Value)
{
    // Plain decimal integers only: an optional sign and digits, nothing else.
    qsizetype i = 0;
    bool negative = false;
    if (i < Value.size() && (Value[i] == QLatin1Char('-') || Value[i] == QLatin1Char('+'))) {
        negative = Value[i] == QLatin1Char('-');
        ++i;
    }
    if (i == Value.size() || Value.size() - i > 40)
        return QString();
    quint64 magnitude = 0;
    for (; i < Value.size(); ++i) {
        const char16_t c = Value[i].unicode();
        if (c < u'0' || c > u'9')
            return QString();
        const quint64 digit = c - u'0';
        // Tested before the multiplication, which could wrap around. With 1844674407370955161 read
        // so far, a digit 5 still fits and gives the 64-bit maximum, while a 6 is refused.
        if (magnitude > (std::numeric_limits<quint64>::max() - digit) / 10)
            return QString();
        magnitude = magnitude * 10 + digit;
    }
    if (!negative)
        return QString::number(magnitude);
    // The lowest signed value has a magnitude one above the highest, so -9223372036854775808
    // passes and -9223372036854775809 does not.
    constexpr quint64 lowest = quint64(std::numeric_limits<qint64>::max()) + 1;
    if (magnitude > lowest)
        return QString();
    if (magnitude == 0)
        return QStringLiteral("0");
    return QLatin1Char('-') + QString::number(magnitude);
}

void TJsonWriter::AppendString(QString &Out, QStringView Value)
{
    static const char hex[] = "0123456789abcdef";
    Out.append(QLatin1Char('"'));
    qsizetype from = 0;
    // Runs without escapes are copied in one piece, and from marks where the uncopied run begins.
    // For ab"c the quote at index 2 appends ab and the escape; c follows after the loop.
    for (qsizetype i = 0; i < Value.size(); ++i) {
        const char16_t c = Value[i].unicode();
        if (c >= 0x20 && c != u'"' && c != u'\\')
            continue;
        Out.append(Value.mid(from, i - from));
        from = i + 1;
        switch (c) {
        case u'"': Out.append(u"\\\""); break;
        case u'\\': Out.append(u"\\\\"); break;
        case u'\b': Out.append(u"\\b"); break;
        case u'\f': Out.append(u"\\f"); break;
        case u'\n': Out.append(u"\\n"); break;
        case u'\r': Out.append(u"\\r"); break;
        case u'\t': Out.append(u"\\t"); break;
        default:
            Out.append(u"\\u00");
            Out.append(QLatin1Char(hex[c >> 4]));
            Out.append(QLatin1Char(hex[c & 15]));
        }
    }
    Out.append(Value.mid(from));
    Out.append(QLatin1Char('"'));
}

// ---------------------------------------------------------------------------

TJSONReportWriter::TJSONReportWriter(QIODevice *Stream) : Sink(std::make_unique<TJsonWriter>(Stream))
{
    Sink->BeginObject(QString());
    Sink->BeginArray(QStringLiteral("tables"));
}

TJSONReportWriter::~TJSONReportWriter() = default;

void TJSONReportWriter::BeginTable(const QString &Id, const QString &Caption)
{
    TableDepth = Sink->Depth();
    Sink->BeginObject(QString());
    if (!Id.isEmpty())
        Sink->WriteValue(QStringLiteral("id"), Id);
    if (!Caption.isEmpty())
        Sink->WriteValue(QStringLiteral("caption"), Caption);
    Sink->BeginArray(QStringLiteral("records"));
}

void TJSONReportWriter::EndTable()
{
    // A summary row has already closed "records", so the number of containers left to close
    // varies: two without a summary, one with it.
    while (Sink->Depth() > TableDepth)
        Sink->CloseContainer();
}

void TJSONReportWriter::WriteHeader(const QStringList &Titles)
{
    ColumnNames.clear();
    for (const QString &title : Titles)
        ColumnNames << ColumnKey(title);
}

void TJSONReportWriter::BeginRow()
{
    Sink->BeginObject(QString());
    CellIndex = 0;
}

void TJSONReportWriter::EndRow()
{
    Sink->CloseContainer();
    CellIndex = 0;
}

void TJSONReportWriter::BeginSummaryRow()
{
    // Closes the "records" array, so that the summary becomes a member of the table object; the
    // last row must have ended before.
    Sink->CloseContainer();
    Sink->BeginObject(QStringLiteral("summary"));
    CellIndex = 0;
}

void TJSONReportWriter::EndSummaryRow()
{
    Sink->CloseContainer();
    CellIndex = 0;
}

// Without a header the first cell already raises. A row with fewer cells than titles simply lacks
// the remaining members.
const QString &TJSONReportWriter::nextColumn()
{
    if (CellIndex >= ColumnNames.size())
        throw EReportWriterError(Lang().Translate(QStringLiteral("A report row has more cells than column titles")));
    return ColumnNames[CellIndex++];
}

void TJSONReportWriter::WriteCell(const QString &Value)
{
    Sink->WriteValue(nextColumn(), Value);
}

void TJSONReportWriter::WriteNumberCell(const QString &Value)
{
    Sink->WriteNumber(nextColumn(), Value);
}

} // namespace flowtally
