/*
 * Checks the CSV, text, HTML, XML and JSON report writers by comparing their bytes with expected
 * output and by parsing documents back. A shared set of tables is fed through the common
 * TReportWriter interface in the order the writers need: table, header, rows of cells, optional
 * summary, end of table. Output goes to a QBuffer, and a writer is normally freed before its
 * result is read, because its destructor completes the document. CSVEncoding and the default
 * locale are global state that influences the output, so tests that change them set them back. The
 * closing tests address the underlying JSON writer directly.
 */
#include "engine/Reporting.CSV.h"
#include "engine/Reporting.HTML.h"
#include "engine/Reporting.JSON.h"
#include "engine/Reporting.TXT.h"
#include "engine/Reporting.XML.h"

#include <QBuffer>
#include <QFile>
#include <QLocale>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

using namespace flowtally;

namespace {

// One small document with the awkward cells every writer must carry.
struct Table
{
    // Either may be empty. The tests expect an empty id to be left out of JSON and an empty
    // caption to give no caption element in HTML.
    QString id, caption;
    QStringList titles;
    QList<QStringList> rows;
    // An empty list means that the table has no summary row, and Feed then makes no summary calls.
    QStringList summary;
};

// Built once and kept for the whole run, so tests may hold references into it. The cells cover
// separators, quotes, line breaks, markup, leading zeros, non-ASCII text and the largest unsigned
// 64-bit number; the first summary total lies 1273 above that. The second table has no rows. The
// golden files are made from this data, so a change here needs new ones.
const QList<Table> &Document()
{
    static const QList<Table> tables = {
        {"usage",
         "Usage Data",
         {"User Name", "Date", "Total"},
         {{"bob", "2024-03-05", "1234"},
          {"New York", "5\"", "a;b,c"},
          {"line1\r\nline2", "Zürich ü", "-7"},
          {"<b>&'", "0042", "18446744073709551615"}},
         {"Total", "", "18446744073709552888"}},
        {"", "", {"Average ping"}, {}, {}},
        {"a\"b", "Ünïcode 😀", {"x"}, {{"😀"}}, {}},
    };
    return tables;
}

// Makes the calls in the order a report does, but leaves the document open: completing it is up to
// the writer's destructor.
void Feed(TReportWriter &w)
{
    for (const Table &t : Document()) {
        w.BeginTable(t.id, t.caption);
        w.WriteHeader(t.titles);
        // The "Total" column holds the program's numbers, every other one text.
        const auto cell = [&](qsizetype column, const QString &value) {
            // value() gives an empty string for a column beyond the titles, so such a cell counts
            // as text. In the second row "a;b,c" stands under "Total" and so takes the number path
            // although it is no number.
            if (t.titles.value(column) == QLatin1String("Total"))
                w.WriteNumberCell(value);
            else
                w.WriteCell(value);
        };
        for (const QStringList &row : t.rows) {
            w.BeginRow();
            for (qsizetype i = 0; i < row.size(); ++i)
                cell(i, row[i]);
            w.EndRow();
        }
        if (!t.summary.isEmpty()) {
            w.BeginSummaryRow();
            for (qsizetype i = 0; i < t.summary.size(); ++i)
                cell(i, t.summary[i]);
            w.EndSummaryRow();
        }
        w.EndTable();
    }
}

// The document a writer made of Document(), complete (the writer freed).
QByteArray Write(const std::function<std::unique_ptr<TReportWriter>(QIODevice *)> &Make)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    {
        // The block ends the writer's life before data is returned; without it the closing part of
        // the document would be missing. The buffer is declared outside, so it is still open when
        // the destructor writes to it.
        std::unique_ptr<TReportWriter> w = Make(&buffer);
        Feed(*w);
    }
    return data;
}

// The separator in CSV depends on the default locale, so tests pin it. Leaving the scope sets the
// C locale, not the one that was in force before, so an outer scope does not survive an inner one.
struct LocaleScope
{
    explicit LocaleScope(QLocale::Language l, QLocale::Territory t) { QLocale::setDefault(QLocale(l, t)); }
    ~LocaleScope() { QLocale::setDefault(QLocale::c()); }
};

