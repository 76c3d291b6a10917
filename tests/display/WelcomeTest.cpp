// The Welcome window offers application monitoring only where the system
// can track connections per application, and opens as designed.
#include "display/GUI.Welcome.h"
#include "engine/Core.ProcessTrack.h"

#include <QRadioButton>
#include <QScreen>
#include <gtest/gtest.h>

using namespace flowtally;

TEST(Welcome, ApplicationModeFollowsTheCollectorSupport)
{
    {
        TfmWelcome Welcome;
        EXPECT_EQ(Welcome.rbModeApplications->isEnabled(), TProcessCollector::IsSupported());
        EXPECT_TRUE(Welcome.rbModeAdapter->isEnabled());
    }
    const auto Saved = TfmWelcome::ApplicationTrackingSupported;
    TfmWelcome::ApplicationTrackingSupported = [] { return false; };
    {
        TfmWelcome Welcome;
        EXPECT_FALSE(Welcome.rbModeApplications->isEnabled());
    }
    TfmWelcome::ApplicationTrackingSupported = Saved;
}

// The window opens at its designed size, 740 x 420, with a dialog border
// (no resizing), centred on the screen.
TEST(Welcome, OpensAtTheDesignedSizeInTheMiddleOfTheScreen)
{
    TfmWelcome Welcome;
    Welcome.show();
    EXPECT_EQ(Welcome.size(), QSize(740, 420));
    EXPECT_EQ(Welcome.minimumSize(), Welcome.maximumSize());
    const QPoint Middle = Welcome.screen()->availableGeometry().center();
    EXPECT_LE((Welcome.frameGeometry().center() - Middle).manhattanLength(), 1)
        << Middle.x() << "," << Middle.y();
}
