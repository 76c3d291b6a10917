/*
 * Shows the hidden settings as a table of names and texts and turns the texts back into typed
 * values when the dialog is destroyed. FormCreate fills the table from the settings object and
 * FormDestroy writes it back; in between, the cells are the only place where edits live. An edit
 * goes from the delegate through SetValue, which checks it, stores it in the cell and refreshes
 * the bold mark. Text that can't be read as its row's type is not an error on the way back but
 * gives way to a fallback value.
 */
#include "tools/GUI.HiddenSettings.h"

#include "display/GUI.Dialogs.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

namespace flowtally {

namespace {

struct TRowDef
{
    const char *Name;
    enum { Bool, Int, Text, Ranges } Kind;
    const char *Default;
};

// Indexed by row number, so the order must match the row constants in the header and the Values
// array in FormCreate. A new option needs an entry in all three, besides its line in FormDestroy
// and its case in IsChanged.
const TRowDef kRows[TfmHiddenSettings::kRowCount] = {
    {"Smooth graph", TRowDef::Bool, "True"},
    {"Mean samples", TRowDef::Int, "5"},
    {"Number of decimals", TRowDef::Int, "0"},
    {"Thousand separator", TRowDef::Bool, "True"},
    {"Graph data file", TRowDef::Text, ""},
    {"Graph data period", TRowDef::Int, "1"},
    {"Custom LAN ranges", TRowDef::Ranges, ""},
    {"Y-axis at graph origin", TRowDef::Bool, "True"},
};

// Unreadable text counts as true, which is the default of the three Boolean rows. So "0" and "off"
// give false, while "maybe" or an empty cell gives true.
bool ReadBool(const QString &Text)
{
    bool Value = true;
    if (!TfmHiddenSettings::TryStrToBool(Text, Value))
        return true;
    return Value;
}

// A 32-bit integer, Fallback when the text is none.
qint32 ReadInt(const QString &Text, qint32 Fallback)
{
    bool Ok = false;
    // Surrounding blanks are accepted, but the rest must be a whole number in range: "12abc" and
    // "3000000000" both yield the fallback.
    const qint32 V = Text.trimmed().toInt(&Ok);
    return Ok ? V : Fallback;
}

// Pick lists for the Boolean rows; every other value cell edits as text.
// A refused entry leaves the cell as it was.
class THiddenDelegate : public QStyledItemDelegate
{
public:
    // The form is both the parent, which deletes the delegate, and the target of the edits.
    explicit THiddenDelegate(TfmHiddenSettings *Form) : QStyledItemDelegate(Form), m_form(Form) {}

