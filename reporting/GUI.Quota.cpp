#include "reporting/GUI.Quota.h"

namespace flowtally {

TfmQuota::TfmQuota(QWidget *Owner) : TfmPlaceholder(QStringLiteral("fmQuota"), QStringLiteral("Quota"), Owner) {}

} // namespace flowtally
