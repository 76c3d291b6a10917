#include "reporting/GUI.ComputerUsageFrame.h"

namespace flowtally {

int TfmComputerUsageFrame::CompareRows(PBranchlyNode Node1, PBranchlyNode Node2, TColumnIndex Column)
{
    if (Column != 0)
        return TfmUsageFrame::CompareRows(Node1, Node2, Column);
    const TTreeUsageItem *a = GetItem(Node1);
    const TTreeUsageItem *b = GetItem(Node2);
    if (!a || !b)
        return 0;
    if (a->IsTotal != b->IsTotal)
        return a->IsTotal ? 1 : -1;
    return CompareCaptions(a->ToString(), b->ToString());
}

} // namespace flowtally
