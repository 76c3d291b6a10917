#pragma once
// A plain window that stands in for a window of the program not written yet:
// its caption and one line saying so. The menu commands that open such a
// window show it like the real one (one instance, brought to the front).
#include <QWidget>

class QLabel;

namespace flowtally {

class TfmPlaceholder : public QWidget
{
    Q_OBJECT
public:
    TfmPlaceholder(const QString &ObjectName, const QString &Caption, QWidget *Owner = nullptr);

    QLabel *lbInfo;
};

} // namespace flowtally
