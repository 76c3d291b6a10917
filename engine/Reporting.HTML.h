#pragma once
// A complete, self-styled HTML page with one HTML table per report table,
// UTF-8 without a byte order mark.
#include "engine/Reporting.Base.h"

#include <memory>

namespace flowtally {

// The tag sink that starts the page: doctype, head with title and style
// sheet, and the opened body.
class THTMLWriter : public TTagStreamWriter
{
public:
    THTMLWriter(QIODevice *Stream, const QString &Title);
};

class THTMLReportWriter : public TReportWriter
{
public:
    // Title is the page title of this document. Stream stays the caller's.
    THTMLReportWriter(QIODevice *Stream, const QString &Title);
    // Closes the page quietly; call Finish to hear of a failing stream.
    ~THTMLReportWriter() override;

    void BeginTable(const QString &Id, const QString &Caption) override;
    void EndTable() override;
    void BeginRow() override;
    void EndRow() override;
    void BeginSummaryRow() override;
    void EndSummaryRow() override;
    void WriteHeader(const QStringList &Titles) override;
    void WriteCell(const QString &Value) override;
    bool IsHumanReadable() override { return true; }

    // Writes the end tags of body and html now.
    void Finish() { Sink->CloseAll(); }

private:
    int TableDepth = 0;
    std::unique_ptr<THTMLWriter> Sink;
};

// The attribute text of a table identifier: empty for an empty identifier,
// else id="..." with the value escaped.
QString TableIdAttribute(const QString &Id);

} // namespace flowtally
