// Raw-sector stand-in for the outside SKTRAW32.DLL of the 95/98 path, built
// for Win32: two standard-calling-convention exports (plain names, see
// SKTRAW32.def) that move one 512-byte sector of the disk that drive 0 maps
// to. It lies outside the system proper and is kept minimal.
#include <windows.h>

#include <cstdint>

#include "kalu_api.h"
#include "plat.h"

static HANDLE disk = INVALID_HANDLE_VALUE;

static int moveSector(uint32_t sector, void *buffer, bool write) {
  if (disk == INVALID_HANDLE_VALUE) {
    char path[MAX_PATH + 32];
    if (!platDrivePath(0, path, sizeof path)) return 0;
    disk = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
    if (disk == INVALID_HANDLE_VALUE) return 0;
  }
  LARGE_INTEGER at;
  at.QuadPart = (LONGLONG)sector * 512;
  DWORD n = 0;
  if (!SetFilePointerEx(disk, at, nullptr, FILE_BEGIN)) return 0;
  BOOL ok = write ? WriteFile(disk, buffer, 512, &n, nullptr) : ReadFile(disk, buffer, 512, &n, nullptr);
  return ok && n == 512;
}

extern "C" int KALU_STDCALL CallReadPhysicalSector1(uint32_t sector, void *buffer) {
  return moveSector(sector, buffer, false);
}

extern "C" int KALU_STDCALL CallWritePhysicalSector1(uint32_t sector, void *buffer) {
  return moveSector(sector, buffer, true);
}
