#pragma once
// The connection uptime window (so far only its frame).
#include "display/GUI.Placeholder.h"

namespace flowtally {

class TfmUptime : public TfmPlaceholder
{
    Q_OBJECT
public:
    explicit TfmUptime(QWidget *Owner = nullptr);
};

} // namespace flowtally
