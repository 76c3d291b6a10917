#pragma once
// An in-memory secret store for tests that can be told to refuse service
// (as when no secret service runs).
#include "engine/Core.Settings.h"

#include <map>

namespace flowtally::test {

class FakeSecretStore : public TSecretStore
{
public:
    explicit FakeSecretStore(bool available, std::map<QString, QString> *data)
        : m_available(available), m_data(data) {}
    bool Read(const QString &key, QString &value, bool &found) override
    {
        found = false;
        if (!m_available)
            return false;
        auto it = m_data->find(key);
        if (it != m_data->end()) {
            value = it->second;
            found = true;
        }
        return true;
    }
    bool Write(const QString &key, const QString &value) override
    {
        if (m_available)
            (*m_data)[key] = value;
        return m_available;
    }
    bool Remove(const QString &key) override
    {
        if (m_available)
            m_data->erase(key);
        return m_available;
    }

private:
    bool m_available;
    std::map<QString, QString> *m_data;
};

} // namespace flowtally::test