// Compares with the golden file; FLOWTALLY_UPDATE_GOLDEN=1 writes it anew.
void ExpectGolden(const QByteArray &Out, const char *Name)
{
    const QString path = QStringLiteral(FLOWTALLY_FIXTURES "/writers/") + QLatin1String(Name);
    QFile file(path);
    // The variable needs to be set, whatever its value, so "0" switches to writing too. Nothing is
    // compared in that mode.
    if (qEnvironmentVariableIsSet("FLOWTALLY_UPDATE_GOLDEN")) {
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Out);
        return;
    }
    // ASSERT leaves this helper, not the calling test, so after a missing file the remaining
    // formats are still checked. The file is opened without text translation, which keeps the
    // comparison exact down to the CRLF line ends.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    EXPECT_EQ(Out, file.readAll()) << Name;
}

TEST(Writers, GoldenDocuments)
{
    LocaleScope locale(QLocale::English, QLocale::UnitedStates);
    const quint8 encoding = CSVEncoding;
    // The CSV variant with the byte order mark is the one in the golden file. The old value is put
    // back right after the write, before the other writers run.
    CSVEncoding = 1;
    ExpectGolden(Write([](QIODevice *s) { return std::make_unique<TCSVReportWriter>(s); }), "report.csv");
    CSVEncoding = encoding;
    ExpectGolden(Write([](QIODevice *s) { return std::make_unique<TTextReportWriter>(s); }), "report.txt");
    // The angle brackets in the title bring its escaping into the golden file.
    ExpectGolden(Write([](QIODevice *s) { return std::make_unique<THTMLReportWriter>(s, "Usage <Report>"); }),
                 "report.htm");
    ExpectGolden(Write([](QIODevice *s) { return std::make_unique<TXMLReportWriter>(s); }), "report.xml");
    ExpectGolden(Write([](QIODevice *s) { return std::make_unique<TJSONReportWriter>(s); }), "report.json");
}

TEST(Writers, MarkupDocumentsReadBackCellForCell)
{
    const Table &usage = Document().first();
    const QByteArray xml = Write([](QIODevice *s) { return std::make_unique<TXMLReportWriter>(s); });
    pugi::xml_document doc;
    // With parse_eol a literal CRLF is read as a single LF. The cell "line1\r\nline2" can
    // therefore come back unchanged only if its carriage return was written as a character
    // reference.
    ASSERT_TRUE(doc.load_buffer(xml.constData(), size_t(xml.size()), pugi::parse_default | pugi::parse_eol));
    const pugi::xpath_node_set records = doc.select_nodes("/root/table[@id='usage']/records/record");
    // The loop indexes the records by the table's rows, so a different count has to end the test
    // here.
    ASSERT_EQ(int(records.size()), usage.rows.size());
    for (int r = 0; r < usage.rows.size(); ++r) {
        const pugi::xml_node record = records[size_t(r)].node();
        // The element name is derived from the title: "User Name" becomes user-name.
        EXPECT_EQ(QString::fromUtf8(record.child("user-name").text().get()), usage.rows[r][0]) << r;
        EXPECT_EQ(QString::fromUtf8(record.child("total").text().get()), usage.rows[r][2]) << r;
    }
    EXPECT_STREQ(doc.select_node("/root/table[@id='usage']/summary/total").node().text().get(),
                 "18446744073709552888");
    // XPath counts from 1, so table[2] is the one without rows, which also has no id to select it
    // by.
    EXPECT_TRUE(doc.select_node("/root/table[2]/records").node()) << "an empty table keeps its records element";
    EXPECT_FALSE(doc.select_node("/root/table[2]/records/*").node());
    EXPECT_STREQ(doc.select_node("/root/table[3]/@id").attribute().value(), "a\"b");

    QByteArray html = Write([](QIODevice *s) { return std::make_unique<THTMLReportWriter>(s, QStringLiteral("T")); });
    // The one void element has no end tag in HTML; closed here, the page is
    // well-formed XML.
    ASSERT_EQ(html.count("<meta charset=\"UTF-8\">"), 1);
    html.replace("<meta charset=\"UTF-8\">", "<meta charset=\"UTF-8\"/>");
    pugi::xml_document page;
    ASSERT_TRUE(page.load_buffer(html.constData(), size_t(html.size()), pugi::parse_default | pugi::parse_doctype));
    EXPECT_EQ(page.select_nodes("//tr[@class='sum']").size(), 1u);
    // The header takes up tr[1], so data row n is found at tr[n+1]: "New York", the second row, at
    // tr[3] and the markup cell, the fourth, at tr[5].
    EXPECT_STREQ(page.select_node("//table[@id='usage']/tr[3]/td[1]").node().text().get(), "New York");
    EXPECT_STREQ(page.select_node("//table[@id='usage']/tr[5]/td[1]").node().text().get(), "<b>&'");
    EXPECT_EQ(page.select_nodes("//table").size(), 3u);
    EXPECT_FALSE(page.select_node("//table[2]/caption").node()) << "no caption element for an empty caption";
}

