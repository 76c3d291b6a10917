#pragma once
// An XML document whose records name their elements after the column titles,
// UTF-8 without a byte order mark.
#include "engine/Reporting.Base.h"

#include <memory>

namespace flowtally {

// The tag sink that starts the document: declaration and the opened root.
// Element texts keep CR (as a character reference) and lose only what XML
// cannot carry at all (other control characters become U+FFFD).
class TXMLWriter : public TTagStreamWriter
{
public:
    explicit TXMLWriter(QIODevice *Stream);

protected:
    void AppendElementText(QString &Out, QStringView Text) override;
};

class TXMLReportWriter : public TReportWriter
{
public:
    // Stream stays the caller's.
    explicit TXMLReportWriter(QIODevice *Stream);
    // Closes the document quietly; call Finish to hear of a failing stream.
    ~TXMLReportWriter() override;

    void BeginTable(const QString &Id, const QString &Caption) override;
    void EndTable() override;
    void BeginRow() override;
    void EndRow() override;
    void BeginSummaryRow() override;
    void EndSummaryRow() override;
    void WriteHeader(const QStringList &Titles) override;
    void WriteCell(const QString &Value) override;
    bool IsHumanReadable() override { return false; }

    // Writes the end tags still open now.
    void Finish() { Sink->CloseAll(); }

    // The element name of a column title: lower case, spaces as "-", and
    // made a valid XML name ("_" for characters a name cannot hold, a
    // leading "_" before a first character that cannot start one).
    static QString ElementName(const QString &Title);

private:
    qint32 CellIndex = 0;
    qint32 TableDepth = 0;
    QStringList ColumnNames;
    std::unique_ptr<TXMLWriter> Sink;
};

// A column title as a member or element key: lower case (Unicode-aware), every
// space replaced by "-".
QString ColumnKey(const QString &Title);

} // namespace flowtally
