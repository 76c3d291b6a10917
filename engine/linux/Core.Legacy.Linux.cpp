/*
 * Does nothing on Linux: the hide call just returns false.
 */
#include "engine/Core.Legacy.h"

namespace flowtally {

bool TLegacyDeskBand::HideLegacyDeskBand()
{
    return false;
}

} // namespace flowtally
