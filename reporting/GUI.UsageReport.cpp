#include "reporting/GUI.UsageReport.h"

namespace flowtally {

TfmUsageReport::TfmUsageReport(QWidget *Owner) : TfmPlaceholder(QStringLiteral("fmUsageReport"), QStringLiteral("Usage Report"), Owner) {}

} // namespace flowtally
