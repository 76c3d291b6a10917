/*
 * Compares rows by caption, except that a total row is greater than any row that is not one.
 */
#include "reporting/GUI.ComputerUsageFrame.h"

namespace flowtally {

int TfmComputerUsageFrame::CompareFirstColumn(const TTreeUsageItem &A, const TTreeUsageItem &B) const
{
    if (A.IsTotal != B.IsTotal)
        return A.IsTotal ? 1 : -1;
    return CompareCaptions(A.ToString(), B.ToString());
}

} // namespace flowtally
