#pragma once
// The settings dialog (so far only its frame): OK applies the settings
// through OnApply, which the main window sets to its ApplySettings.
#include "display/GUI.BaseDialog.h"

#include <functional>

class QLabel;

namespace flowtally {

class TfmSettings : public TfmBaseDialog
{
    Q_OBJECT
public:
    explicit TfmSettings(QWidget *Owner = nullptr);

    QLabel *lbInfo;
    // Called after OK, once the settings are saved.
    static std::function<void()> OnApply;

protected:
    void DoOK(bool &CanClose) override;
};

} // namespace flowtally
