// The MaxMind DB reader over fixture databases written by the test writer;
// mmdblookup reads the same files as the oracle.
#include "tools/General.MaxMind.h"

#include "Readiness.h"

#include "tools/MaxMindFixtures.h"

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace flowtally;
using flowtally::test::MaxMindFixture;

namespace {

// What mmdblookup says the country code of an address is ("" for none).
QString OracleCountry(const QString &File, const QString &Address)
{
    // No result is checked here: if the tool can't start or runs out of time, the output holds no
    // match and the answer is "". Rows that expect a country then fail, while rows that expect
    // none still agree.
    QProcess p;
    p.start(QStringLiteral("mmdblookup"), {"--file", File, "--ip", Address, "country", "iso_code"});
    p.waitForFinished(flowtally::test::kReadyMs);
    // The pattern takes the quoted text right before the type tag, so output such as "AU"
    // <utf8_string> gives AU.
    const QRegularExpressionMatch m = QRegularExpression("\"([^\"]*)\" <utf8_string>").match(QString::fromUtf8(p.readAllStandardOutput()));
    return m.hasMatch() ? m.captured(1) : QString();
}

// Decodes the whole record and picks the code out of it. "" stands for an address without a
// record; a record without a country code makes get() throw, so use it just with fixtures whose
// records have one.
QString Country(const TMMDBReader &R, const QString &Address)
{
    TMMDBReader::TValue V;
    if (!R.LookupAddress(Address, V))
        return QString();
    return QString::fromStdString(V["country"]["iso_code"].get<std::string>());
}

// The same through the path lookup the flag cache uses.
QString CountryByPath(const TMMDBReader &R, const QString &Address)
{
    TMMDBReader::TValue V;
    if (!R.LookupPath(Address, {"country", "iso_code"}, V))
        return QString();
    return QString::fromStdString(V.get<std::string>());
}

// And through the text lookup, which reads nothing but a short text.
QString CountryByText(const TMMDBReader &R, const QString &Address)
{
    // The limit of 2 is just enough for a country code; a longer text at that path would throw
    // instead of being cut.
    std::string Text;
    if (!R.LookupText(Address, {"country", "iso_code"}, 2, Text))
        return QString();
    return QString::fromStdString(Text);
}

// Turns a reader error into its message so that a test can compare it. Other exception types pass
// through and fail the test, and the text for "no error" keeps a quiet run apart from an error
// with an empty message.
QString ErrorOf(const std::function<void()> &Action)
{
    try {
        Action();
    } catch (const EMMDBError &E) {
        return E.message();
    }
    return QStringLiteral("(no error)");
}

} // namespace