    QWidget *createEditor(QWidget *Parent, const QStyleOptionViewItem &Option, const QModelIndex &Index) const override
    {
        if (kRows[Index.row()].Kind == TRowDef::Bool) {
            auto *Combo = new QComboBox(Parent);
            // Editable, so that the other accepted spellings, such as "yes" or "0", can be typed
            // as well as picked.
            Combo->setEditable(true);
            Combo->addItems({QStringLiteral("True"), QStringLiteral("False")});
            return Combo;
        }
        QWidget *Editor = QStyledItemDelegate::createEditor(Parent, Option, Index);
        // No more than the settings keep.
        const char *Key = Index.row() == TfmHiddenSettings::rowGraphDataFile ? "GraphDataFile"
                          : Index.row() == TfmHiddenSettings::rowCustomRanges ? "CustomRanges"
                                                                              : nullptr;
        // Rows without a key have no length limit here, and an editor that is not a line edit is
        // left alone.
        if (auto *Line = qobject_cast<QLineEdit *>(Editor); Line && Key)
            Line->setMaxLength(TSettings::TextBound(QLatin1String(Key)));
        return Editor;
    }
    void setEditorData(QWidget *Editor, const QModelIndex &Index) const override
    {
        if (auto *Combo = qobject_cast<QComboBox *>(Editor)) {
            // Sets the text rather than an index, so a cell holding "yes" is shown as it is
            // although the list has no such item.
            Combo->setCurrentText(Index.data().toString());
            return;
        }
        QStyledItemDelegate::setEditorData(Editor, Index);
    }
    // Goes through the form instead of writing to the model, so that the check and the bold mark
    // are not bypassed. When SetValue refuses the text, nothing is written and the cell keeps its
    // old value.
    void setModelData(QWidget *Editor, QAbstractItemModel *, const QModelIndex &Index) const override
    {
        QString Text;
        if (auto *Combo = qobject_cast<QComboBox *>(Editor))
            Text = Combo->currentText();
        else
            Text = Editor->property("text").toString();
        // Opening and leaving a cell without a change does nothing, so it can't raise an error box
        // either.
        if (Text != m_form->Value(Index.row()))
            m_form->SetValue(Index.row(), Text);
    }

private:
    TfmHiddenSettings *m_form;
};

} // namespace

TfmHiddenSettings::TfmHiddenSettings(QWidget *Owner) : QDialog(Owner)
{
    setObjectName(QStringLiteral("fmHiddenSettings"));
    setWindowTitle(QStringLiteral("Hidden Settings"));
    resize(600, 500);
    auto *Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(15, 15, 15, 15);
    veHiddenSettings = new QTableWidget(kRowCount, 2, this);
    veHiddenSettings->setObjectName(QStringLiteral("veHiddenSettings"));
    veHiddenSettings->setHorizontalHeaderLabels({QStringLiteral("Parameter"), QStringLiteral("Value")});
    veHiddenSettings->verticalHeader()->hide();
    veHiddenSettings->setSelectionBehavior(QAbstractItemView::SelectRows);
    veHiddenSettings->setSelectionMode(QAbstractItemView::SingleSelection);
    veHiddenSettings->setEditTriggers(QAbstractItemView::AllEditTriggers);
    veHiddenSettings->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    veHiddenSettings->setColumnWidth(0, 290);
    veHiddenSettings->setColumnWidth(1, 276);
    // A view does not take ownership of its delegate, hence the form as its parent.
    veHiddenSettings->setItemDelegateForColumn(1, new THiddenDelegate(this));
    Layout->addWidget(veHiddenSettings);
    FormCreate();
}

TfmHiddenSettings::~TfmHiddenSettings()
{
    // The table is a child widget and is deleted only later, by the base class destructor, so its
    // cells can still be read here.
    FormDestroy();
}

void TfmHiddenSettings::FormCreate()
{
    const THidden &H = *Settings().Hidden;
    // Listed in row order, because the loop below pairs each text with its row by position.
    const QString Values[kRowCount] = {
        BoolToStr(H.SmoothGraph),        QString::number(H.MeanSamples),     QString::number(H.NumberOfDecimals),
        BoolToStr(H.ThousandSeparator), H.GraphDataFile,                    QString::number(H.GraphDataPeriod),
        H.CustomRanges,                  BoolToStr(H.OriginAxis)};
    for (int Row = 0; Row < kRowCount; ++Row) {
        auto *Name = new QTableWidgetItem(Lang().Translate(QString::fromLatin1(kRows[Row].Name)));
        // Leaving out the editable flag keeps the name column read-only despite the edit triggers
        // set for the whole table.
        Name->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        veHiddenSettings->setItem(Row, 0, Name);
        veHiddenSettings->setItem(Row, 1, new QTableWidgetItem(Values[Row]));
        // Needs both cells in place, as it reads the value and sets the font of the two.
        UpdateBold(Row);
    }
}

void TfmHiddenSettings::FormDestroy()
{
    THidden &H = *Settings().Hidden;
    H.SmoothGraph = ReadBool(Value(rowSmoothGraph));
    // Stored unsigned, read as signed by the rate histories.
    H.MeanSamples = quint32(ReadInt(Value(rowMeanSamples), 5));
    // Beyond what a double holds, decimals only cost: a number of thousands
    // of them would make every volume text a page long.
    H.NumberOfDecimals = std::clamp<qint32>(ReadInt(Value(rowNumberOfDecimals), 0), 0, 15);
    H.ThousandSeparator = ReadBool(Value(rowThousandSeparator));
    H.GraphDataFile = Value(rowGraphDataFile);
    // "0" is stored as 1, "5000" as 3600, and text that is no number as 1.
    H.GraphDataPeriod = std::clamp<qint32>(ReadInt(Value(rowGraphDataPeriod), 1), 1, 3600);
    H.CustomRanges = Value(rowCustomRanges);
    H.OriginAxis = ReadBool(Value(rowOriginAxis));
}

QString TfmHiddenSettings::Value(int Row) const
{
    const QTableWidgetItem *Item = veHiddenSettings->item(Row, 1);
    // A missing cell reads as empty text, which the readers then turn into their fallbacks.
    return Item ? Item->text() : QString();
}

bool TfmHiddenSettings::TryStrToBool(const QString &Text, bool &Value)
{
    const QString T = Text.trimmed().toLower();
    if (T == u"true" || T == u"yes" || T == u"on") {
        Value = true;
        return true;
    }
    if (T == u"false" || T == u"no" || T == u"off") {
        Value = false;
        return true;
    }
    bool Ok = false;
    // Any whole number other than 0 is true, so "2" and "-1" are both true. When the text is no
    // number either, Value is left as the caller set it.
    const qint64 N = T.toLongLong(&Ok);
    if (Ok)
        Value = N != 0;
    return Ok;
}

QString TfmHiddenSettings::CheckValue(int Row, const QString &Text)
{
    // Only the custom LAN ranges are checked as they are entered; every
    // other value is read back as the table of rows says.
    if (Row != rowCustomRanges)
        return QString();
    try {
        // The parser reports bad text by throwing; the message of that exception becomes the
        // answer.
        CustomRanges().Parse(Text, true);
    } catch (const EParserError &E) {
        return E.message();
    }
    return QString();
}

bool TfmHiddenSettings::SetValue(int Row, const QString &Text)
{
    const QString Error = CheckValue(Row, Text);
    if (!Error.isEmpty()) {
        ShowError(Error);
        return false;
    }
    // Written before UpdateBold, which judges the row by the text in the cell. The row must
    // already have its item, as it has once FormCreate has run.
    veHiddenSettings->item(Row, 1)->setText(Text);
    UpdateBold(Row);
    return true;
}

// Compares what the text means, not how it is spelled: "yes" in a Boolean row or "05" for the mean
// samples counts as unchanged. The fallbacks must be the same as in FormDestroy, so that
// unreadable text, which is stored as the default, isn't shown as a change.
bool TfmHiddenSettings::IsChanged(int Row) const
{
    const QString V = Value(Row);
    switch (Row) {
    case rowSmoothGraph:
    case rowThousandSeparator:
    case rowOriginAxis: return !ReadBool(V);
    case rowMeanSamples: return ReadInt(V, 5) != 5;
    case rowNumberOfDecimals: return ReadInt(V, 0) != 0;
    case rowGraphDataFile:
    case rowCustomRanges: return !V.isEmpty();
    case rowGraphDataPeriod: return ReadInt(V, 1) != 1;
    default: return false;
    }
}

void TfmHiddenSettings::UpdateBold(int Row)
{
    const bool Bold = IsChanged(Row);
    for (int Col = 0; Col < 2; ++Col) {
        if (QTableWidgetItem *Item = veHiddenSettings->item(Row, Col)) {
            QFont F = Item->font();
            F.setBold(Bold);
            Item->setFont(F);
        }
    }
}

} // namespace flowtally