TEST(Writers, JsonDocumentReadsBackWithNumbersAndStrings)
{
    const QByteArray text = Write([](QIODevice *s) { return std::make_unique<TJSONReportWriter>(s); });
    const auto doc = nlohmann::json::parse(text.constData(), text.constData() + text.size());
    // JSON arrays count from 0, unlike the XPath positions in the markup test, so this is the
    // first table.
    const auto &usage = doc.at("tables").at(0);
    EXPECT_EQ(usage.at("id"), "usage");
    EXPECT_EQ(usage.at("caption"), "Usage Data");
    const auto &rows = usage.at("records");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].at("user-name"), "bob");
    EXPECT_EQ(rows[0].at("total"), 1234);
    EXPECT_EQ(rows[1].at("date"), "5\"");
    EXPECT_EQ(rows[2].at("user-name"), "line1\r\nline2");
    EXPECT_EQ(rows[2].at("total"), -7);
    EXPECT_EQ(rows[3].at("date"), "0042") << "it would read back as 42";
    // The value is above the signed 64-bit range and has to be read as unsigned to be compared in
    // full.
    EXPECT_EQ(rows[3].at("total").get<uint64_t>(), 18446744073709551615ULL);
    // The total went through the number path too, but it exceeds 64 bits and is kept as a string
    // so that no digit is lost.
    EXPECT_EQ(usage.at("summary").at("total"), "18446744073709552888");
    EXPECT_EQ(usage.at("summary").at("date"), "");
    const auto &empty = doc.at("tables").at(1);
    // An empty id is left out altogether, whereas the list of records stays in place as an empty
    // array.
    EXPECT_FALSE(empty.contains("id"));
    EXPECT_TRUE(empty.at("records").empty());
    EXPECT_EQ(doc.at("tables").at(2).at("records").at(0).at("x"), "😀");
    EXPECT_FALSE(text.endsWith("\r\n")) << "nothing after the closing brace";
}

