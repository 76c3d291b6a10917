/*
 * Writes report tables as one UTF-8 HTML page. Constructing the page sink writes the head and
 * leaves html and body open; table, row and cell calls then add elements inside body, and the
 * sink's destruction closes what is still open. Calls that begin and end a row must pair up,
 * because ending one closes whichever element is innermost.
 */
#include "engine/Reporting.HTML.h"

namespace flowtally {

QString TableIdAttribute(const QString &Id)
{
    // An empty result makes the tag writer leave out the space after the element name too.
    if (Id.isEmpty())
        return QString();
    return QStringLiteral("id=\"") + TTagStreamWriter::EscapeMarkup(Id) + QLatin1Char('"');
}

THTMLWriter::THTMLWriter(QIODevice *Stream, const QString &Title) : TTagStreamWriter(Stream, TTextEncoding::Utf8)
{
    WriteLine(u"<!DOCTYPE html>");
    OpenTag(QStringLiteral("html"));
    OpenTag(QStringLiteral("head"));
    WriteVoidTag(QStringLiteral("meta"), QStringLiteral("charset=\"UTF-8\""));
    WriteElement(QStringLiteral("title"), Title);
    // The style text is escaped like other element text, so a rule holding a quote or a child
    // selector would reach the page altered; these rules hold none of the escaped characters.
    WriteElement(QStringLiteral("style"), u"th { background-color: gold; }\r\n"
                                          u"td { background-color: lightyellow; padding: 10px; }\r\n"
                                          u".sum {font-weight: bold; }\r\n"
                                          u"table { border-spacing: 2px; }");
    CloseTag();
    OpenTag(QStringLiteral("body"));
}

THTMLReportWriter::THTMLReportWriter(QIODevice *Stream, const QString &Title)
    : Sink(std::make_unique<THTMLWriter>(Stream, Title))
{
}

THTMLReportWriter::~THTMLReportWriter() = default;

void THTMLReportWriter::BeginTable(const QString &Id, const QString &Caption)
{
    // Taken before the table opens, normally 2 for html and body. EndTable closes down to this
    // depth, so a row left open is closed with its table while body stays open.
    TableDepth = Sink->Depth();
    Sink->OpenTag(QStringLiteral("table"), TableIdAttribute(Id));
    if (!Caption.isEmpty())
        Sink->WriteElement(QStringLiteral("caption"), Caption);
}

void THTMLReportWriter::EndTable()
{
    while (Sink->Depth() > TableDepth)
        Sink->CloseTag();
}

void THTMLReportWriter::WriteHeader(const QStringList &Titles)
{
    static const QString tr = QStringLiteral("tr");
    static const QString th = QStringLiteral("th");
    Sink->OpenTag(tr);
    for (const QString &title : Titles)
        Sink->WriteElement(th, title);
    Sink->CloseTag();
}

void THTMLReportWriter::BeginRow()
{
    static const QString tr = QStringLiteral("tr");
    Sink->OpenTag(tr);
}

void THTMLReportWriter::EndRow()
{
    Sink->CloseTag();
}

void THTMLReportWriter::BeginSummaryRow()
{
    Sink->OpenTag(QStringLiteral("tr"), QStringLiteral("class=\"sum\""));
}

void THTMLReportWriter::EndSummaryRow()
{
    Sink->CloseTag();
}

// Every character of the value but the five markup characters, which are
// escaped; the page shows names from outside as text, whatever they hold.
void THTMLReportWriter::WriteCell(const QString &Value)
{
    static const QString td = QStringLiteral("td");
    Sink->WriteElement(td, Value);
}

} // namespace flowtally
