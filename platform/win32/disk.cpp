// The physical disk on Win32: "\\.\PhysicalDrive<n>" (or the image file
// named by KALU_PHYSICALDRIVE<n>), opened with CreateFileA shared for reading
// and writing, the geometry query's media type through
// DeviceIoControl(IOCTL_DISK_GET_DRIVE_GEOMETRY), and runs of 512-byte
// sectors moved with one SetFilePointerEx + ReadFile/WriteFile each.
//
// A drive whose geometry query fails as not supported (Wine answers so for a
// disk that is an image file) but that opens counts as fixed: the query is
// only there to pass over removable media.
#include <windows.h>
#include <winioctl.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "backend.h"
#include "plat.h"


int platDrivePath(int drive, char *out, size_t outSize) {
  if (drive < 0 || drive > 4) return 0;
  int mapped = driveFromEnvironment(drive, out, outSize);
  if (mapped >= 0) return mapped;
  return snprintf(out, outSize, "\\\\.\\PhysicalDrive%d", drive) < (int)outSize;
}

static HANDLE openDrive(int drive, DWORD access, int *err) {
  char path[MAX_PATH + 32];
  if (!platDrivePath(drive, path, sizeof path)) {
    *err = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) *err = (int)GetLastError();
  return h;
}

int platDriveQuery(int drive, int *mediaType, int *err) {
  HANDLE h = openDrive(drive, 0, err);
  if (h == INVALID_HANDLE_VALUE) return 0;
  DISK_GEOMETRY geometry;
  DWORD got = 0;
  int ok = DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &got, nullptr);
  DWORD e = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (ok) {
    *mediaType = geometry.MediaType == FixedMedia ? PLAT_MEDIA_FIXED : PLAT_MEDIA_REMOVABLE;
    return 1;
  }
  if (e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION) {  // an image file: no geometry to give
    *mediaType = PLAT_MEDIA_FIXED;
    return 1;
  }
  *err = (int)e;
  return 0;
}

// A disk that is an image file must not grow: writes at or past its end
// fail. Its size is taken once at open; a real disk has none to take.
enum { MAX_OPEN = 16 };
static struct {
  HANDLE h;
  uint64_t limit;
  bool readOnly;
} openDisks[MAX_OPEN] = {};

// An image file marked read-only is opened for reading alone and never
// written, as on every host: the read exports keep working, every write
// fails as access denied.
static bool readOnlyImage(int drive) {
  char path[MAX_PATH + 32];
  if (!platDrivePath(drive, path, sizeof path)) return false;
  DWORD attrs = GetFileAttributesA(path);
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY) && (attrs & FILE_ATTRIBUTE_READONLY);
}

int platDiskOpen(int drive, int *err) {
  bool readOnly = readOnlyImage(drive);
  HANDLE h = openDrive(drive, readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, err);
  if (h == INVALID_HANDLE_VALUE) return -1;
  LARGE_INTEGER size;
  uint64_t limit = GetFileSizeEx(h, &size) ? (uint64_t)size.QuadPart : UINT64_MAX;
  for (int k = 0; k < MAX_OPEN; k++) {
    if (!openDisks[k].h) {
      openDisks[k].h = h;
      openDisks[k].limit = limit;
      openDisks[k].readOnly = readOnly;
      return k;
    }
  }
  CloseHandle(h);
  *err = ERROR_TOO_MANY_OPEN_FILES;
  return -1;
}

static int seekTo(int handle, uint64_t offset, int *err) {
  if (handle < 0 || handle >= MAX_OPEN || !openDisks[handle].h) {
    *err = ERROR_INVALID_HANDLE;
    return 0;
  }
  LARGE_INTEGER at;
  at.QuadPart = (LONGLONG)offset;
  if (!SetFilePointerEx(openDisks[handle].h, at, nullptr, FILE_BEGIN)) {
    *err = (int)GetLastError();
    return 0;
  }
  return 1;
}

// One ReadFile/WriteFile for the whole run; a transfer shorter than asked
// (the end of the disk) is an I/O failure, so stale bytes never pass for
// sector contents.
int platDiskRead(int handle, uint64_t offset, void *buffer, uint32_t sectors, int *err) {
  if (!seekTo(handle, offset, err)) return 0;
  DWORD bytes = sectors * 512u, got = 0;
  if (!ReadFile(openDisks[handle].h, buffer, bytes, &got, nullptr)) {
    *err = (int)GetLastError();
    return 0;
  }
  if (got != bytes) {
    *err = PLAT_ERR_IO;
    return 0;
  }
  return 1;
}

int platDiskWrite(int handle, uint64_t offset, const void *buffer, uint32_t sectors, int *err) {
  DWORD bytes = sectors * 512u, put = 0;
  if (handle >= 0 && handle < MAX_OPEN && openDisks[handle].readOnly) {
    *err = ERROR_ACCESS_DENIED;
    return 0;
  }
  if (handle >= 0 && handle < MAX_OPEN && offset + bytes > openDisks[handle].limit) {
    *err = PLAT_ERR_IO;
    return 0;
  }
  if (!seekTo(handle, offset, err)) return 0;
  if (!WriteFile(openDisks[handle].h, buffer, bytes, &put, nullptr)) {
    *err = (int)GetLastError();
    return 0;
  }
  if (put != bytes) {
    *err = PLAT_ERR_IO;
    return 0;
  }
  return 1;
}

// No gathering write for a disk opened with the cache: the two parts go
// through one buffer, in one call.
int platDiskWriteJoined(int handle, uint64_t offset, const void *buffer, uint32_t sectors, const void *tail,
                        uint32_t tailSectors, int *err) {
  std::vector<char> joined(((size_t)sectors + tailSectors) * 512);
  memcpy(joined.data(), buffer, (size_t)sectors * 512);
  memcpy(joined.data() + (size_t)sectors * 512, tail, (size_t)tailSectors * 512);
  return platDiskWrite(handle, offset, joined.data(), sectors + tailSectors, err);
}

void platDiskClose(int handle) {
  if (handle < 0 || handle >= MAX_OPEN || !openDisks[handle].h) return;
  CloseHandle(openDisks[handle].h);
  openDisks[handle].h = nullptr;
}
