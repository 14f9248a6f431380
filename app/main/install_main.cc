// Process entry of the installer. The run modes come with the application core; for now the executable starts,
// reports its version and exits cleanly.
#include <cstdio>

int main() {
  std::printf("Install 5.3.0.48\n");
  return 0;
}
