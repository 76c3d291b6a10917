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

// An index or value outside the range a component accepts.
class ERangeError : public Exception
{
public:
    using Exception::Exception;
};

// An operating-system call failed; the message carries errno's text and,
// when given, what the call worked on.
class EOSError : public Exception
{
public:
    explicit EOSError(int code, const QString &context = QString());
    EOSError(const QString &message, int code) : Exception(message), m_code(code) {}
    int ErrorCode() const { return m_code; }
    // "what: <errno text>".
    static EOSError fromErrno(const QString &what, int error);

private:
    int m_code = 0;
};

// Raises EOSError for the current errno.
[[noreturn]] void RaiseLastOSError(const QString &context = QString());

// The user cancelled: callers unwind quietly, no error box is shown.
class EAbort : public Exception
{
public:
    EAbort() : Exception(QStringLiteral("Operation aborted")) {}
};

} // namespace flowtally
