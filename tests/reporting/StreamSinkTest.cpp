/*
 * Checks the bytes that the stream writers put into a QIODevice: preambles, encodings, CRLF line
 * ends, tag indentation and escaping. Produce runs the given work on an in-memory buffer, placed
 * after the existing content, and returns all that the buffer then holds. The writers live inside
 * that work, so whatever their destruction writes is part of the compared result. The last test
 * hands a writer a read-only buffer to see the failure reach the caller.
 */
#include "engine/Reporting.Base.h"

#include <QBuffer>

#include <gtest/gtest.h>

using namespace flowtally;

namespace {

QByteArray Produce(const std::function<void(QBuffer &)> &Work, const QByteArray &Existing = QByteArray())
{
    QByteArray data = Existing;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadWrite);
    // Writing starts behind the existing bytes, which is how the "old" case tells an append from a
    // new stream.
    buffer.seek(Existing.size());
    Work(buffer);
    return data;
}

TEST(StreamSink, EncodingsPreamblesAndLineEnds)
{
    // A preamble belongs only at the start of an empty stream, and SystemCodePage gets none even
    // when asked. The character ü is C3 BC in UTF-8 and FC 00 in UTF-16LE. The explicit lengths 8
    // and 6 keep the zero bytes, which would otherwise end the C string.
    const struct {
        TTextEncoding encoding;
        bool bom;
        QByteArray existing;
        QByteArray expected;
    } cases[] = {
        {TTextEncoding::Utf8, true, "", QByteArray("\xEF\xBB\xBF") + "\xC3\xBC\r\n"},
        {TTextEncoding::Utf8, true, "old", QByteArray("old") + "\xC3\xBC\r\n"},
        {TTextEncoding::Utf8, false, "", "\xC3\xBC\r\n"},
        {TTextEncoding::Utf16LE, true, "", QByteArray("\xFF\xFE\xFC\x00\r\x00\n\x00", 8)},
        {TTextEncoding::Utf16LE, false, "", QByteArray("\xFC\x00\r\x00\n\x00", 6)},
        {TTextEncoding::SystemCodePage, true, "", "\xC3\xBC\r\n"}, // the locale's codec is UTF-8 here
    };
    for (const auto &c : cases) {
        const QByteArray out = Produce(
            [&](QBuffer &b) {
                std::unique_ptr<TStreamWriter> sink;
                if (c.bom)
                    sink = std::make_unique<TBOMStreamWriter>(&b, c.encoding);
                else
                    sink = std::make_unique<TStreamWriter>(&b, c.encoding);
                sink->Write(QString());
                sink->WriteLine(QStringLiteral("ü"));
            },
            c.existing);
        EXPECT_EQ(out, c.expected) << int(c.encoding) << " bom " << c.bom << " after " << c.existing.constData();
    }
    EXPECT_EQ(Produce([](QBuffer &b) { TStreamWriter(&b, TTextEncoding::Utf8).WriteLine(QString()); }), "\r\n");
}

TEST(StreamSink, TagLinesIndentEscapeAndCloseOnDestruction)
{
    const QByteArray out = Produce([](QBuffer &b) {
        TTagStreamWriter tags(&b, TTextEncoding::Utf8);
        tags.OpenTag("table", "id=\"t\"");
        tags.OpenTag("tr");
        EXPECT_EQ(tags.Depth(), 2);
        tags.WriteElement("td", u"a<b & c");
        tags.WriteElement("td", u"");
        tags.WriteVoidTag("br");
        // Left open on purpose: the destructor has to close x, tr and table, innermost first.
        tags.OpenTag("x");
        // The control character passes through unchanged, while E4 becomes the two UTF-8 bytes C3
        // A4.
        tags.WriteElement("td", u"\"q\" 'a' >\x01\xE4");
    });
    EXPECT_EQ(out, QByteArray("<table id=\"t\">\r\n"
                              " <tr>\r\n"
                              "  <td>a&lt;b &amp; c</td>\r\n"
                              "  <td></td>\r\n"
                              "  <br>\r\n"
                              "  <x>\r\n"
                              "   <td>&quot;q&quot; &apos;a&apos; &gt;\x01\xC3\xA4</td>\r\n"
                              "  </x>\r\n"
                              " </tr>\r\n"
                              "</table>\r\n"));
}

TEST(StreamSink, AFailingStreamRaisesToTheCaller)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    TStreamWriter sink(&buffer, TTextEncoding::Utf8);
    EXPECT_THROW(sink.Write(u"x"), EStreamWriteError);
    sink.Write(u""); // nothing to write, nothing to fail
}

} // namespace