TEST(MaxMind, LookupsAgreeWithMmdblookupForEveryTreeAndRecordSize)
{
    ASSERT_FALSE(test::MaxMindFixtureDir().isEmpty()) << "the fixture writer failed";
    struct Case { const char *Address; const char *Country; bool V6Only; };
    const std::vector<Case> Cases = {
        {"1.2.3.4", "AU", false},       {"1.2.3.255", "AU", false},    {"1.2.4.0", "", false},
        {"10.200.0.1", "ZZ", false},    {"81.2.69.130", "GB", false},  {"81.2.69.127", "", false},
        {"203.0.113.7", "JP", false},   {"203.0.113.8", "", false},    {"0.0.0.0", "", false},
        {"255.255.255.255", "", false}, {"2001:db8::1", "DE", true},   {"2001:db9::1", "", true},
        {"fe80::1:2", "FR", true},      {"::1", "", true},             {"::", "", true},
    };
    // Six files, v4-24 to v6-32. The IPv4 rows run against the IPv6 trees too, where the reader
    // has to find the IPv4 part of the tree first.
    for (int V : {4, 6})
        for (int Size : {24, 28, 32}) {
            const QString File = MaxMindFixture(QStringLiteral("v%1-%2").arg(V).arg(Size));
            SCOPED_TRACE(File.toStdString());
            const auto R = TMMDBReader::Open(File);
            EXPECT_EQ(R->RecordSize(), Size);
            EXPECT_EQ(R->IpVersion(), V);
            for (const Case &C : Cases) {
                if (C.V6Only && V == 4)
                    continue;
                SCOPED_TRACE(C.Address);
                const QString Ours = Country(*R, C.Address);
                EXPECT_EQ(Ours, QString::fromLatin1(C.Country));
                // The fixed table and the oracle are both compared, so a mistake in the fixture
                // writer can't hide behind a reader that shares it.
                EXPECT_EQ(Ours, OracleCountry(File, C.Address));
                EXPECT_EQ(Country(*R, C.Address), Ours); // a second lookup gives the same
                EXPECT_EQ(CountryByPath(*R, C.Address), Ours);
                EXPECT_EQ(CountryByText(*R, C.Address), Ours);
            }
            // An IPv6 address in an IPv4 tree is an error and not a miss, for the whole-record
            // lookup as for the path lookup.
            if (V == 4) {
                EXPECT_EQ(ErrorOf([&] { Country(*R, "2001:db8::1"); }), QStringLiteral("Cannot lookup IPv6 in IPv4 database"));
                EXPECT_EQ(ErrorOf([&] { CountryByPath(*R, "2001:db8::1"); }),
                          QStringLiteral("Cannot lookup IPv6 in IPv4 database"));
            }
        }
}

TEST(MaxMind, DecodesEveryTypeAndPointerSize)
{
    const auto R = TMMDBReader::Open(MaxMindFixture("types"));
    TMMDBReader::TValue V;
    ASSERT_TRUE(R->LookupAddress("1.2.3.4", V));
    EXPECT_EQ(V["string"], "héllo");
    EXPECT_EQ(V["double"], 3.25);
    EXPECT_EQ(V["uint16"], 65535);
    // The smaller integer comes out as a signed number and uint32 as an unsigned one, so code that
    // asks for the number's kind depends on this difference.
    EXPECT_TRUE(V["uint16"].is_number_integer() && !V["uint16"].is_number_unsigned());
    // 4000000000 lies above the largest signed 32-bit value, 2147483647, so a decoder that goes
    // through a signed int would give a negative number.
    EXPECT_EQ(V["uint32"].get<uint64_t>(), 4000000000u);
    EXPECT_TRUE(V["uint32"].is_number_unsigned());
    EXPECT_EQ(V["uint64"].get<uint64_t>(), UINT64_MAX);
    EXPECT_EQ(V["uint128"], TMMDBReader::TValue::array({5u, 1u})); // 2^64 + 5: low half first
    EXPECT_EQ(V["true"], true);
    EXPECT_EQ(V["false"], false);
    EXPECT_EQ(V["array"].dump(), R"([1,"two",[3]])");
    EXPECT_TRUE(V["empty_map"].is_object() && V["empty_map"].empty());
    // The two lengths need different size encodings: 300 is 285 + 15 with two extra size bytes,
    // 70000 is 65821 + 4179 with three.
    EXPECT_EQ(V["long"].get<std::string>(), std::string(300, 'x'));
    EXPECT_EQ(V["longer"].get<std::string>(), std::string(70000, 'y'));
    EXPECT_EQ(V["ptr0"], "near");
    EXPECT_EQ(V["ptr1"], "beyond 2 KB");
    EXPECT_EQ(V["ptr2"], "beyond 512 KB");
    EXPECT_EQ(V["ptr3"], "near");
    EXPECT_EQ(V["after"], "still read"); // decoding goes on after each pointer
    // A large map keeps the file's order; a repeated key its first place
    // and its last value.
    ASSERT_EQ(V["wide"].size(), 1000u);
    EXPECT_EQ(V["wide"].begin().key(), "k0");
    // k5 occurs twice in the file. Its place stays the sixth, counted from k0, while its value is
    // the later one.
    EXPECT_EQ(std::next(V["wide"].begin(), 5).key(), "k5");
    EXPECT_EQ(V["wide"]["k5"], "again");
    EXPECT_EQ(V["wide"]["k999"], 999);
    EXPECT_EQ(R->Metadata()["database_type"], "Flowtally-Test");
}

