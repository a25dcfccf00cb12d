// The program's own signature on this host: programs here carry none (a
// package is checked against its detached signature before it is run), so
// every file holds.
#include "plat.h"

int platSignatureHolds(FILE *, const char *, char *why, size_t whySize) {
  if (whySize) why[0] = 0;
  return 1;
}
