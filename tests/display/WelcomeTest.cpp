// The Welcome window offers application monitoring only where the system
// can track connections per application.
#include "display/GUI.Welcome.h"
#include "engine/Core.ProcessTrack.h"

#include <QRadioButton>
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
