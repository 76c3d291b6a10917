/*
 * Makes the panel element for callers that know only the TTaskbarWindow base, and reaches the open
 * windows through the list TfmTaskbar keeps.
 */
#include "display/GUI.Taskbar.h"

#include "display/linux/GUI.Linux.Taskbar.Form.h"
#include "display/linux/GUI.Linux.Taskbar.h"

namespace flowtally {

std::unique_ptr<TTaskbarWindow> CreateTaskbarElement(std::function<void(TTaskbarWindow *Element)> OnCreate)
{
    return std::make_unique<TTaskbarElement>(
        [OnCreate = std::move(OnCreate)](TTaskbarElement *Element) {
            // Calling an empty std::function would throw.
            if (OnCreate)
                OnCreate(Element);
        });
}

void RefreshTaskbarWindows(QObject *Sender)
{
    // A refresh may close windows: the list guards them.
    for (const QPointer<TfmTaskbar> &Bar : TfmTaskbar::Instances())
        if (Bar)
            Bar->Refresh(Sender);
}

bool IsTaskbarWindow(const QWidget *Window)
{
    // A null Window gives false.
    return dynamic_cast<const TfmTaskbar *>(Window) != nullptr;
}

} // namespace flowtally
