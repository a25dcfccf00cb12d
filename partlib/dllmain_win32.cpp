// Load-time entry of QvKalu.dll on Win32: DllMain attaches on
// DLL_PROCESS_ATTACH and returns FALSE when the attach fails, so the loader
// refuses the library (a program that imports it does not start; the system
// reports 0xC0000142). Detach runs on DLL_PROCESS_DETACH; thread attach and
// detach do nothing.
#include <windows.h>

#include <cstdio>

#include "kalu_core.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    int ok = libraryAttach();
    fflush(stdout);  // the attach messages come before anything the program prints
    return ok ? TRUE : FALSE;
  }
  if (reason == DLL_PROCESS_DETACH) libraryDetach();
  return TRUE;
}
