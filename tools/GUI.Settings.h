#pragma once
// The settings dialog (so far only its frame): OK applies the settings
// through OnApply, which the main window sets to its ApplySettings.
#include "display/GUI.BaseDialog.h"

#include <functional>

class QAction;
class QLabel;

namespace flowtally {

class TfmSettings : public TfmBaseDialog
{
    Q_OBJECT
public:
    explicit TfmSettings(QWidget *Owner = nullptr);

    QLabel *lbInfo;
    QAction *acManageAdapters;
    // Called after OK, once the settings are saved.
    static std::function<void()> OnApply;
    // Opens the adapter manager modally, owned by the given form (the main
    // window installs it; the button is hidden without it).
    static std::function<void(QWidget *Owner)> OnManageAdapters;

protected:
    void DoOK(bool &CanClose) override;
};

} // namespace flowtally
