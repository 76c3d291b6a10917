#include "tools/GUI.NetStat.h"

namespace flowtally {

TfmNetStat::TfmNetStat(QWidget *Owner) : TfmPlaceholder(QStringLiteral("fmNetStat"), QStringLiteral("Netstat"), Owner) {}

} // namespace flowtally
