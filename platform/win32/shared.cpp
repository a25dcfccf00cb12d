// Named shared objects and the cross-process lock on Win32.
//
// Objects are file mappings backed by the paging file
// (CreateFileMappingA(INVALID_HANDLE_VALUE, ...)), the lock is a named mutex
// (CreateMutexA); both carry a security descriptor whose DACL is null, so
// processes of any user can open them. KALU_NAMESPACE prefixes every name
// with its value and a dot. The system itself keeps a mapping exactly as
// long as its last handle: ERROR_ALREADY_EXISTS tells a later user from the
// first, and a first user gets zeroed pages, so nothing here needs the
// holder bookkeeping of the Unix backend.
//
// The guard is a second named mutex, waited for without a time limit: it
// serialises the first user's zeroing and mount against a concurrent attach.
// WAIT_ABANDONED (the owner ended holding a mutex) counts as obtained.
#include <windows.h>

#include <cstdio>

#include "backend.h"
#include "plat.h"

static void objectName(const char *base, char *out, size_t outSize) { namespacedName("", base, out, outSize); }

// Security attributes with a present but null DACL: open to every user.
struct OpenToAll {
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
};

static int openToAll(OpenToAll *s, int *err) {
  if (!InitializeSecurityDescriptor(&s->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&s->descriptor, TRUE, nullptr, FALSE)) {
    *err = (int)GetLastError();
    return 0;
  }
  s->attributes.nLength = sizeof s->attributes;
  s->attributes.lpSecurityDescriptor = &s->descriptor;
  s->attributes.bInheritHandle = FALSE;
  return 1;
}

static HANDLE namedMutex(const char *baseName, int *err) {
  char name[512];
  objectName(baseName, name, sizeof name);
  OpenToAll s;
  if (!openToAll(&s, err)) return nullptr;
  HANDLE h = CreateMutexA(&s.attributes, FALSE, name);
  if (!h) *err = (int)GetLastError();
  return h;
}

static int waitFor(HANDLE h, DWORD timeoutMs) {
  DWORD r = WaitForSingleObject(h, timeoutMs);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return PLAT_WAIT_OBTAINED;
  return r == WAIT_TIMEOUT ? PLAT_WAIT_TIMEOUT : PLAT_WAIT_FAILED;
}

static HANDLE guard = nullptr;

int platGuardAcquire(int *err) {
  if (!guard && !(guard = namedMutex("KaLuGuard", err))) return 0;
  if (waitFor(guard, INFINITE) != PLAT_WAIT_OBTAINED) {
    *err = (int)GetLastError();
    CloseHandle(guard);
    guard = nullptr;
    return 0;
  }
  return 1;
}

void platGuardRelease(void) {
  if (!guard) return;
  ReleaseMutex(guard);
  CloseHandle(guard);
  guard = nullptr;
}

int platObjectOpen(const char *baseName, size_t size, PlatObject *obj, int *fresh, int *err, int *failedStep) {
  char name[512];
  objectName(baseName, name, sizeof name);
  obj->fd = -1;
  obj->addr = nullptr;
  obj->size = 0;
  *failedStep = 1;
  OpenToAll s;
  if (!openToAll(&s, err)) return 0;
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, &s.attributes, PAGE_READWRITE, (DWORD)((uint64_t)size >> 32),
                                (DWORD)size, name);
  if (!h) {
    *err = (int)GetLastError();
    return 0;
  }
  int created = GetLastError() != ERROR_ALREADY_EXISTS;
  void *addr = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (!addr) {
    *err = (int)GetLastError();
    *failedStep = 2;
    CloseHandle(h);
    return 0;
  }
  obj->fd = (intptr_t)h;
  obj->addr = addr;
  obj->size = size;
  *fresh = created;
  return 1;
}

void platObjectClose(const char *baseName, PlatObject *obj) {
  if (obj->addr) UnmapViewOfFile(obj->addr);
  obj->addr = nullptr;
  if (obj->fd != -1) CloseHandle((HANDLE)obj->fd);
  obj->fd = -1;
}

// The lock's handle sits in `addr`; it maps nothing.
int platLockOpen(const char *baseName, PlatObject *lock, int *err) {
  HANDLE h = namedMutex(baseName, err);
  lock->fd = -1;
  lock->addr = h;
  lock->size = 0;
  return h != nullptr;
}

void platLockClose(const char *baseName, PlatObject *lock) {
  if (lock->addr) CloseHandle((HANDLE)lock->addr);
  lock->addr = nullptr;
}

int platLockWait(PlatObject *lock, uint32_t timeoutMs) { return waitFor((HANDLE)lock->addr, timeoutMs); }

void platLockRelease(PlatObject *lock) { ReleaseMutex((HANDLE)lock->addr); }
