#pragma once
// The rate window in the taskbar as the main window drives it. Docking a
// window over the panel is not written yet: the element never finds a
// taskbar, so its window never exists and its creation callback never runs.
#include <functional>

namespace flowtally {

class TTaskbarElement
{
public:
    using TCreated = std::function<void(TTaskbarElement *Element)>;

    explicit TTaskbarElement(TCreated OnCreate);
    ~TTaskbarElement();

    bool WindowExists() const { return false; }
    void ApplySettings();
    void Position();
    // Placed through UI Automation: never on Linux.
    bool IsUIAMode() const { return false; }
    bool CanAnchorLeft() const { return false; }
    bool CanAnchorRight() const { return false; }

private:
    TCreated m_onCreate;
};

} // namespace flowtally