TEST(Writers, EmptyDocuments)
{
    // The parameter is auto because each lambda returns a unique_ptr to a different writer class.
    // The writer is created and destroyed at once, so the result is the opening and closing parts
    // alone.
    const auto empty = [](auto make) {
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        { auto w = make(&buffer); }
        return data;
    };
    // The blank line is where records of tables would stand: one line break follows the opening
    // bracket and another precedes the closing one.
    EXPECT_EQ(empty([](QIODevice *s) { return std::make_unique<TJSONReportWriter>(s); }),
              "{\r\n \"tables\": [\r\n\r\n ]\r\n}");
    EXPECT_EQ(empty([](QIODevice *s) { return std::make_unique<TXMLReportWriter>(s); }),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<root>\r\n</root>\r\n");
    const QByteArray html = empty([](QIODevice *s) { return std::make_unique<THTMLReportWriter>(s, "T"); });
    // The end of the page is compared, not its head.
    EXPECT_TRUE(html.endsWith(" </head>\r\n <body>\r\n </body>\r\n</html>\r\n")) << html.constData();
}

TEST(Writers, CsvCaptionLinesSeparatorAndShortRows)
{
    const quint8 encoding = CSVEncoding;
    // Each case pairs an encoding and a language with the full output. Encoding 1 starts with a
    // byte order mark and a line break, encoding 0 directly with the header; German separates by
    // semicolon where English uses a comma.
    const struct {
        quint8 encoding;
        QLocale::Language language;
        QByteArray expected;
    } cases[] = {
        // No preamble: a first table without caption has no caption line.
        {0, QLocale::English, "\"a b\",\"c\"\r\nx,\r\n\r\n"},
        {1, QLocale::English, "\xEF\xBB\xBF\r\n\"a b\",\"c\"\r\nx,\r\n\r\n"},
        {0, QLocale::German, "\"a b\";\"c\"\r\nx;\r\n\r\n"},
    };
    for (const auto &c : cases) {
        // Locale and encoding are both in place before the writer is constructed.
        LocaleScope locale(c.language, QLocale::AnyTerritory);
        CSVEncoding = c.encoding;
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        {
            TCSVReportWriter w(&buffer);
            w.BeginTable("id", "");
            w.WriteHeader({"a b", "c"});
            w.BeginRow();
            // One cell for two titles: ending the row fills up the missing one, which gives "x,"
            // or, in German, "x;".
            w.WriteCell("x");
            w.EndRow();
            // The blank line at the end of the expected text comes from this call; the CSV test
            // below leaves it out and expects none.
            w.EndTable();
        }
        EXPECT_EQ(data, c.expected) << int(c.encoding);
    }
    // Reached even after a mismatch, since the loop uses EXPECT, which does not leave the test.
    CSVEncoding = encoding;
}

// A text cell a spreadsheet would take for a formula or a number gets an
// apostrophe before it, judged through hidden characters before it too;
// otherwise every character is written as it comes, a cell with a line
// break quoted. The program's numbers stay as they are.
TEST(Writers, CsvCellsNeverStartAFormulaAndKeepEveryCharacter)
{
    const struct
    {
        QString cell;
        // The cell alone as it must appear in the file. Where both apply, the apostrophe goes
        // inside the quotes: a cell of carriage return and =1 is quoted for its line break and has
        // the apostrophe as its first character within.
        QString written;
        // Sends the cell through WriteNumberCell, where -7 stays bare, while as text it becomes
        // '-7. The number path still looks at the content: "=1" gets its apostrophe there too.
        bool number = false;
    } cases[] = {
        {"=HYPERLINK(\"http://example.com\",\"x\")", "\"'=HYPERLINK(\"\"http://example.com\"\",\"\"x\"\")\""},
        {"=1+2", "'=1+2"},
        {"+cmd", "'+cmd"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\t=1", "'\t=1"},
        {"\r=1", "\"'\r=1\""},
        {"-", "'-"},
        {"+42", "'+42"},
        {"-7", "'-7"},
        {"007", "007"},
        {"1-2", "1-2"},
        {"a=b", "a=b"},
        {"", ""},
        {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},
        {"evil\u202Etxt.exe", "evil\u202Etxt.exe"},
        // Judged as written: hidden characters before the formula do not hide it.
        {"\u202E=1+1", "'\u202E=1+1"},
        {"\u0007@SUM(1)", "'\u0007@SUM(1)"},
        {"\u200E\u0001-2+3", "'\u200E\u0001-2+3"},
        {"\u0007name", "\u0007name"},
        {"two\u2028lines", "two\u2028lines"},
        {"split\r\nrow", "\"split\r\nrow\""},
        {"-7", "-7", true},
        {"+3.5", "+3.5", true},
        {"-0.25", "-0.25", true},
        {"18446744073709551615", "18446744073709551615", true},
        {"=1", "'=1", true},
    };
    // English makes the comma the separator, which the expected quoting relies on.
    LocaleScope locale(QLocale::English, QLocale::UnitedStates);
    const quint8 encoding = CSVEncoding;
    CSVEncoding = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cell.toStdString());
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        {
            TCSVReportWriter w(&buffer);
            // With an empty caption the byte order mark is followed directly by a line break, the
            // fixed start of every expected text below.
            w.BeginTable("", "");
            w.WriteHeader({"a"});
            w.BeginRow();
            if (c.number)
                w.WriteNumberCell(c.cell);
            else
                w.WriteCell(c.cell);
            // The table is left open on purpose of the comparison: the output then ends with the
            // row's own line break.
            w.EndRow();
        }
        EXPECT_EQ(data, "\xEF\xBB\xBF\r\n\"a\"\r\n" + c.written.toUtf8() + "\r\n");
    }
    CSVEncoding = encoding;
}

