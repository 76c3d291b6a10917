#pragma once
// The dark look of every window of the program, switched on once at
// start-up (never off while running). The Linux implementation is
// display/linux/Linux.DarkMode.
#include <QObject>

namespace flowtally {

class TDarkModeSwitch : public QObject
{
public:
    using QObject::QObject;

    // Whether the program can switch to dark: the style it draws with exists.
    virtual bool IsDarkModeSupported() const = 0;
    virtual bool Applied() const = 0;
    // Switches every window to dark, once; nothing when not supported.
    virtual void Apply() = 0;
};

// The platform's dark mode, a child of Owner.
TDarkModeSwitch *CreateDarkMode(QObject *Owner);

} // namespace flowtally
