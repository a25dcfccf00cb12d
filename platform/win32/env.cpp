// Changes to the process's own environment on Win32. The run-time library is
// linked statically into every module, so each keeps its own copy of the
// environment: the change goes into the process's environment block
// (SetEnvironmentVariableA), from which a library loaded later and programs
// started later take theirs, and into this module's copy (_putenv_s).
#include <windows.h>

#include <cstdlib>

#include "plat.h"

int platSetEnv(const char *name, const char *value) {
  return SetEnvironmentVariableA(name, value) && _putenv_s(name, value) == 0;
}
