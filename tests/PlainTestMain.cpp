// Test entry point of the test programs without Qt's application: a home of
// the process's own, then the tests.
#include "TestHome.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    int Result = 0;
    {
        const flowtally::test::TestHome Home(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        Result = RUN_ALL_TESTS();
    }
    return Result;
}
