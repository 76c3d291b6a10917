#include "tools/GUI.Uptime.h"

namespace flowtally {

TfmUptime::TfmUptime(QWidget *Owner) : TfmPlaceholder(QStringLiteral("fmUptime"), QStringLiteral("Connection Monitor"), Owner) {}

} // namespace flowtally
