#include "reporting/Reporting.Base.h"
