// Libraries opened at their first use: a library or a function that is not
// there is an error that names it, never a crash; one that is there is
// opened once and its functions called.
#include "engine/General.Exception.h"
#include "engine/General.OnDemand.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace flowtally;

namespace {

QString ErrorOf(TOnDemandLibrary &Library, const char *Name)
{
    try {
        Library.Symbol(Name);
    } catch (const Exception &e) {
        return e.message();
    }
    return QString();
}

TEST(OnDemand, WhatIsMissingIsNamedAndWhatIsThereIsCalled)
{
    TOnDemandLibrary missing("libflowtally-none.so.0");
    EXPECT_TRUE(ErrorOf(missing, "anything").contains(QLatin1String("libflowtally-none.so.0")));
    EXPECT_FALSE(missing.IsLoaded());

    // The C library: loaded in every program.
    TOnDemandLibrary libc("libc.so.6");
    EXPECT_TRUE(ErrorOf(libc, "flowtally_no_such_function").contains(QLatin1String("flowtally_no_such_function")));
    const auto length = OnDemandFunction<size_t (*)(const char *)>(libc, "strlen");
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("flowtally"), 9u);
    EXPECT_TRUE(libc.IsLoaded());
}

} // namespace
