#pragma once
// Root of the program's exception classes: every component raises its own
// subclass carrying a user-readable message.
#include <QString>
#include <stdexcept>

namespace flowtally {

class Exception : public std::runtime_error
{
public:
    explicit Exception(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString &message() const noexcept { return m_message; }

private:
    QString m_message;
};

// A text that does not convert to a number, date or time.
class EConvertError : public Exception
{
public:
    using Exception::Exception;
};

// The user cancelled: callers unwind quietly, no error box is shown.
class EAbort : public Exception
{
public:
    EAbort() : Exception(QStringLiteral("Operation aborted")) {}
};

} // namespace flowtally
