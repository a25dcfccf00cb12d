// Changes to the process's own environment, made before a library that reads
// it at load time is loaded.
#include <cstdlib>

#include "plat.h"

int platSetEnv(const char *name, const char *value) { return setenv(name, value, 1) == 0; }
