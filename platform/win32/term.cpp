// Standard streams on Win32: whether one is the console, and standard output
// switched to binary so that bytes copied out of the partition reach it
// unchanged (the run-time library would otherwise add a CR before each LF).
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "plat.h"

int platIsTerminal(int stream) {
  return _isatty(_fileno(stream == PLAT_STDIN ? stdin : stream == PLAT_STDERR ? stderr : stdout)) != 0;
}

void platBinaryStdout(void) {
  fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}
