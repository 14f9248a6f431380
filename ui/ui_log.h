// How ui/ and the view mediators log: one line through the registered application context's logger, with the
// class name as the line's component. Nothing is written while no context or logger is registered.
//
// Thread rules: any thread.
#pragma once

#include "foundation/log_route.h"

namespace ui {

void UiLog(quil::Log_Level level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace ui