TEST(MaxMind, PathLookupsGiveWhatTheWholeRecordHolds)
{
    const auto R = TMMDBReader::Open(MaxMindFixture("types"));
    TMMDBReader::TValue Whole;
    ASSERT_TRUE(R->LookupAddress("1.2.3.4", Whole));
    ASSERT_TRUE(Whole.is_object());
    // Every entry, pointers included, and what lies after each.
    for (const auto &[Key, Value] : Whole.items()) {
        SCOPED_TRACE(Key);
        TMMDBReader::TValue V;
        ASSERT_TRUE(R->LookupPath("1.2.3.4", {Key}, V));
        EXPECT_EQ(V, Value);
    }
    TMMDBReader::TValue V;
    // An empty path stops at the record itself, so it gives the whole of it.
    EXPECT_TRUE(R->LookupPath("1.2.3.4", {}, V));
    EXPECT_EQ(V, Whole);
    // A missing key and a step into something that isn't a map both give false, without an
    // exception. The step "0" into the array shows that a path doesn't index arrays.
    EXPECT_FALSE(R->LookupPath("1.2.3.4", {"no such key"}, V));
    EXPECT_FALSE(R->LookupPath("1.2.3.4", {"string", "x"}, V)); // not a map
    EXPECT_FALSE(R->LookupPath("1.2.3.4", {"array", "0"}, V));
    EXPECT_FALSE(R->LookupPath("1.2.3.4", {"empty_map", "x"}, V));
    EXPECT_TRUE(R->LookupPath("1.2.3.4", {"wide", "k5"}, V));
    EXPECT_EQ(V, "again");

    // The text lookup takes a text up to its limit, through pointers, and
    // refuses anything else where it looks.
    std::string Text;
    // Text is nullptr where the lookup has to throw. The limit counts bytes of UTF-8: "héllo" has
    // five letters but six bytes, so 6 passes and 5 is refused; "beyond 2 KB" passes at 11 and not
    // at 10.
    struct TextCase { std::vector<std::string> Path; size_t Max; const char *Text; };
    for (const TextCase &C : {TextCase{{"string"}, 6, "héllo"}, TextCase{{"ptr1"}, 11, "beyond 2 KB"},
                              TextCase{{"string"}, 5, nullptr}, TextCase{{"ptr1"}, 10, nullptr},
                              TextCase{{"longer"}, 8, nullptr}, TextCase{{"array"}, 8, nullptr},
                              TextCase{{"uint16"}, 8, nullptr}, TextCase{{"empty_map"}, 8, nullptr}}) {
        SCOPED_TRACE(C.Path[0] + " " + std::to_string(C.Max));
        // The ASSERT leaves just the lambda when it fails; the checks below still run for this
        // case.
        const QString Error = ErrorOf([&] { ASSERT_TRUE(R->LookupText("1.2.3.4", {C.Path[0]}, C.Max, Text)); });
        if (C.Text) {
            EXPECT_EQ(Error, QStringLiteral("(no error)"));
            EXPECT_EQ(Text, C.Text);
        } else
            EXPECT_TRUE(Error.contains("no text of at most")) << Error.toStdString();
    }
    // An absent key stays a plain false here as well; the exception is kept for a value that is
    // there but doesn't fit.
    EXPECT_FALSE(R->LookupText("1.2.3.4", {"no such key"}, 8, Text));
    // An address without a record.
    const auto Countries = TMMDBReader::Open(MaxMindFixture("v6-24"));
    EXPECT_FALSE(Countries->LookupPath("1.2.4.0", {"country"}, V));
    ASSERT_TRUE(Countries->LookupPath("81.2.69.130", {"country"}, V));
    EXPECT_EQ(V["iso_code"], "GB");
}