// A cell that reads in full as a 64-bit integer and reads back the same is a
// number, a user name made only of digits too; one that would read back as
// another text ("0042", "007", "+42") stays a string, as do what lies beyond
// the 64-bit range, dates and the empty text. The program's own numbers are
// numbers. Identifiers and captions follow the same rule.
TEST(Writers, JsonCellsThatReadAsIntegersAreNumbers)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    // The second member is the JSON token itself, so a string carries its quotes there. Both ends
    // of the 64-bit range are listed together with the next value beyond each:
    // 18446744073709551615 is a number, 18446744073709551616 a string.
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"-7", "-7"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"12345", "12345"},
        {"0", "0"},
        {"0042", "\"0042\""},
        {"007", "\"007\""},
        {"+42", "\"+42\""},
        {"-0", "\"-0\""},
        {"18446744073709551616", "\"18446744073709551616\""},
        {"-9223372036854775809", "\"-9223372036854775809\""},
        {"2024-03-05", "\"2024-03-05\""},
        {"1e3", "\"1e3\""},
        {" 1", "\" 1\""},
        {"", "\"\""},
    };
    {
        TJSONReportWriter w(&buffer);
        w.BeginTable("2024", "12");
        w.WriteHeader({"Name", "Total"});
        for (const auto &[cell, written] : cases) {
            w.BeginRow();
            w.WriteCell(QString::fromLatin1(cell));
            // A fixed number beside every tested cell shows that the cell's own form does not
            // affect its neighbour.
            w.WriteIntCell(-3);
            w.EndRow();
        }
    }
    // The writer has been destroyed at this point, which closed the table and the document, so the
    // text can be parsed without an EndTable call.
    const auto doc = nlohmann::json::parse(data.constData(), data.constData() + data.size());
    const auto &table = doc.at("tables").at(0);
    EXPECT_EQ(table.at("id"), 2024);
    EXPECT_EQ(table.at("caption"), 12);
    const auto &rows = table.at("records");
    ASSERT_EQ(rows.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        // dump() gives the value back as JSON text, which tells the number 12345 from the string
        // "12345".
        EXPECT_EQ(rows[i].at("name").dump(), cases[i].second);
        EXPECT_EQ(rows[i].at("total"), -3);
    }
}

// HTML cells carry every character of the value; only the five markup
// characters are escaped.
TEST(Writers, HtmlCellsKeepEveryCharacterButTheFiveEscaped)
{
    // Holds the five markup characters among a tab, a line break, an escape sequence, direction
    // marks and a line separator.
    const QString value = QStringLiteral("a\tb\r\nc\u202Ed\u200Fe\x1b[31m \"<&'>\u2028f");
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    {
        THTMLReportWriter w(&buffer, QStringLiteral("T"));
        // The same value serves as caption and as cell, so both places are held to one escaping
        // rule.
        w.BeginTable("t", value);
        w.WriteHeader({"x"});
        w.BeginRow();
        w.WriteCell(value);
        w.EndRow();
    }
    const QString page = QString::fromUtf8(data);
    const QString escaped = QStringLiteral("a\tb\r\nc\u202Ed\u200Fe\x1b[31m &quot;&lt;&amp;&apos;&gt;\u2028f");
    // Indentation, tags and line end are part of the search text, so nothing may be added or
    // dropped next to the value.
    EXPECT_TRUE(page.contains(QStringLiteral("    <td>") + escaped + QStringLiteral("</td>\r\n"))) << data.constData();
    EXPECT_TRUE(page.contains(QStringLiteral("   <caption>") + escaped + QStringLiteral("</caption>\r\n")))
        << data.constData();
}

