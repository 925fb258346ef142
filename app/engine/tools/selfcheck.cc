// Placeholder self-check until the engine's ciphers and queues are in.
#include <cstdio>

int main() {
  std::printf("zorvane self-check\n");
  return 0;
}
