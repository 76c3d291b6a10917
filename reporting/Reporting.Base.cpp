// The report writer interface is header-only on purpose (see the header): the
// engine's exports use it without linking this library. Compiling it here
// keeps the header checked on its own.
#include "reporting/Reporting.Base.h"
