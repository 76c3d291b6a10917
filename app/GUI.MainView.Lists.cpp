// The list controls' share of form translation: their header captions. Kept
// apart from the main window's unit because the tree control's drawing names
// (its colour type) differ from the engine's.
#include "app/GUI.MainView.h"

#include "engine/General.Lang.h"
#include "tree/BranchlyTree.Core.h"

namespace flowtally {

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

} // namespace flowtally
