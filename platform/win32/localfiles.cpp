// Local files and folders on Win32, through the system's own calls: the
// read-only attribute (a read-only file is not deleted), sorted listings
// with "." and ".." first (FindFirstFileA), TEMP (the variable) and the free
// space of its drive (GetDiskFreeSpaceA on the drive's root). Failures leave
// errno set as well, for the callers that print the C library's text.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backend.h"
#include "plat.h"

static int failed(void) {
  DWORD e = GetLastError();
  errno = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ENOENT
          : e == ERROR_ACCESS_DENIED                             ? EACCES
          : e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS  ? EEXIST
          : e == ERROR_DIR_NOT_EMPTY                             ? ENOTEMPTY
                                                                 : EIO;
  return 0;
}

static int done(BOOL ok) { return ok ? 1 : failed(); }

// Files opened here are not inherited by started programs ('N').
FILE *platOpenFile(const char *path, const char *mode) { return fopen(path, (std::string(mode) + "N").c_str()); }

FILE *platOpenListedFile(const char *path) {
  FILE *f = platOpenFile(path, "rb");
  if (f) setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

long platReadOnce(FILE *f, void *buffer, size_t n) { return _read(_fileno(f), buffer, (unsigned)n); }

static DWORD attributes(const char *path) { return GetFileAttributesA(path); }

int platIsReadOnly(const char *path) {
  DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

int platIsFolder(const char *path) {
  DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

int platFileSize(const char *path, uint64_t *size) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &d)) return failed();
  *size = ((uint64_t)d.nFileSizeHigh << 32) | d.nFileSizeLow;
  return 1;
}

int platDeleteFile(const char *path) {
  DWORD a = attributes(path);
  if (a == INVALID_FILE_ATTRIBUTES) return failed();
  if (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EACCES;
    return 0;
  }
  return done(DeleteFileA(path));
}

int platMakeFolder(const char *path) { return done(CreateDirectoryA(path, nullptr)); }
int platRemoveFolder(const char *path) { return done(RemoveDirectoryA(path)); }
int platChangeFolder(const char *path) { return done(SetCurrentDirectoryA(path)); }

int platClearReadOnly(const char *path) {
  DWORD a = attributes(path);
  if (a == INVALID_FILE_ATTRIBUTES) return failed();
  return !(a & FILE_ATTRIBUTE_READONLY) || done(SetFileAttributesA(path, a & ~(DWORD)FILE_ATTRIBUTE_READONLY));
}

int platListFolder(const char *path, std::vector<PlatListEntry> *entries) {
  WIN32_FIND_DATAA f;
  HANDLE h = FindFirstFileA((std::string(path) + "\\*").c_str(), &f);
  if (h == INVALID_HANDLE_VALUE) return failed();
  std::vector<PlatListEntry> rest;
  do {
    std::string n = f.cFileName;
    if (n == "." || n == "..") continue;
    rest.push_back({n, (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                    (f.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0,
                    (f.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                    (uint64_t)f.nFileSizeHigh << 32 | f.nFileSizeLow});
  } while (FindNextFileA(h, &f));
  FindClose(h);
  sortedListing(rest, entries);
  return 1;
}

// The variable TEMP, made absolute; only where it is missing the system's
// temporary folder (GetTempPathA, which would prefer TMP). Without the
// trailing backslash.
std::string platTempFolder(void) {
  char buf[MAX_PATH + 1];
  const char *temp = platEnv("TEMP");
  DWORD n = temp ? GetFullPathNameA(temp, sizeof buf, buf, nullptr) : GetTempPathA(sizeof buf, buf);
  if (n == 0 || n > sizeof buf) return temp ? std::string(temp) : std::string("C:\\");
  std::string t(buf, n);
  if (t.size() > 3 && (t.back() == '\\' || t.back() == '/')) t.pop_back();
  return t;
}

// The root of the folder's drive: its drive letter and a backslash, or a
// plain backslash (the current drive's root) when it names no drive.
int platFreeSpace(const char *folder, uint64_t *bytes) {
  std::string root = (folder[0] && folder[1] == ':') ? std::string(folder, 2) + "\\" : "\\";
  DWORD perCluster, perSector, freeClusters, total;
  if (!GetDiskFreeSpaceA(root.c_str(), &perCluster, &perSector, &freeClusters, &total)) return failed();
  *bytes = (uint64_t)freeClusters * perCluster * perSector;
  return 1;
}

// A file of this run alone: CREATE_NEW fails on any existing name, a link
// included, so nothing placed there beforehand is ever opened.
FILE *platCreateNewFile(const char *path, int) {
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failed();
    return nullptr;
  }
  int fd = _open_osfhandle((intptr_t)h, _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  FILE *f = _fdopen(fd, "wb");
  if (!f) _close(fd);
  return f;
}

int openAppendNoLink(const char *path) {
  HANDLE h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT |
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) || info.nNumberOfLinks != 1) {
    CloseHandle(h);
    return -1;
  }
  int fd = _open_osfhandle((intptr_t)h, _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

// Every folder on this host can start programs.
int platCanStartProgramsIn(const char *folder) { return 1; }

int platLinkFile(const char *existing, const char *newName) {
  return done(CreateHardLinkA(newName, existing, nullptr));
}
