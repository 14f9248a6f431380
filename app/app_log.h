// How the application's own classes log: one line through the application's logger, with the class or file name
// as the line's component and an optional code ("InitError") as its first extra field. Nothing is written while
// there is no logger.
//
// Thread rules: any thread (the logger serialises its own writes).
#pragma once

#include "foundation/log_route.h"

void appLog(quil::AbstractLogger* logger, quil::Log_Level level, const char* tag, const char* code,
            const char* format, ...) __attribute__((format(printf, 5, 6)));
