// The reader against hostile country databases, built with AddressSanitizer:
// files made to cost one lookup as much as they can, and a seeded random
// mutator over the fixtures. Whatever the bytes, the reader answers or
// raises EMMDBError, never reads outside the file, and one lookup stays
// within its bounds of work and memory.
#include "tools/General.MaxMind.h"

#include "tools/MaxMindFixtures.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

using namespace flowtally;

namespace {

// What one lookup may cost: well under 1 MB read and built, and the work of
// a few thousand values.
void ExpectBounded(const TMMDBCost &Cost, const std::string &What)
{
    EXPECT_LE(Cost.BytesRead + Cost.BytesBuilt, 1024u * 1024u) << What;
    EXPECT_LE(Cost.Values, TMMDBCost::kMaxValues) << What;
    EXPECT_LE(Cost.Pointers, TMMDBCost::kMaxPointers) << What;
}

QByteArray ReadFixture(const char *Name)
{
    QFile F(test::MaxMindFixture(Name));
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
}

} // namespace

TEST(MaxMindFuzz, HostileFilesCostLittlePerLookup)
{
    ASSERT_FALSE(test::MaxMindFixtureDir().isEmpty());
    using Clock = std::chrono::steady_clock;
    // What each file gives for 1.2.3.4: the whole record, the country code
    // through the path lookup and through the text lookup ("" refused).
    struct Case { const char *File; bool Whole; bool Path; const char *Code; };
    const std::vector<Case> Cases = {
        {"hostile-fanout", false, false, ""},
        {"hostile-fanout-beside", false, false, ""},
        {"hostile-long-code", true, true, ""},
        {"hostile-many-keys", false, false, ""},
        {"hostile-huge-count", false, false, ""},
        {"hostile-fanout-keys", false, true, "DE"},
        {"v6-28", true, true, "AU"},
    };
    for (const Case &C : Cases) {
        const QByteArray File = ReadFixture(C.File);
        ASSERT_FALSE(File.isEmpty()) << C.File;
        TMMDBReader R(reinterpret_cast<const uint8_t *>(File.constData()), size_t(File.size()));
        const std::function<bool(TMMDBCost &)> Lookups[] = {
            [&](TMMDBCost &Cost) { TMMDBReader::TValue V; return R.LookupAddress("1.2.3.4", V, &Cost); },
            [&](TMMDBCost &Cost) { TMMDBReader::TValue V; return R.LookupPath("1.2.3.4", {"country", "iso_code"}, V, &Cost); },
            [&](TMMDBCost &Cost) {
                std::string Code;
                const bool Found = R.LookupText("1.2.3.4", {"country", "iso_code"}, 8, Code, &Cost);
                EXPECT_EQ(Code, C.Code) << C.File;
                return Found;
            },
        };
        const bool Expected[] = {C.Whole, C.Path, *C.Code != 0};
        for (int L = 0; L < 3; ++L) {
            const std::string What = std::string(C.File) + " lookup " + std::to_string(L);
            // The fastest of a few runs: a loaded machine may hold up any
            // one of them, but none takes 50 times the millisecond allowed.
            auto Best = Clock::duration::max();
            for (int Run = 0; Run < 5; ++Run) {
                TMMDBCost Cost;
                const auto Start = Clock::now();
                bool Answered = false;
                try {
                    Answered = Lookups[L](Cost);
                } catch (const EMMDBError &) {
                }
                Best = std::min(Best, Clock::now() - Start);
                EXPECT_EQ(Answered, Expected[L]) << What;
                ExpectBounded(Cost, What);
            }
            EXPECT_LT(Best, std::chrono::milliseconds(50)) << What;
        }
    }
    // The country code's lookup reads what it needs, not the long text
    // that stands where a code belongs.
    const QByteArray Long = ReadFixture("hostile-long-code");
    TMMDBReader R(reinterpret_cast<const uint8_t *>(Long.constData()), size_t(Long.size()));
    TMMDBCost Cost;
    std::string Code;
    EXPECT_THROW(R.LookupText("1.2.3.4", {"country", "iso_code"}, 8, Code, &Cost), EMMDBError);
    EXPECT_LT(Cost.BytesRead, 1024u);
    EXPECT_EQ(Cost.BytesBuilt, 0u);
}

