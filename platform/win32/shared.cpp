// Named shared objects and the cross-process lock on Win32.
//
// Objects are file mappings backed by the paging file
// (CreateFileMappingA(INVALID_HANDLE_VALUE, ...)), the lock is a named mutex
// (CreateMutexA). KALU_NAMESPACE prefixes every name with its value and a
// dot. The system itself keeps a mapping exactly as long as its last
// handle: ERROR_ALREADY_EXISTS tells a later user from the first, and a
// first user gets zeroed pages, so nothing here needs the holder
// bookkeeping of the Unix backend.
//
// On Windows NT every object carries a DACL that grants SYSTEM and the
// Administrators group alone: those are who may write the physical disk,
// and whoever can change the block chooses what the next writer puts on
// the partition. An existing object is joined only when SYSTEM, the
// Administrators group or this process's own user owns it and its DACL
// grants no one else; a named object cannot be removed, so any other is
// refused (PLAT_ERR_FOREIGN_OBJECT). A non-administrator is refused the
// existing objects by the system itself (access denied). Windows 95/98 has
// no security: a null DACL there, as ever.
//
// The guard is a second named mutex; it serialises the first user's
// zeroing and mount against a concurrent attach, and its wait ends with the
// lock's. WAIT_ABANDONED (the owner ended holding a mutex) counts as
// obtained.
#include <windows.h>

#include <aclapi.h>

#include <cstdio>

#include "backend.h"
#include "plat.h"

static void objectName(const char *base, char *out, size_t outSize) { namespacedName("", base, out, outSize); }

void platObjectsFollowDrive(int drive) { (void)drive; }

// The two well-known SIDs the objects are for.
struct Admins {
  BYTE system[SECURITY_MAX_SID_SIZE];
  BYTE administrators[SECURITY_MAX_SID_SIZE];
};

static int adminSids(Admins *a) {
  DWORD n1 = sizeof a->system, n2 = sizeof a->administrators;
  return CreateWellKnownSid(WinLocalSystemSid, nullptr, a->system, &n1) &&
         CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, a->administrators, &n2);
}

// This process's user (TokenUser) or default owner (TokenOwner), copied
// into `sid`. 1 ok.
static int tokenSid(TOKEN_INFORMATION_CLASS which, BYTE *sid, DWORD size) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 0;
  BYTE buffer[512] = {};
  DWORD n = 0;
  int ok = GetTokenInformation(token, which, buffer, sizeof buffer, &n);
  CloseHandle(token);
  // TOKEN_USER and TOKEN_OWNER both begin with the SID's address.
  PSID found = which == TokenUser ? reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER *>(buffer)->Owner;
  return ok && CopySid(size, sid, found);
}

// Security attributes for a new object: SYSTEM and Administrators on NT,
// owned by this process's default owner, named explicitly so that the
// owner reads back the same on every system; a present but null DACL on
// 95/98.
struct ObjectSecurity {
  Admins sids;
  BYTE owner[SECURITY_MAX_SID_SIZE];
  BYTE acl[256];
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
};

static int objectSecurity(ObjectSecurity *s, int *err) {
  PACL acl = nullptr;
  bool nt = platPlatformId() == 2;
  if (nt) {
    acl = reinterpret_cast<PACL>(s->acl);
    if (!adminSids(&s->sids) || !InitializeAcl(acl, sizeof s->acl, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, s->sids.system) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, s->sids.administrators) ||
        !tokenSid(TokenOwner, s->owner, sizeof s->owner)) {
      *err = (int)GetLastError();
      return 0;
    }
  }
  if (!InitializeSecurityDescriptor(&s->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&s->descriptor, TRUE, acl, FALSE) ||
      (nt && !SetSecurityDescriptorOwner(&s->descriptor, s->owner, FALSE))) {
    *err = (int)GetLastError();
    return 0;
  }
  s->attributes.nLength = sizeof s->attributes;
  s->attributes.lpSecurityDescriptor = &s->descriptor;
  s->attributes.bInheritHandle = FALSE;
  return 1;
}

// Whether `sid` is this process's user or its default owner.
static bool isOwnUser(PSID sid) {
  BYTE mine[SECURITY_MAX_SID_SIZE];
  return (tokenSid(TokenUser, mine, sizeof mine) && EqualSid(mine, sid)) ||
         (tokenSid(TokenOwner, mine, sizeof mine) && EqualSid(mine, sid));
}

int sidIsTrusted(void *sid, int orAdministration) {
  Admins a;
  if (orAdministration && adminSids(&a) && (EqualSid(sid, a.system) || EqualSid(sid, a.administrators))) return 1;
  return isOwnUser(sid);
}

// An existing object this process may join (always on 95/98): owned by
// SYSTEM, the Administrators group or this user (or its default owner), its
// DACL granting SYSTEM and Administrators alone.
static bool trusted(HANDLE h) {
  if (platPlatformId() != 2) return true;
  Admins a;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!adminSids(&a) || GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool ok = owner && dacl && sidIsTrusted(owner, 1);
  for (DWORD i = 0; ok && i < dacl->AceCount; i++) {
    void *ace = nullptr;
    ok = GetAce(dacl, i, &ace) && static_cast<ACE_HEADER *>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE;
    if (!ok) break;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart;
    ok = EqualSid(sid, a.system) || EqualSid(sid, a.administrators);
  }
  LocalFree(sd);
  return ok;
}

// A handle just created or opened by name: an existing object that this
// process may not join is closed and refused.
static HANDLE vetted(HANDLE h, int *err) {
  if (!h) {
    *err = (int)GetLastError();
    return nullptr;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS && !trusted(h)) {
    CloseHandle(h);
    *err = PLAT_ERR_FOREIGN_OBJECT;
    return nullptr;
  }
  SetLastError(0);
  return h;
}

static HANDLE namedMutex(const char *baseName, int *err) {
  char name[512];
  objectName(baseName, name, sizeof name);
  ObjectSecurity s;
  if (!objectSecurity(&s, err)) return nullptr;
  return vetted(CreateMutexA(&s.attributes, FALSE, name), err);
}

static int waitFor(HANDLE h, DWORD timeoutMs) {
  DWORD r = WaitForSingleObject(h, timeoutMs);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return PLAT_WAIT_OBTAINED;
  return r == WAIT_TIMEOUT ? PLAT_WAIT_TIMEOUT : PLAT_WAIT_FAILED;
}

static HANDLE guard = nullptr;

int platGuardAcquire(uint32_t timeoutMs, int *err) {
  if (!guard && !(guard = namedMutex("KaLuGuard", err))) return 0;
  int r = waitFor(guard, timeoutMs);
  if (r != PLAT_WAIT_OBTAINED) {
    *err = r == PLAT_WAIT_TIMEOUT ? (int)WAIT_TIMEOUT : (int)GetLastError();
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
  ObjectSecurity s;
  if (!objectSecurity(&s, err)) return 0;
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, &s.attributes, PAGE_READWRITE, (DWORD)((uint64_t)size >> 32),
                                (DWORD)size, name);
  int created = h && GetLastError() != ERROR_ALREADY_EXISTS;
  if (!(h = vetted(h, err))) return 0;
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
