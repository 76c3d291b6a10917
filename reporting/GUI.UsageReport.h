#pragma once
// The usage report window (so far only its frame).
#include "display/GUI.Placeholder.h"

namespace flowtally {

class TfmUsageReport : public TfmPlaceholder
{
    Q_OBJECT
public:
    explicit TfmUsageReport(QWidget *Owner = nullptr);
};

} // namespace flowtally
