// A list's header captions follow the interface language like every other
// text of a form the main window translates.
#include "app/GUI.MainView.h"
#include "engine/Core.Adapters.h"
#include "engine/General.Lang.h"
#include "engine/TempDatabase.h"
#include "tree/BranchlyTree.Core.h"

#include <gtest/gtest.h>

using namespace flowtally;

namespace {

QStringList Captions(const TBaseBranchlyTree &Tree)
{
    QStringList Texts;
    const TBranchlyTreeColumns &Columns = Tree.GetHeader().Columns();
    for (int I = 0; I < Columns.Count(); ++I)
        Texts << Columns[I]->GetText();
    return Texts;
}

TEST(ListHeaders, CaptionsSwitchLanguageWithTheirForm)
{
    test::TempDatabase Db;
    Lang().SetLanguage(QStringLiteral("English"));
    const struct
    {
        const char *Language;
        QStringList Expected;
    } Cases[] = {
        {"German", {"Anwendungen", "Gesamt", "No such text"}},
        {"English", {"Applications", "Total", "No such text"}},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Language);
        // A list nested in a panel of the form, as the list windows hold them.
        QWidget Form;
        auto *Panel = new QWidget(&Form);
        auto *List = TBaseBranchlyTree::Create<TBranchlyStringTree>(Panel, 96);
        for (const char *Text : {"Applications", "Total", "No such text"})
            List->GetHeader().Columns().Add(80).SetText(QString::fromUtf8(Text));
        {
            TfmMainView View;
            Lang().SetLanguage(QString::fromUtf8(C.Language));
            View.TranslateComponentTree(&Form);
        }
        EXPECT_EQ(Captions(*List), C.Expected);
        Lang().SetLanguage(QStringLiteral("English"));
    }
    FreeAdapters();
}

} // namespace
