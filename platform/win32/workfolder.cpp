// The runner's work folder on Win32: made under TEMP with a protected DACL
// that grants the running user, SYSTEM and Administrators alone, held open
// and entered (a working folder's name cannot be moved while the run
// lasts), emptied from inside (a reparse point, link or junction, is
// removed itself and never entered) and then removed only while its name
// still leads to the folder made. The members are held
// without write or delete sharing until the run is over. The folder must be
// owned by this process's user or default owner once it is open, and TEMP
// itself is used only where its owner and DACL let nobody else remove or
// rename what is made in it.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "backend.h"
#include "plat.h"

// "D:P" protected (nothing inherited from TEMP); each entry inherited by
// the files and folders made inside.
static bool privateDescriptor(PSECURITY_DESCRIPTOR *sd) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  char buffer[256];
  DWORD size = 0;
  bool got = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  char *user = nullptr;
  if (!got || !ConvertSidToStringSidA(((TOKEN_USER *)buffer)->User.Sid, &user)) return false;
  std::string sddl = std::string("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;") + user + ")";
  LocalFree(user);
  return ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, sd, nullptr);
}

static bool sameObject(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

static HANDLE openFolder(const char *path, DWORD access, DWORD share) {
  return CreateFileA(path, access, share, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

static void setErrno(void) {
  DWORD e = GetLastError();
  errno = e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? EEXIST
          : e == ERROR_ACCESS_DENIED                          ? EACCES
          : e == ERROR_PATH_NOT_FOUND                         ? ENOENT
                                                              : EIO;
}

int platMakeWorkFolder(const char *path, PlatWorkFolder *folder) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!privateDescriptor(&sd)) {
    errno = EACCES;
    return 0;
  }
  SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
  BOOL made = CreateDirectoryA(path, &sa);
  if (!made) setErrno();
  LocalFree(sd);
  if (!made) return 0;
  // The system's own handle of the working folder shares no delete: this
  // one asks for no delete access, or the folder could not be entered.
  HANDLE h = openFolder(path, FILE_LIST_DIRECTORY | READ_CONTROL | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            SetCurrentDirectoryA(path);
  if (ok) {
    // Owned by this process's user, its default owner, SYSTEM or the
    // Administrators group (an elevated token's default owner): a folder
    // someone else put under the name between its creation and this open is
    // not ours.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR ownerSd = nullptr;
    ok = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &ownerSd) ==
             ERROR_SUCCESS &&
         owner && sidIsTrusted(owner, 1);
    if (ownerSd) LocalFree(ownerSd);
  }
  if (ok) {
    // The working folder must be the folder held.
    HANDLE here = openFolder(".", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ok = here != INVALID_HANDLE_VALUE && sameObject(h, here);
    if (here != INVALID_HANDLE_VALUE) CloseHandle(here);
  }
  if (!ok) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    errno = EPERM;
    return 0;
  }
  folder->handle = (intptr_t)h;
  return 1;
}

intptr_t platHoldFile(const char *name) {
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  return h == INVALID_HANDLE_VALUE ? -1 : (intptr_t)h;
}

void platReleaseFile(intptr_t held) {
  if (held != -1) CloseHandle((HANDLE)held);
}

// Everything inside `folder`: a reparse point goes itself, a real folder
// is emptied first.
static bool clearFolder(const std::string &folder) {
  WIN32_FIND_DATAA f;
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &f);
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  bool all = true;
  do {
    std::string n = f.cFileName, sub = folder + "\\" + n;
    if (n == "." || n == "..") continue;
    DWORD a = f.dwFileAttributes;
    if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(sub.c_str(), a & ~(DWORD)FILE_ATTRIBUTE_READONLY);
    bool gone;
    if (a & FILE_ATTRIBUTE_DIRECTORY)
      gone = ((a & FILE_ATTRIBUTE_REPARSE_POINT) || clearFolder(sub)) && RemoveDirectoryA(sub.c_str());
    else
      gone = DeleteFileA(sub.c_str());
    all = all && gone;
  } while (FindNextFileA(find, &f));
  FindClose(find);
  return all;
}

int platRemoveWorkFolder(PlatWorkFolder *folder, const char *path, const char *returnTo) {
  if (folder->handle == -1) return 0;
  HANDLE h = (HANDLE)folder->handle;
  folder->handle = -1;
  // Emptied from inside: while it is the working folder its name cannot be
  // moved, so "." is the folder made.
  HANDLE here = openFolder(".", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  bool inside = here != INVALID_HANDLE_VALUE && sameObject(here, h);
  if (here != INVALID_HANDLE_VALUE) CloseHandle(here);
  bool cleared = inside && clearFolder(".");
  if (!SetCurrentDirectoryA(returnTo)) SetCurrentDirectoryA("C:\\");
  // The empty folder goes only when its name still leads to it, not to a
  // link or another folder put in its place since it was left.
  HANDLE d = openFolder(path, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  BY_HANDLE_FILE_INFORMATION info;
  bool ours = d != INVALID_HANDLE_VALUE && sameObject(d, h) && GetFileInformationByHandle(d, &info) &&
              !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  bool removed = false;
  if (cleared && ours) {
    FILE_DISPOSITION_INFO gone = {TRUE};
    removed = SetFileInformationByHandle(d, FileDispositionInfo, &gone, sizeof gone);
  }
  if (d != INVALID_HANDLE_VALUE) CloseHandle(d);
  CloseHandle(h);
  return removed;
}

int platIsWorkingFolder(const char *path) {
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE here = openFolder(".", FILE_READ_ATTRIBUTES, share), named = openFolder(path, FILE_READ_ATTRIBUTES, share);
  bool same = here != INVALID_HANDLE_VALUE && named != INVALID_HANDLE_VALUE && sameObject(here, named);
  if (here != INVALID_HANDLE_VALUE) CloseHandle(here);
  if (named != INVALID_HANDLE_VALUE) CloseHandle(named);
  return same;
}

// What lets a user move or replace what others make in a folder: removing
// its entries, or changing its DACL or owner to give themselves that.
static const DWORD MOVES_ENTRIES = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

int platTempIsPrivate(const char *folder, std::string *real, char *why, size_t whySize) {
  *real = folder;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD e = GetNamedSecurityInfoA(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &owner, nullptr, &dacl, nullptr, &sd);
  if (e != ERROR_SUCCESS) {
    platErrorText((int)e, why, whySize);
    size_t n = strlen(why);
    while (n && (why[n - 1] == '\n' || why[n - 1] == '\r' || why[n - 1] == '.')) why[--n] = 0;
    return 0;
  }
  bool ok = owner && sidIsTrusted(owner, 1);
  if (!ok) snprintf(why, whySize, "%s belongs to another user, who may move what this run makes in it", folder);
  for (DWORD i = 0; ok && dacl && i < dacl->AceCount; i++) {
    void *ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    ACE_HEADER *header = static_cast<ACE_HEADER *>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    ACCESS_ALLOWED_ACE *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
    if ((allowed->Mask & MOVES_ENTRIES) && !sidIsTrusted(&allowed->SidStart, 1)) {
      ok = false;
      snprintf(why, whySize, "other users may remove or rename entries of %s: they may move what this run makes in it",
               folder);
    }
  }
  if (ok && !dacl) {
    ok = false;
    snprintf(why, whySize, "%s grants everyone every right: others may move what this run makes in it", folder);
  }
  LocalFree(sd);
  return ok;
}