TEST(MaxMindFuzz, MutatedFilesNeverCrash)
{
    ASSERT_FALSE(test::MaxMindFixtureDir().isEmpty());
    std::mt19937 Random(20261214);
    const char *Addresses[] = {"1.2.3.4", "81.2.69.130", "2001:db8::1", "fe80::1", "10.0.0.1", "255.255.255.255"};
    struct File { const char *Name; int Rounds; };
    int Answered = 0, Refused = 0;
    for (const File &Fx : {File{"v4-24", 3000}, File{"v4-28", 3000}, File{"v4-32", 3000}, File{"v6-24", 3000},
                           File{"v6-28", 3000}, File{"v6-32", 3000}, File{"hostile-fanout", 100},
                           File{"hostile-fanout-keys", 100}, File{"hostile-many-keys", 30}}) {
        const QByteArray Original = ReadFixture(Fx.Name);
        ASSERT_FALSE(Original.isEmpty()) << Fx.Name;
        for (int Round = 0; Round < Fx.Rounds; ++Round) {
            // An exact-size copy, so a read past the end is caught.
            std::vector<uint8_t> Bytes(Original.begin(), Original.end());
            const int Changes = 1 + int(Random() % 8);
            for (int I = 0; I < Changes; ++I) {
                const size_t At = Random() % Bytes.size();
                switch (Random() % 3) {
                case 0: Bytes[At] = uint8_t(Random()); break;
                case 1: Bytes[At] ^= uint8_t(1u << (Random() % 8)); break;
                default: Bytes.resize(std::max<size_t>(1, At)); break;
                }
            }
            try {
                TMMDBReader R(Bytes.data(), Bytes.size());
                for (const char *A : Addresses) {
                    TMMDBReader::TValue V;
                    bool Whole = false;
                    TMMDBCost WholeCost, PathCost, TextCost;
                    try {
                        Whole = R.LookupAddress(A, V, &WholeCost);
                        ++Answered;
                    } catch (const EMMDBError &) {
                        ++Refused;
                    }
                    ExpectBounded(WholeCost, Fx.Name);
                    const bool HasCode = Whole && V.is_object() && V.contains("country") && V["country"].is_object() &&
                                         V["country"].contains("iso_code");
                    // The path lookup reads less; where the whole record
                    // decodes, both agree.
                    TMMDBReader::TValue Code;
                    try {
                        const bool Found = R.LookupPath(A, {"country", "iso_code"}, Code, &PathCost);
                        if (Whole) {
                            EXPECT_EQ(Found, HasCode);
                            if (Found && HasCode) {
                                EXPECT_EQ(Code, V["country"]["iso_code"]);
                            }
                        }
                    } catch (const EMMDBError &) {
                        EXPECT_FALSE(Whole);
                    }
                    ExpectBounded(PathCost, Fx.Name);
                    // So does the text lookup where the code is a short text.
                    std::string Text;
                    try {
                        const bool Found = R.LookupText(A, {"country", "iso_code"}, 8, Text, &TextCost);
                        if (Whole) {
                            EXPECT_EQ(Found, HasCode);
                            if (Found && HasCode) {
                                EXPECT_EQ(Text, V["country"]["iso_code"].get<std::string>());
                            }
                        }
                    } catch (const EMMDBError &) {
                        const auto &Value = HasCode ? V["country"]["iso_code"] : TMMDBReader::TValue();
                        EXPECT_FALSE(HasCode && Value.is_string() && Value.get_ref<const std::string &>().size() <= 8);
                    }
                    ExpectBounded(TextCost, Fx.Name);
                }
            } catch (const EMMDBError &) {
                ++Refused;
            }
        }
    }
    EXPECT_GT(Answered, 0);
    EXPECT_GT(Refused, 0);
}
