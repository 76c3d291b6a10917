/*
 * One atomic pointer holds the lent desktop, so threads can read it without a lock.
 */
#include "engine/Core.Desktop.h"

#include <atomic>

namespace flowtally {

namespace {
std::atomic<TDesktop *> g_desktop{nullptr};
} // namespace

TDesktop *Desktop()
{
    return g_desktop.load();
}

void SetDesktop(TDesktop *Desktop)
{
    g_desktop.store(Desktop);
}

} // namespace flowtally
