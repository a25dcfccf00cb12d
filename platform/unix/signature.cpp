// The program's own signature on this host: programs here carry none (a
// package is checked against its detached signature before it is run), so
// every file holds, and a package with program members that must be signed
// (a signed one) never runs here.
#include "plat.h"

int platSignatureHolds(FILE *, const char *, char *why, size_t whySize) {
  if (whySize) why[0] = 0;
  return 1;
}

int platHeldFileSigned(intptr_t held, const char *name, char *why, size_t whySize) {
  if (whySize) why[0] = 0;
  return 1;
}
