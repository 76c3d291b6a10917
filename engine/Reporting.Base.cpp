/*
 * Encodes report text and puts it on a device the caller owns. Text passes through Write, which
 * encodes it into a reused buffer, and WriteBytes, which turns a failed or short write into an
 * exception. One sink adds a byte order mark at the start of a stream; another builds markup lines
 * from a stack of open elements that sets both the indent and the next end tag. The device must
 * outlast a markup sink, whose destructor still writes.
 */
#include "engine/Reporting.Base.h"

#include "engine/General.Failure.h"
#include "engine/General.Lang.h"

#include <QFileDevice>
#include <QLocale>

namespace flowtally {

namespace {

QStringConverter::Encoding converterEncoding(TTextEncoding Encoding)
{
    switch (Encoding) {
    case TTextEncoding::Utf8: return QStringConverter::Utf8;
    case TTextEncoding::Utf16LE: return QStringConverter::Utf16LE;
    case TTextEncoding::SystemCodePage: break;
    }
    return QStringConverter::System;
}

} // namespace

QString LocaleListSeparator()
{
    // With a decimal comma, 1,5 would split into two cells if the comma also separated them.
    return QLocale().decimalPoint() == QStringLiteral(",") ? QStringLiteral(";") : QStringLiteral(",");
}

// ---------------------------------------------------------------------------

TStreamWriter::TStreamWriter(QIODevice *Stream, TTextEncoding Encoding)
    : m_stream(Stream), m_encoding(Encoding), m_encoder(converterEncoding(Encoding))
{
}

void TStreamWriter::WriteBytes(const char *Data, qsizetype Size)
{
    if (Size <= 0)
        return;
    const qint64 written = m_stream->write(Data, Size);
    // The device returns -1 on error and may take fewer bytes than asked; both differ from Size,
    // and nothing is retried.
    if (written != Size) {
        // A file says which file and why, as every failed file write does.
        if (const auto *file = qobject_cast<const QFileDevice *>(m_stream))
            throw EStreamWriteError(FileFailureText(*file, file->fileName(), false));
        const QString reason = m_stream->errorString();
        throw EStreamWriteError(Lang().Translate(QStringLiteral("Cannot write the report: %s"))
                                    .replace(QStringLiteral("%s"), reason));
    }
}

void TStreamWriter::Write(QStringView Text)
{
    if (Text.isEmpty())
        return;
    const qsizetype need = m_encoder.requiredSpace(Text.size());
    if (m_buffer.size() < need)
        m_buffer.resize(std::max<qsizetype>(need, 256));
    // The buffer can be larger than the result, so only the part up to the returned end is sent:
    // CR LF in UTF-16 LE is 4 bytes of at least 256.
    char *end = m_encoder.appendToBuffer(m_buffer.data(), Text);
    WriteBytes(m_buffer.constData(), end - m_buffer.constData());
}

void TStreamWriter::NewLine()
{
    Write(u"\r\n");
}

void TStreamWriter::WriteLine(QStringView Text)
{
    Write(Text);
    NewLine();
}

// ---------------------------------------------------------------------------

TBOMStreamWriter::TBOMStreamWriter(QIODevice *Stream, TTextEncoding Encoding) : TStreamWriter(Stream, Encoding)
{
    // Output that continues an existing stream gets no mark, which would otherwise land in the
    // middle of it.
    if (Stream->pos() != 0)
        return;
    switch (Encoding) {
    case TTextEncoding::Utf8: WriteBytes("\xEF\xBB\xBF", 3); break;
    case TTextEncoding::Utf16LE: WriteBytes("\xFF\xFE", 2); break;
    case TTextEncoding::SystemCodePage: break;
    }
}

// ---------------------------------------------------------------------------

TTagStreamWriter::TTagStreamWriter(QIODevice *Stream, TTextEncoding Encoding) : TStreamWriter(Stream, Encoding)
{
}

TTagStreamWriter::~TTagStreamWriter()
{
    // A writer that wants to hear of a failing stream closes the elements
    // itself before it goes; here nothing may escape.
    try {
        CloseAll();
    } catch (...) {
    }
}

// Leaves the line unfinished so that WriteElement can add its text. Name and Attributes go in
// unescaped, so a caller escapes attribute values first.
void TTagStreamWriter::startLine(int Indent, const QString &Name, const QString &Attributes)
{
    m_line.clear();
    m_line.resize(Indent, QLatin1Char(' '));
    m_line.append(QLatin1Char('<'));
    m_line.append(Name);
    if (!Attributes.isEmpty()) {
        m_line.append(QLatin1Char(' '));
        m_line.append(Attributes);
    }
    m_line.append(QLatin1Char('>'));
}

void TTagStreamWriter::OpenTag(const QString &Name, const QString &Attributes)
{
    startLine(Depth(), Name, Attributes);
    m_line.append(u"\r\n");
    Write(m_line);
    // Pushed after the write, so the start tag is indented by the depth outside it and a failed
    // write leaves no element to close.
    m_tagStack.push_back(Name);
}

void TTagStreamWriter::WriteVoidTag(const QString &Name, const QString &Attributes)
{
    startLine(Depth(), Name, Attributes);
    m_line.append(u"\r\n");
    Write(m_line);
}

void TTagStreamWriter::WriteElement(const QString &Name, QStringView Text, const QString &Attributes)
{
    startLine(Depth(), Name, Attributes);
    AppendElementText(m_line, Text);
    m_line.append(u"</");
    m_line.append(Name);
    m_line.append(u">\r\n");
    Write(m_line);
}

void TTagStreamWriter::CloseTag()
{
    if (m_tagStack.empty())
        throw EReportWriterError(QStringLiteral("No open element to close"));
    const QString name = std::move(m_tagStack.back());
    // Popped before Depth() is read: with two elements open, the inner end tag gets one space,
    // like its start tag. The entry is gone even if the write then throws.
    m_tagStack.pop_back();
    m_line.clear();
    m_line.resize(Depth(), QLatin1Char(' '));
    m_line.append(u"</");
    m_line.append(name);
    m_line.append(u">\r\n");
    Write(m_line);
}

void TTagStreamWriter::CloseAll()
{
    while (Depth() > 0)
        CloseTag();
}

void TTagStreamWriter::AppendEscaped(QString &Out, QStringView Text)
{
    // Start of the text not yet copied. For a&b the loop copies a, appends the entity and sets
    // this to 2; b follows after the loop.
    qsizetype from = 0;
    for (qsizetype i = 0; i < Text.size(); ++i) {
        const char16_t c = Text[i].unicode();
        QStringView entity;
        switch (c) {
        case u'&': entity = u"&amp;"; break;
        case u'"': entity = u"&quot;"; break;
        case u'\'': entity = u"&apos;"; break;
        case u'<': entity = u"&lt;"; break;
        case u'>': entity = u"&gt;"; break;
        default: continue;
        }
        Out.append(Text.mid(from, i - from));
        Out.append(entity);
        from = i + 1;
    }
    Out.append(Text.mid(from));
}

QString TTagStreamWriter::EscapeMarkup(QStringView Text)
{
    QString out;
    out.reserve(Text.size());
    AppendEscaped(out, Text);
    return out;
}

} // namespace flowtally
