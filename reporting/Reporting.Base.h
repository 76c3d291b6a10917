#pragma once
// The report writers' common ground: the streaming interface (declared with
// the engine, whose uptime exports write through it) and the stream sinks the
// five writers write through.
#include "engine/General.ReportWriter.h"
