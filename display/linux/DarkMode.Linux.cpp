/*
 * Binds the platform-neutral dark mode factory to its Linux class.
 */
#include "display/DarkMode.h"

#include "display/linux/Linux.DarkMode.h"

namespace flowtally {

TDarkModeSwitch *CreateDarkMode(QObject *Owner)
{
    return new TDarkMode(Owner);
}

} // namespace flowtally
