#pragma once
// Dark mode for all windows of the program: Fusion with a dark palette.
#include <QObject>

namespace flowtally {

class TDarkMode : public QObject
{
    Q_OBJECT
public:
    // Detects whether the desktop can show applications dark.
    explicit TDarkMode(QObject *Owner);

    bool Supported() const { return m_supported; }
    bool Applied() const { return m_applied; }
    // Switches every window to dark (once).
    void Apply();

private:
    bool m_supported = true;
    bool m_applied = false;
};

} // namespace flowtally
