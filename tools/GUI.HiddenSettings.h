#pragma once
// The editor of the rarely needed options (the settings' hidden part) as a
// list of names and values. There is no OK or Cancel: every value is read
// back into the settings object when the editor is destroyed, and saved by
// the next save of the settings. A value of the wrong kind or out of range
// is refused with a message when it is entered.
#include <QDialog>

class QTableWidget;

namespace flowtally {

class TfmHiddenSettings : public QDialog
{
    Q_OBJECT
public:
    explicit TfmHiddenSettings(QWidget *Owner = nullptr);
    ~TfmHiddenSettings() override;

    enum { rowSmoothGraph, rowMeanSamples, rowNumberOfDecimals, rowThousandSeparator, rowGraphDataFile,
           rowGraphDataPeriod, rowCustomRanges, rowOriginAxis, kRowCount };

    QTableWidget *veHiddenSettings;

    // The value cell's text.
    QString Value(int Row) const;
    // Checks Text for the row; on success the cell takes it, otherwise the
    // reason is shown in an error box and false returned.
    bool SetValue(int Row, const QString &Text);
    // The check alone (only the custom LAN ranges are checked as they are
    // entered): an empty result means valid.
    static QString CheckValue(int Row, const QString &Text);
    // Whether the row's value differs from its default (shown in bold).
    bool IsChanged(int Row) const;

    // Boolean texts: true/false, yes/no, on/off in any case, or an integer
    // (0 false); false for anything else.
    static bool TryStrToBool(const QString &Text, bool &Value);
    static QString BoolToStr(bool Value) { return Value ? QStringLiteral("True") : QStringLiteral("False"); }

private:
    void FormCreate();
    void FormDestroy();
    void UpdateBold(int Row);
};

} // namespace flowtally
