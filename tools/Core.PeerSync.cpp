#include "tools/Core.PeerSync.h"

#include <memory>

namespace flowtally {

namespace {
std::unique_ptr<TPeerSync> g_peerSync;
} // namespace

void TPeerSync::SetActive(bool Value)
{
    if (Value == m_active)
        return;
    m_active = Value;
}

TPeerSync &PeerSync()
{
    if (!g_peerSync)
        g_peerSync = std::make_unique<TPeerSync>();
    return *g_peerSync;
}

void FreePeerSync()
{
    g_peerSync.reset();
}

} // namespace flowtally