// Names from outside in a text report: every character of a caption and a
// cell reaches the file; a column is as wide as its longest entry in
// characters.
TEST(Writers, TextCellsAndCaptionsAreWrittenAsTheyCome)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    {
        TTextReportWriter w(&buffer);
        w.BeginTable("", "Apps\x1b[2J");
        w.WriteHeader({"Name", "n"});
        for (const QString &name : {QStringLiteral("evil\u202Etxt.exe"), QStringLiteral("two\u2028lines"),
                                    QStringLiteral("split\nrow\rhere"), QStringLiteral("\x1b[31mred\x1b[0m")}) {
            w.BeginRow();
            w.WriteCell(name);
            w.WriteCell("1");
            w.EndRow();
        }
        w.EndTable();
    }
    // Entries are aligned to the right. The longest name has 14 characters, its two line breaks
    // included, so the first name with 12 gets two spaces and the second with 9 gets five. Escape
    // sequences count towards the width like other characters.
    const QString expected = "Apps\x1b[2J\r\n"
                             "          Name n\r\n"
                             "============== =\r\n"
                             "  evil\u202Etxt.exe 1\r\n"
                             "     two\u2028lines 1\r\n"
                             "split\nrow\rhere 1\r\n"
                             "  \x1b[31mred\x1b[0m 1\r\n";
    // The three bytes of the byte order mark are checked here and skipped below, so this has to
    // hold first.
    ASSERT_TRUE(data.startsWith("\xEF\xBB\xBF"));
    EXPECT_EQ(QString::fromUtf8(data.mid(3)), expected);
}

TEST(Writers, TextColumnsCountCharactersAndLongTablesSpill)
{
    // Widths in characters: "Zürich" is six wide, the emoji one.
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    {
        TTextReportWriter w(&buffer);
        w.BeginTable("", "Caption");
        w.WriteHeader({"City", "n"});
        w.BeginRow();
        w.WriteCell("Zürich");
        w.WriteCell("😀");
        w.EndRow();
        w.BeginRow(); // a short row gets an empty cell
        w.WriteCell("x");
        w.EndRow();
        // 3 bytes of byte order mark and 9 of "Caption" with its line end may be out already. The
        // rows have to wait, since a column's width is known only after its last entry.
        EXPECT_TRUE(data.size() <= 3 + 9) << "nothing of the table before EndTable";
        w.EndTable();
    }
    // In the last row "x" is padded to six characters, then come the column gap and one space for
    // the missing cell.
    EXPECT_EQ(data, QByteArray("\xEF\xBB\xBF") +
                        QStringLiteral("Caption\r\n  City n\r\n====== =\r\nZürich 😀\r\n     x  \r\n").toUtf8());

    // Enough rows to go through the temporary file; the layout is the same.
    data.clear();
    // clear() empties the array but not the buffer's position; without the seek the second
    // document would start at the old offset.
    buffer.seek(0);
    // The row numbers run up to 119999, which makes the first column six wide. The second is four
    // wide because of its title "Text", not its cells.
    const int rows = 120000;
    {
        TTextReportWriter w(&buffer);
        w.BeginTable("", "");
        w.WriteHeader({"Row", "Text"});
        for (int i = 0; i < rows; ++i) {
            w.BeginRow();
            w.WriteInt64Cell(i);
            w.WriteCell(i % 2 ? QStringLiteral("äbc") : QStringLiteral("x"));
            w.EndRow();
        }
        w.EndTable();
    }
    QByteArray expected = "\xEF\xBB\xBF\r\n   Row Text\r\n====== ====\r\n";
    // Rebuilds each line with the same widths: row 1 is the number 1 after five spaces, the gap,
    // and "äbc" after one space.
    for (int i = 0; i < rows; ++i)
        expected += QStringLiteral("%1 %2\r\n").arg(i, 6).arg(i % 2 ? QStringLiteral("äbc") : QStringLiteral("x"), 4).toUtf8();
    EXPECT_EQ(data.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of about 1.6 MB; the
    // size check before it gives a first hint.
    EXPECT_TRUE(data == expected);
}

TEST(Writers, CellsBeyondTheTitlesAreAnError)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    // The three writers share one buffer, since the test looks at the exception and not at the
    // mixed output.
    TXMLReportWriter xml(&buffer);
    TJSONReportWriter json(&buffer);
    TTextReportWriter text(&buffer);
    // The list type is spelled out because pointers to three different classes would not give a
    // common type by themselves.
    for (TReportWriter *w : std::initializer_list<TReportWriter *>{&xml, &json, &text}) {
        w->BeginTable("", "");
        w->WriteHeader({"a"});
        w->BeginRow();
        w->WriteCell("1");
        // One title allows one cell: the first is accepted, and the second has no column to take
        // its name or width from.
        EXPECT_THROW(w->WriteCell("2"), EReportWriterError);
    }
}

