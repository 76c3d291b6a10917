// The animated rate bars: segment geometry and shading, and the mover that
// reaches each new value in five steps.
#include "display/GUI.Anibars.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace flowtally;

TEST(AnimatedBar, SegmentsOfAFullBar)
{
    TAnimatedBar Bar;
    Bar.BarColor = 0x0000FF; // red
    Bar.Max = 1000;
    Bar.Position = 1000;
    // 100 high: length 90, 12 full segments and a partial one of 4 pixels.
    const auto S = Bar.Segments(12, 100, 0xFFFFFF);
    ASSERT_EQ(S.size(), 13u);
    EXPECT_EQ(S[0].Rect, QRect(1, 90, 10, 5));
    EXPECT_EQ(S[11].Rect, QRect(1, 13, 10, 5));
    EXPECT_EQ(S[12].Rect, QRect(1, 7, 10, 4));
    // White background: full colour at the bottom, half at the top.
    EXPECT_EQ(S[0].Color, QColor(255, 0, 0));
    EXPECT_EQ(S[11].Color, QColor(128, 0, 0));
    EXPECT_EQ(S[12].Color, QColor(128, 0, 0));
    // Black background: the reverse.
    const auto D = Bar.Segments(12, 100, 0x000000);
    EXPECT_EQ(D[0].Color, QColor(128, 0, 0));
    EXPECT_EQ(D[11].Color, QColor(255, 0, 0));
    EXPECT_EQ(D[12].Color, QColor(255, 0, 0));
}

TEST(AnimatedBar, EmptyAndOverfullBars)
{
    TAnimatedBar Bar;
    Bar.Max = 0;
    Bar.Position = 5;
    EXPECT_TRUE(Bar.Segments(12, 100, 0xFFFFFF).empty());
    Bar.Max = 10;
    Bar.Position = 0;
    EXPECT_TRUE(Bar.Segments(12, 100, 0xFFFFFF).empty());
    Bar.Position = 50; // above the maximum: the bar is full
    EXPECT_EQ(Bar.Segments(12, 100, 0xFFFFFF).size(), 13u);
    // One short segment alone has the full colour; below 3 pixels nothing.
    Bar.BarColor = 0x00FF00;
    Bar.Position = 1; // length 9: one segment, remainder 2
    const auto S = Bar.Segments(12, 100, 0xFFFFFF);
    ASSERT_EQ(S.size(), 1u);
    EXPECT_EQ(S[0].Color, QColor(0, 255, 0));
}

TEST(ProgressBarMover, ReachesTheTargetInFiveStepsAndStays)
{
    TProgressBarMover Mover;
    std::vector<int64_t> Shown;
    Mover.OnStep = [&](TProgressBarMover *, int64_t V) { Shown.push_back(V); };
    Mover.SetTarget(1000);
    for (int I = 0; I < 8; ++I)
        Mover.Step();
    EXPECT_EQ(Shown, (std::vector<int64_t>{200, 400, 600, 800, 1000}));
    // A new target starts from the old one; the counter runs on, so the
    // first step lands on a later fraction when the phase is not 0.
    Shown.clear();
    Mover.Step(); // no change pending: nothing
    Mover.SetTarget(500);
    Mover.Step();
    Mover.Step();
    Mover.SetTarget(0); // starts from 500, counter at 7
    for (int I = 0; I < 5; ++I)
        Mover.Step();
    EXPECT_EQ(Shown, (std::vector<int64_t>{900, 800, 200, 100, 0}));
    // The same new value twice before any step: the bar still goes there.
    Shown.clear();
    Mover.SetTarget(700);
    Mover.SetTarget(700);
    Mover.Step();
    Mover.Step();
    EXPECT_EQ(Shown, (std::vector<int64_t>{700}));
}

TEST(BarPanel, MaximaPassOnlyWhenTheyChangeAndMoversAnimate)
{
    TBarPanel Panel;
    Panel.setAttribute(Qt::WA_DontShowOnScreen);
    Panel.resize(30, 120);
    Panel.BuildBars();
    EXPECT_EQ(Panel.DownloadBar->width(), 13);
    EXPECT_EQ(Panel.UploadBar->geometry(), QRect(17, 0, 13, 120));
    Panel.show();
    Panel.SetDownloadMax(1000);
    EXPECT_EQ(Panel.DownloadBar->Max, 1000u);
    Panel.DownloadBar->Max = 7; // a repeated maximum is not passed again
    Panel.SetDownloadMax(1000);
    EXPECT_EQ(Panel.DownloadBar->Max, 7u);
    Panel.SetDownload(500);
    for (int I = 0; I < 5; ++I)
        Panel.DownloadMover->Step();
    EXPECT_EQ(Panel.DownloadBar->Position, 500u);
}
