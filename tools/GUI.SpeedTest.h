#pragma once
// The speed test window (so far only its frame).
#include "display/GUI.Placeholder.h"

namespace flowtally {

class TfmSpeedTest : public TfmPlaceholder
{
    Q_OBJECT
public:
    explicit TfmSpeedTest(QWidget *Owner = nullptr);
};

} // namespace flowtally
