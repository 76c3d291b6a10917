/*
 * Builds the messages of operating-system errors from an errno value and its system text; the
 * number stays available through ErrorCode().
 */
#include "engine/General.Exception.h"

#include <cerrno>
#include <cstring>

namespace flowtally {

EOSError::EOSError(int code, const QString &context)
    : Exception(QStringLiteral("System error, code %1: %2").arg(code).arg(QString::fromLocal8Bit(std::strerror(code)))
                + (context.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(context)))
    , m_code(code)
{
}

EOSError EOSError::fromErrno(const QString &what, int error)
{
    return EOSError(QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(error))), error);
}

void RaiseLastOSError(const QString &context)
{
    // Reads errno here, so nothing that may change it can run between the failed call and this
    // one.
    throw EOSError(errno, context);
}

} // namespace flowtally
