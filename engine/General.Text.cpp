/*
 * Narrows a view past spaces and control characters at both ends.
 */
#include "engine/General.Text.h"

namespace flowtally {

QStringView TrimBlanks(QStringView Text)
{
    qsizetype begin = 0;
    qsizetype end = Text.size();
    while (begin < end && Text.at(begin).unicode() <= 0x20)
        ++begin;
    while (end > begin && Text.at(end - 1).unicode() <= 0x20)
        --end;
    // Points into the caller's characters, which must outlive it.
    return Text.mid(begin, end - begin);
}

} // namespace flowtally
