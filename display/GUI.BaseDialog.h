#pragma once
// Base of the program's modal dialogs: the OK/Cancel row at the bottom, an OK
// hook that may keep the dialog open, the required-field check and extra
// buttons in the row.
#include <QDialog>
#include <QStringList>

#include <initializer_list>

class QLineEdit;
class QPushButton;

namespace flowtally {

class TfmModalButtons;

class TfmBaseDialog : public QDialog
{
    Q_OBJECT
public:
    explicit TfmBaseDialog(QWidget *parent = nullptr);

    // Where a dialog puts its own controls: the area above the button row.
    QWidget *ClientArea() const { return m_client; }

    // Adds a button to the row, left of the others.
    QPushButton *AddButton(const QString &Caption);

    // The first enabled input control (array order) whose text is empty gets
    // the message "<name> is required" and the focus; false then. Controls
    // that hold no text are skipped. A text of blanks counts as filled.
    bool RequireFields(const QList<QWidget *> &Controls, const QStringList &Names);
    // The same, named by the label that each edit is the buddy of.
    bool RequireFields(std::initializer_list<QLineEdit *> Edits);

    TfmModalButtons *fmModalControls;

protected:
    // Creation hook of the descendants; nothing in the base.
    virtual void FormCreate() {}
    // Called on OK; a descendant validates and stores its data here, calling
    // the base first, and clears CanClose to keep the dialog open.
    virtual void DoOK(bool &CanClose);

private:
    void OKButtonClick();

    QWidget *m_client;
};

} // namespace flowtally
