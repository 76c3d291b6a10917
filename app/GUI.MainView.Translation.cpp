// Form translation: the walk that puts every caption of a form into the
// current language, and the language switch that takes Qt's own texts and
// every open window along.
#include "app/GUI.MainView.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.Taskbar.h"
#include "engine/General.Lang.h"
#include "tools/General.OnlineUpdate.h"
#include "tree/BranchlyTree.Core.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTextEdit>

namespace flowtally {

namespace {

// Texts that are names, not wording (languages, adapters): never translated.
const char *const kNoTranslateProperty = "NoTranslate";

// What Qt shows as an action's tool tip when none is set: its text without
// mnemonics and dots.
QString StrippedText(QString Text)
{
    Text.remove(QStringLiteral("..."));
    for (qsizetype I = 0; I < Text.size(); ++I)
        if (Text.at(I) == QLatin1Char('&'))
            Text.remove(I, 1);
    return Text.trimmed();
}

QString Tr(const QString &Text)
{
    return Text.isEmpty() ? Text : Lang().Translate(Text);
}

void TranslateAction(QAction *Action)
{
    if (Action->isSeparator())
        return;
    const bool OwnTip = Action->toolTip() != StrippedText(Action->text());
    if (!Action->text().isEmpty())
        Action->setText(Tr(Action->text()));
    if (OwnTip && !Action->toolTip().isEmpty())
        Action->setToolTip(Tr(Action->toolTip()));
    if (!Action->statusTip().isEmpty())
        Action->setStatusTip(Tr(Action->statusTip()));
}

void TranslateCombo(QComboBox *Combo)
{
    const int Index = Combo->currentIndex();
    const QString Edited = Combo->currentText();
    const bool Typed = Combo->isEditable() && Edited != Combo->itemText(Index);
    for (int I = 0; I < Combo->count(); ++I) {
        const QString Done = Tr(Combo->itemText(I));
        if (Done != Combo->itemText(I))
            Combo->setItemText(I, Done);
    }
    Combo->setCurrentIndex(Index);
    // What the user typed is not an item's text: it stays.
    if (Typed && Combo->currentText() != Edited)
        Combo->setEditText(Edited);
}

void TranslateTabs(QTabBar *Tabs)
{
    for (int I = 0; I < Tabs->count(); ++I) {
        Tabs->setTabText(I, Tr(Tabs->tabText(I)));
        if (!Tabs->tabToolTip(I).isEmpty())
            Tabs->setTabToolTip(I, Tr(Tabs->tabToolTip(I)));
    }
}

// Column (or row) captions of an item view, where its model takes them.
void TranslateHeader(QHeaderView *Header)
{
    QAbstractItemModel *Model = Header->model();
    if (!Model)
        return;
    for (int I = 0; I < Header->count(); ++I)
        for (const int Role : {int(Qt::DisplayRole), int(Qt::ToolTipRole)}) {
            const QString Text = Model->headerData(I, Header->orientation(), Role).toString();
            const QString Done = Tr(Text);
            if (Done != Text)
                Model->setHeaderData(I, Header->orientation(), Done, Role);
        }
}

// Qt's own windows speak through Qt's translations; the taskbar window
// shows no wording.
bool KeepsItsTexts(const QWidget *Window)
{
    return qobject_cast<const QMessageBox *>(Window) || qobject_cast<const QFileDialog *>(Window)
           || IsTaskbarWindow(Window);
}

} // namespace

void TfmMainView::ApplyLanguage()
{
    SwitchQtTranslations(Lang().CurrentName());
    TranslateComponentTree(this);
    TranslateAdapterGraphMenu();
    // Windows own the windows they open: the walk of an owner reaches them.
    QEvent Change(QEvent::LanguageChange);
    for (QWidget *Window : QApplication::topLevelWidgets()) {
        if (Window == this || Window->parentWidget() || KeepsItsTexts(Window) || qobject_cast<QMenu *>(Window))
            continue;
        RunGuarded([this, Window] { TranslateComponentTree(Window); });
        if (TranslationMark(Window) != 0)
            SetTranslationMark(Window, 2);
        // The texts a window formats itself follow on this event.
        QCoreApplication::sendEvent(Window, &Change);
    }
}

void TfmMainView::TranslateComponentTree(QObject *Component)
{
    TranslateComponent(Component);
    for (QObject *Child : Component->children())
        TranslateComponentTree(Child);
    // Actions a menu or tool bar shows but another object owns.
    if (Component->isWidgetType())
        for (QAction *Action : static_cast<QWidget *>(Component)->actions())
            if (Action->parent() != Component && !Action->property(kNoTranslateProperty).toBool())
                TranslateAction(Action);
    if (Component == this && OnlineUpdate)
        OnlineUpdate->Language = Lang().CurrentName();
}

bool TfmMainView::TranslateListHeader(QWidget *Widget)
{
    auto *Tree = dynamic_cast<TBranchlyStringTree *>(Widget);
    if (!Tree)
        return false;
    const TLanguageEx &L = Lang();
    TBranchlyTreeColumns &Columns = Tree->GetHeader().Columns();
    // One repaint for all columns.
    Tree->BeginUpdate();
    try {
        for (int I = 0; I < Columns.Count(); ++I) {
            Columns[I]->SetText(L.Translate(Columns[I]->GetText()));
            if (!Columns[I]->Hint.isEmpty())
                Columns[I]->Hint = L.Translate(Columns[I]->Hint);
        }
    } catch (...) {
        Tree->EndUpdate();
        throw;
    }
    Tree->EndUpdate();
    return true;
}

void TfmMainView::TranslateComponent(QObject *Component)
{
    if (Component->property(kNoTranslateProperty).toBool())
        return;
    if (auto *Action = qobject_cast<QAction *>(Component)) {
        TranslateAction(Action);
        return;
    }
    auto *Widget = qobject_cast<QWidget *>(Component);
    if (!Widget)
        return;
    if (Widget->isWindow() && !Widget->windowTitle().isEmpty())
        Widget->setWindowTitle(Tr(Widget->windowTitle()));
    if (!Widget->toolTip().isEmpty())
        Widget->setToolTip(Tr(Widget->toolTip()));
    if (TranslateListHeader(Widget))
        return;
    if (auto *Menu = qobject_cast<QMenu *>(Widget)) {
        if (!Menu->menuAction()->property(kNoTranslateProperty).toBool())
            Menu->setTitle(Tr(Menu->title()));
    } else if (auto *Group = qobject_cast<QGroupBox *>(Widget)) {
        Group->setTitle(Tr(Group->title()));
    } else if (auto *Button = qobject_cast<QAbstractButton *>(Widget)) {
        Button->setText(Tr(Button->text()));
    } else if (auto *Label = qobject_cast<QLabel *>(Widget)) {
        if (!Label->text().isEmpty())
            Label->setText(Tr(Label->text()));
    } else if (auto *Edit = qobject_cast<QLineEdit *>(Widget)) {
        Edit->setPlaceholderText(Tr(Edit->placeholderText()));
    } else if (auto *Plain = qobject_cast<QPlainTextEdit *>(Widget)) {
        Plain->setPlaceholderText(Tr(Plain->placeholderText()));
    } else if (auto *Rich = qobject_cast<QTextEdit *>(Widget)) {
        Rich->setPlaceholderText(Tr(Rich->placeholderText()));
    } else if (auto *Combo = qobject_cast<QComboBox *>(Widget)) {
        TranslateCombo(Combo);
    } else if (auto *Tabs = qobject_cast<QTabBar *>(Widget)) {
        TranslateTabs(Tabs);
    } else if (auto *Header = qobject_cast<QHeaderView *>(Widget)) {
        TranslateHeader(Header);
    }
}

void TfmMainView::TranslateOnShow(QWidget *Form)
{
    const int Mark = TranslationMark(Form);
    if (Mark != 0 && Mark != 1)
        return;
    RunGuarded([this, Form] { TranslateComponentTree(Form); });
    SetTranslationMark(Form, 2);
}

} // namespace flowtally