TEST(Writers, XmlElementNamesAreValidNames)
{
    // Letters become lower case and a space a hyphen, while characters not allowed in a name
    // become underscores. A name that would start with a digit or hyphen gets an underscore in
    // front, so "2nd/3rd" gives "_2nd_3rd", and an empty title gives "_".
    const struct {
        const char *title, *name;
    } cases[] = {
        {"Average ping", "average-ping"}, {"ÜBER Größe", "über-größe"}, {"2nd/3rd", "_2nd_3rd"},
        {"", "_"},                        {"a:b<c>", "a_b_c_"},         {"-x", "_-x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TXMLReportWriter::ElementName(QString::fromUtf8(c.title)), QString::fromUtf8(c.name)) << c.title;
    // ColumnKey shares the lower case and the hyphens but not the replacements, so the slash and
    // the leading digit stay.
    EXPECT_EQ(ColumnKey("Average ping"), "average-ping");
    EXPECT_EQ(ColumnKey("2nd/3rd Größe"), "2nd/3rd-größe") << "JSON member names keep every character";
}

TEST(JsonWriter, NumbersAndStrings)
{
    const struct {
        const char *value;
        const char *number; // empty: written as a string
    } cases[] = {
        {"0042", "42"},
        {"-7", "-7"},
        {"+5", "5"},
        {"-0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", ""},
        {"18446744073709551616", ""},
        {"2024-03-05", ""},
        {"", ""},
        {"-", ""},
        {" 1", ""},
        {"0x10", ""},
        {"1.5", ""},
    };
    // The result is the number in its plain form, not a yes or no: "0042" gives 42. As that
    // differs from the text, the report writer keeps such a cell as a string. An empty result
    // covers values beyond the 64-bit range and text that is no integer.
    for (const auto &c : cases)
        EXPECT_EQ(TJsonWriter::IntegerForm(QString::fromUtf8(c.value)), QString::fromUtf8(c.number)) << c.value;

    QString out;
    TJsonWriter::AppendString(out, QStringLiteral("a\"b\\c\td\x01\né/"));
    EXPECT_EQ(out, QStringLiteral("\"a\\\"b\\\\c\\td\\u0001\\né/\""));
}

TEST(JsonWriter, CallsOutOfOrderRaiseTheirMessages)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    // Returns the text of the exception, or an empty string if the call raised none, so a missing
    // error shows up as a mismatch.
    const auto message = [](const std::function<void()> &call) {
        try {
            call();
        } catch (const EReportWriterError &e) {
            return e.message();
        }
        return QString();
    };
    TJsonWriter w(&buffer);
    // The failed calls must leave the writer as it was: the same object goes on to write the
    // document compared at the end, which shows no trace of them.
    EXPECT_EQ(message([&] { w.CloseContainer(); }), "No open array or object to close");
    EXPECT_EQ(message([&] { w.WriteValue("a", "1"); }), "No open container to write a value.");
    w.BeginArray("");
    EXPECT_EQ(message([&] { w.WriteValue("a", "1"); }), "Values can only be written within an object.");
    EXPECT_EQ(message([&] { w.BeginArray("x"); }), "Arrays can only contain objects");
    // Inside an array an object has no name, and from here on values are allowed.
    w.BeginObject("");
    w.WriteNumber("a", "1");
    w.WriteValue("b", "x");
    w.WriteValue("c", "007");
    // WriteNumber writes bare digits for integers alone, so 1.5 ends up quoted, just as "007" does
    // through WriteValue.
    w.WriteNumber("d", "1.5");
    // Closes the object and then the array, so the document is complete while the writer still
    // exists.
    w.CloseAll();
    EXPECT_EQ(data, "[\r\n {\r\n  \"a\": 1,\r\n  \"b\": \"x\",\r\n  \"c\": \"007\",\r\n  \"d\": \"1.5\"\r\n }\r\n]");
}

} // namespace
