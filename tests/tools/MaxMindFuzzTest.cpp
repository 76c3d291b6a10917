// A seeded random mutator over the country database fixtures, built with
// AddressSanitizer: whatever the bytes, the reader answers or raises
// EMMDBError and never reads outside the file.
#include "tools/General.MaxMind.h"

#include "tools/MaxMindFixtures.h"

#include <QFile>

#include <gtest/gtest.h>

#include <random>

using namespace flowtally;

TEST(MaxMindFuzz, MutatedFilesNeverCrash)
{
    ASSERT_FALSE(test::MaxMindFixtureDir().isEmpty());
    std::mt19937 Random(20261214);
    const char *Addresses[] = {"1.2.3.4", "81.2.69.130", "2001:db8::1", "fe80::1", "10.0.0.1", "255.255.255.255"};
    int Answered = 0, Refused = 0;
    for (const char *Name : {"v4-24", "v4-28", "v4-32", "v6-24", "v6-28", "v6-32"}) {
        QFile F(test::MaxMindFixture(Name));
        ASSERT_TRUE(F.open(QIODevice::ReadOnly));
        const QByteArray Original = F.readAll();
        for (int Round = 0; Round < 3000; ++Round) {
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
                    try {
                        Whole = R.LookupAddress(A, V);
                        ++Answered;
                    } catch (const EMMDBError &) {
                        ++Refused;
                    }
                    // The path lookup reads less; where the whole record
                    // decodes, both agree.
                    TMMDBReader::TValue Code;
                    try {
                        const bool Found = R.LookupPath(A, {"country", "iso_code"}, Code);
                        if (Whole) {
                            const bool Has = V.is_object() && V.contains("country") && V["country"].is_object() &&
                                             V["country"].contains("iso_code");
                            EXPECT_EQ(Found, Has);
                            if (Found && Has) {
                                EXPECT_EQ(Code, V["country"]["iso_code"]);
                            }
                        }
                    } catch (const EMMDBError &) {
                        EXPECT_FALSE(Whole);
                    }
                }
            } catch (const EMMDBError &) {
                ++Refused;
            }
        }
    }
    EXPECT_GT(Answered, 0);
    EXPECT_GT(Refused, 0);
}
