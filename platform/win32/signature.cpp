// The program's own signature on Win32: WinVerifyTrust with the hash-only
// check, which compares the file's bytes with its Authenticode signature
// and leaves the signer's trust alone (UAC, SmartScreen and application
// control decide that before the program starts). Results that speak of
// the signer's chain, not of the bytes, count as holding. A file is given
// by the handle the run reads it through, so the bytes judged cannot be
// swapped for others under the same name.
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include <io.h>

#include <cstdio>
#include <cstring>

#include "plat.h"

static bool judgesTheSigner(LONG r) {
  switch ((unsigned long)r) {
    case (unsigned long)CERT_E_EXPIRED:
    case (unsigned long)CERT_E_UNTRUSTEDROOT:
    case (unsigned long)CERT_E_CHAINING:
    case (unsigned long)CERT_E_UNTRUSTEDTESTROOT:
    case (unsigned long)CERT_E_UNTRUSTEDCA:
    case (unsigned long)CERT_E_REVOKED:
    case (unsigned long)CERT_E_REVOCATION_FAILURE:
    case (unsigned long)CERT_E_WRONG_USAGE:
    case (unsigned long)CERT_E_PURPOSE:
    case (unsigned long)TRUST_E_EXPLICIT_DISTRUST:
    case (unsigned long)TRUST_E_SUBJECT_NOT_TRUSTED:
    case (unsigned long)CRYPT_E_REVOKED:
    case (unsigned long)CRYPT_E_NO_REVOCATION_CHECK:
    case (unsigned long)CRYPT_E_REVOCATION_OFFLINE:
      return true;
    default:
      return false;
  }
}

// The hash-only check of one file, named by `path` and, when given, read
// through `handle` (then nobody can swap the file between the check and
// its use). 1 holds; 0 with `why` set.
static int hashCheck(const WCHAR *path, HANDLE handle, char *why, size_t whySize) {
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path;
  file.hFile = handle;
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_HASH_ONLY_FLAG;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG r = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (r == 0 || judgesTheSigner(r)) return 1;
  char text[400];
  platErrorText((int)r, text, sizeof text);
  if (strncmp(text, "Unknown error", 13) == 0) snprintf(text, sizeof text, "WinVerifyTrust answers 0x%08lX\n", (unsigned long)r);
  snprintf(why, whySize, "%s", text);
  return 0;
}

int platSignatureHolds(FILE *stream, const char *path, char *why, size_t whySize) {
  if (whySize) why[0] = 0;
  // The stream's own handle: the bytes judged are the bytes the run reads.
  fflush(stream);
  long long at = _ftelli64(stream);
  HANDLE handle = (HANDLE)_get_osfhandle(_fileno(stream));
  if (at < 0 || handle == INVALID_HANDLE_VALUE) {
    snprintf(why, whySize, "the program's own file cannot be read\n");
    return 0;
  }
  WCHAR wide[MAX_PATH * 4];
  if (!MultiByteToWideChar(CP_ACP, 0, path, -1, wide, (int)(sizeof wide / sizeof wide[0]))) {
    snprintf(why, whySize, "the path of the program's own file cannot be converted\n");
    return 0;
  }
  int holds = hashCheck(wide, handle, why, whySize);
  _fseeki64(stream, at, SEEK_SET);  // the check may have moved the handle's position
  return holds;
}

int platHeldFileSigned(intptr_t held, const char *name, char *why, size_t whySize) {
  if (whySize) why[0] = 0;
  WCHAR wide[MAX_PATH * 4];
  if (held == -1 || !MultiByteToWideChar(CP_ACP, 0, name, -1, wide, (int)(sizeof wide / sizeof wide[0]))) {
    snprintf(why, whySize, "it cannot be read\n");
    return 0;
  }
  return hashCheck(wide, (HANDLE)held, why, whySize);
}
