// A program that links the platform layer alone (see platform/CMakeLists.txt): it must run without any desktop
// library.
#include <cstdio>

#include "platform/console_user.h"
#include "platform/hardware_sources.h"

int main() {
  std::printf("console user: %s, displays: %zu\n", platform::GetConsoleUser() ? "yes" : "no",
              platform::GetHardwareSources().Displays().size());
  return 0;
}