TEST(MaxMind, AddressTexts)
{
    struct Case { const char *Text; const char *Hex; };
    for (const Case &C : {Case{"10.0.0.1", "0a000001"}, Case{"10.1", "0a010000"}, Case{"1.2.3.4.5", "01020304"},
                          Case{"fe80::1:2", "fe800000000000000000000000010002"},
                          Case{"::", "00000000000000000000000000000000"},
                          Case{"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
                          Case{"2001:db8::", "20010db8000000000000000000000000"}, Case{"1.2.3.4.", "01020304"},
                          Case{"001.02.3.255", "010203ff"}})
        EXPECT_EQ(TMMDBReader::ParseAddress(C.Text).toHex(), QByteArray(C.Hex)) << C.Text;
    // A trailing dot is refused after three parts though it is accepted after four. 256 exceeds a
    // byte, and 99999999999 would overflow a 32-bit integer before any range check on the result.
    for (const char *Bad : {"localhost", "", "1.2.3.256", "1.x.3.4", "1..3.4", "12345::1", "g::1", "-1.2.3.4",
                             "1.2.3.", ".1.2.3", "99999999999.1.1.1", "1.2..", "."})
        EXPECT_EQ(ErrorOf([&] { TMMDBReader::ParseAddress(Bad); }), QStringLiteral("Invalid address format")) << Bad;
}

TEST(MaxMind, DamagedFilesGiveClearErrors)
{
    struct Case { const char *File; const char *Error; bool AtLookup; };
    // An empty error text accepts any message of the reader. AtLookup marks files whose damage
    // lies in the data, which is decoded at the lookup.
    const std::vector<Case> Cases = {
        {"bad-no-marker", "Cannot find metadata", false},
        {"bad-marker-only", "", false},
        {"bad-marker-far", "Cannot find metadata", false},
        {"bad-minor-1", "Unknown database version", false},
        {"bad-record-26", "Unsupported record size 26", false},
        {"bad-meta-not-map", "not a map", false},
        {"bad-nodes-past-end", "search tree is larger", false},
        {"bad-truncated-meta", "", false},
        {"bad-data-int32", "Unknown data type 8", true},
        {"bad-data-size-past-end", "past the end", true},
        {"bad-data-pointer-past-end", "past the end", true},
        {"bad-data-pointer-loop", "nests too deeply", true},
        {"bad-data-deep", "nests too deeply", true},
        {"bad-data-uint16-too-wide", "a number of 3 bytes", true},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.File);
        const QString Error = ErrorOf([&] {
            const auto R = TMMDBReader::Open(MaxMindFixture(C.File));
            if (C.AtLookup) {
                TMMDBReader::TValue V;
                R->LookupAddress("1.2.3.4", V);
            }
        });
        // Needed beside the next check, since an empty expected text is contained in "(no error)"
        // too.
        EXPECT_NE(Error, QStringLiteral("(no error)"));
        EXPECT_TRUE(Error.contains(QString::fromLatin1(C.Error))) << Error.toStdString();
    }
    // Every prefix of a good file is refused or answers; none reads outside.
    QFile Good(MaxMindFixture("v6-28"));
    ASSERT_TRUE(Good.open(QIODevice::ReadOnly));
    const QByteArray Bytes = Good.readAll();
    for (qsizetype Cut = 0; Cut < Bytes.size(); ++Cut) {
        // left() copies the bytes into a buffer of their own, so a read past the cut can't quietly
        // find the rest of the good file. The buffer is declared outside the try block and
        // outlives the reader that points into it.
        const QByteArray Part = Bytes.left(Cut);
        try {
            TMMDBReader R(reinterpret_cast<const uint8_t *>(Part.constData()), size_t(Part.size()));
            TMMDBReader::TValue V;
            // The answer is ignored on purpose: a short file may give a record, a miss or an
            // EMMDBError. Any other exception leaves the loop and fails the test.
            R.LookupAddress("2001:db8::1", V);
        } catch (const EMMDBError &) {
        }
    }
}
