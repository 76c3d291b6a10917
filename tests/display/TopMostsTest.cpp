// The windows that give way to dialogs are kept while they live, and only
// then: every show and hide of any window looks through them.
#include "display/GUI.TopMosts.h"

#include <QWidget>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace flowtally;

TEST(TopMosts, OnlyLiveWindowsAreKept)
{
    const int Before = WindowsGivingWay();
    std::vector<std::unique_ptr<QWidget>> Windows;
    for (int I = 0; I < 40; ++I) {
        Windows.push_back(std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowStaysOnTopHint));
        GiveWayToDialogs(Windows.back().get());
        GiveWayToDialogs(Windows.back().get()); // once only
    }
    EXPECT_EQ(WindowsGivingWay(), Before + 40);
    // Graph windows opened and closed again and again.
    Windows.erase(Windows.begin(), Windows.begin() + 30);
    EXPECT_EQ(WindowsGivingWay(), Before + 10);
    Windows.clear();
    EXPECT_EQ(WindowsGivingWay(), Before);
    // A window made where a freed one was is a window of its own.
    auto Next = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    GiveWayToDialogs(Next.get());
    EXPECT_EQ(WindowsGivingWay(), Before + 1);
}
