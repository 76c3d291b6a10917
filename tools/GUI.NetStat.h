#pragma once
// The connection list window (so far only its frame).
#include "display/GUI.Placeholder.h"

namespace flowtally {

class TfmNetStat : public TfmPlaceholder
{
    Q_OBJECT
public:
    explicit TfmNetStat(QWidget *Owner = nullptr);
};

} // namespace flowtally
