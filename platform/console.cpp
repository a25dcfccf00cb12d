// Console output and buffered line input, the same on every host: a
// program's messages go to standard output flushed at once (so they keep
// their order with the output of the programs it starts), and line input
// reads the buffered standard input that the key read shares.
#include <cstdarg>
#include <cstdio>

#include "plat.h"

void platSay(int quiet, const char *format, ...) {
  if (quiet) return;
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  fflush(stdout);
}

// An interruption breaks the read as the end of input does.
int platReadChar(void) {
  fflush(stdout);
  platAwaitInput();
  if (platInterrupted()) return -1;
  int c = getchar();
  if (c == EOF) clearerr(stdin);
  return c == EOF || platInterrupted() ? -1 : c;
}
