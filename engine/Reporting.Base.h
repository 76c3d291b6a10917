#pragma once
// The report writers' common ground: the streaming interface (declared
// apart, as the uptime exports write through it alone) and the stream sinks
// the five writers write through.
#include "engine/General.Exception.h"
#include "engine/General.ReportWriter.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringEncoder>
#include <QStringList>
#include <QStringView>

#include <vector>

namespace flowtally {

// A write to the target stream failed (disk full, closed device, ...).
class EStreamWriteError : public Exception
{
public:
    using Exception::Exception;
};

// A writer was fed out of the order every writer expects (more cells in a
// row than the table has column titles, a value outside an object, ...).
class EReportWriterError : public Exception
{
public:
    using Exception::Exception;
};

// The output encodings of the sinks. The system code page is the locale's
// 8-bit codec; characters it cannot hold become "?".
enum class TTextEncoding { Utf8, Utf16LE, SystemCodePage };

// The locale's list separator: ";" where the decimal point is ",", else ",".
QString LocaleListSeparator();

// Encoded text into a stream at its current position. The stream stays the
// caller's. A short write raises EStreamWriteError.
class TStreamWriter
{
public:
    TStreamWriter(QIODevice *Stream, TTextEncoding Encoding);
    virtual ~TStreamWriter() = default;
    TStreamWriter(const TStreamWriter &) = delete;
    TStreamWriter &operator=(const TStreamWriter &) = delete;

    QIODevice *Stream() const { return m_stream; }
    TTextEncoding Encoding() const { return m_encoding; }

    // Nothing is written for an empty text.
    void Write(QStringView Text);
    // CR LF in the output encoding.
    void NewLine();
    void WriteLine(QStringView Text);
    // Bytes already in the output encoding.
    void WriteBytes(const char *Data, qsizetype Size);

private:
    QIODevice *m_stream;
    TTextEncoding m_encoding;
    QStringEncoder m_encoder;
    QByteArray m_buffer; // reused for every encoded text
};

// A stream writer that starts an empty stream (position 0) with the
// encoding's byte order mark: EF BB BF for UTF-8, FF FE for UTF-16 LE.
class TBOMStreamWriter : public TStreamWriter
{
public:
    TBOMStreamWriter(QIODevice *Stream, TTextEncoding Encoding);
};

// Indented markup: one element per line, one space per open element, every
// line ending in CR LF. Destruction closes every element still open, so the
// document is balanced once the sink is gone.
class TTagStreamWriter : public TStreamWriter
{
public:
    TTagStreamWriter(QIODevice *Stream, TTextEncoding Encoding);
    ~TTagStreamWriter() override;

    // "<Name Attributes>" on its own line; the element stays open.
    void OpenTag(const QString &Name, const QString &Attributes = QString());
    // The same line for an element without end tag; nothing stays open.
    void WriteVoidTag(const QString &Name, const QString &Attributes = QString());
    // "<Name Attributes>escaped text</Name>" on one line.
    void WriteElement(const QString &Name, QStringView Text, const QString &Attributes = QString());
    // The end tag of the innermost open element, indented like its start tag.
    void CloseTag();
    void CloseAll();
    int Depth() const { return static_cast<int>(m_tagStack.size()); }

    // & " ' < > become entities; everything else is kept as it is.
    static QString EscapeMarkup(QStringView Text);
    static void AppendEscaped(QString &Out, QStringView Text);

protected:
    // How WriteElement puts its text into the line: EscapeMarkup's rule here.
    virtual void AppendElementText(QString &Out, QStringView Text) { AppendEscaped(Out, Text); }

private:
    void startLine(int Indent, const QString &Name, const QString &Attributes);

    std::vector<QString> m_tagStack;
    QString m_line; // reused for every line
};

} // namespace flowtally
