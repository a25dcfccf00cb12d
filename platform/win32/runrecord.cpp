// What a run leaves outside the partition for the people and tools that
// roll it out: its log file (opened for appending, never through a link or
// reparse point), the default log folder of an administrator's run
// (%ProgramData%\KaLu\Logs), and the install record, the values of
// HKLM\SOFTWARE\KaLu\UtilityPartition in the machine's own (64-bit) view,
// where deployment tools' registry rules look, whichever build writes them.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "plat.h"

// The record's key path, relative to HKLM; both the reader and the writer also report it, with an
// "HKLM\" prefix, through their `where` output.
static const char RECORD_KEY[] = "SOFTWARE\\KaLu\\UtilityPartition";

// Trailing CR, LF and spaces are cut from the system's text, so a message ending in CR LF can sit
// inside a longer sentence.
static std::string systemText(DWORD code) {
  char text[512];
  platErrorText((int)code, text, sizeof text);
  std::string s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

FILE *platOpenLog(const char *path, std::string *why) {
  // OPEN_ALWAYS creates a missing log or opens an existing one. FILE_FLAG_OPEN_REPARSE_POINT opens
  // a link itself rather than its target, so the attribute checks below see the link.
  HANDLE h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *why = systemText(GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const char *refusal = nullptr;
  if (!GetFileInformationByHandle(h, &info)) refusal = "its kind cannot be told";
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) refusal = "it is a link (a reparse point)";
  else if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) refusal = "it is not a plain file";
  else if (info.nNumberOfLinks != 1) refusal = "it has a second name (a hard link)";
  // The disk-type test also turns away pipes and character devices, whose attributes might pass
  // the checks above.
  if (refusal || GetFileType(h) != FILE_TYPE_DISK) {
    *why = refusal ? refusal : "it is not a plain file";
    CloseHandle(h);
    return nullptr;
  }
  // Once this succeeds, the descriptor owns the handle, so later failures close `fd` rather than
  // `h`.
  int fd = _open_osfhandle((intptr_t)h, _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    *why = "no descriptor for it";
    return nullptr;
  }
  FILE *f = _fdopen(fd, "ab");
  if (!f) {
    _close(fd);
    *why = "no stream for it";
  }
  return f;
}

// With a null token, CheckTokenMembership checks the caller's effective token. Under UAC, a
// filtered token holds Administrators only for deny, so only an elevated run counts. Any failure
// gives 0.
int platIsAdministrator(void) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  BOOL member = FALSE;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &admins))
    return 0;
  if (!CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  FreeSid(admins);
  return member != FALSE;
}

std::string platAdminLogFolder(void) {
  const char *data = platEnv("ProgramData");
  return std::string(data ? data : "C:\\ProgramData") + "\\KaLu\\Logs";
}

// Each prefix that ends at a separator is made, then the whole path. For example, "C:\A\B" tries
// "C:\A", then "C:\A\B". Drive and root prefixes are skipped.
int platMakeFolders(const char *path) {
  std::string p = path;
  for (size_t at = 0; at <= p.size(); at++)
    if (at == p.size() || p[at] == '\\' || p[at] == '/') {
      std::string part = p.substr(0, at);
      if (part.empty() || (part.size() == 2 && part[1] == ':') || part == "\\" || part == "\\\\") continue;
      CreateDirectoryA(part.c_str(), nullptr);  // an existing one is fine; the end decides
    }
  return platIsFolder(path);
}

int platRecordRead(PlatFields *fields, std::string *where) {
  // A missing key returns 0 with no fields, but `where` is still set.
  fields->clear();
  *where = std::string("HKLM\\") + RECORD_KEY;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RECORD_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return 0;
  for (DWORD i = 0;; i++) {
    char name[256], data[2048];
    DWORD nameLen = sizeof name, dataLen = sizeof data - 1, type = 0;
    LONG rc = RegEnumValueA(key, i, name, &nameLen, nullptr, &type, (LPBYTE)data, &dataLen);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
    data[dataLen] = 0;
    fields->push_back({name, data});
  }
  RegCloseKey(key);
  return 1;
}

int platRecordWrite(const PlatFields &fields, std::string *where, std::string *why) {
  *where = std::string("HKLM\\") + RECORD_KEY;
  HKEY key;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, RECORD_KEY, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                            &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    *why = systemText((DWORD)rc);
    return 0;
  }
  // Writing stops at the first value that fails, and values written before it stay. With no
  // fields, the key is still created and 1 is returned.
  for (const auto &f : fields) {
    // The size counts the terminating zero.
    rc = RegSetValueExA(key, f.first.c_str(), 0, REG_SZ, (const BYTE *)f.second.c_str(), (DWORD)f.second.size() + 1);
    if (rc != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) *why = systemText((DWORD)rc);
  return rc == ERROR_SUCCESS;
}
