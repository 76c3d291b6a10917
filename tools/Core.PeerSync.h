#pragma once
// The switch of peer sync (exchange of hourly usage with the other computers
// of the LAN). The exchange itself is not written yet: switching it on only
// records the state.
namespace flowtally {

class TPeerSync
{
public:
    bool Active() const { return m_active; }
    // Starts or stops the exchange; nothing when unchanged.
    void SetActive(bool Value);

private:
    bool m_active = false;
};

// The program's peer sync, created on first use.
TPeerSync &PeerSync();
void FreePeerSync();

} // namespace flowtally
