#pragma once
// The quota window (so far only its frame).
#include "display/GUI.Placeholder.h"

namespace flowtally {

class TfmQuota : public TfmPlaceholder
{
    Q_OBJECT
public:
    explicit TfmQuota(QWidget *Owner = nullptr);
};

} // namespace flowtally
