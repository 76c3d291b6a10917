#include "tools/GUI.SpeedTest.h"

namespace flowtally {

TfmSpeedTest::TfmSpeedTest(QWidget *Owner) : TfmPlaceholder(QStringLiteral("fmSpeedTest"), QStringLiteral("Speed Test"), Owner) {}

} // namespace flowtally
