// Standard streams: whether one is a terminal, and standard output as a
// byte stream (this host never translates line ends).
#include <unistd.h>

#include "plat.h"

int platIsTerminal(int stream) {
  return isatty(stream == PLAT_STDIN ? STDIN_FILENO : stream == PLAT_STDERR ? STDERR_FILENO : STDOUT_FILENO);
}

void platBinaryStdout(void) {}
