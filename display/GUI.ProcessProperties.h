#pragma once
// A small window listing name and value pairs about one application.
#include "display/GUI.CommonTree.h"

#include <QWidget>

namespace flowtally {

class TProcessProperty
{
public:
    QString Name;
    QString Value;
};

class TfmProcessProperties : public QWidget
{
    Q_OBJECT
public:
    // A window of Owner's, centred on it; it frees itself when closed.
    explicit TfmProcessProperties(QWidget *Owner);
    ~TfmProcessProperties() override;

    void AddProperty(const QString &Name, const QString &Value);
    // The rows Linux knows of an executable: path, size, modification time,
    // its desktop entry's name and comment, the package that owns it.
    void AddFileProperties(const QString &FileName);

    gui::TBranchlyStringTree *stProperties;

protected:
    void showEvent(QShowEvent *Event) override;

private:
    void FitColumns();
};

} // namespace flowtally
