// The export table: KaLu_getLastError, the standard-calling-convention twins
// (ordinal + 17, forwarding unchanged) and the ordinal table through which
// the updater binds where the host's loader has no ordinals of its own.
#include "kalu_core.h"

// Reads lastErrorCode directly rather than through lockedCall, so it returns the code exactly as
// the previous export left it.
int KaLu_getLastError(void) { return lastErrorCode; }

// Each wa twin passes its arguments straight to the plain export and returns its result unchanged.
// Only KALU_STDCALL differs, so results and error codes are the same under either convention.
int KALU_STDCALL waKaLu_is_present(void) { return KaLu_is_present(); }
KALU_HANDLE KALU_STDCALL waKaLu_fopen(const char *path, const char *mode) { return KaLu_fopen(path, mode); }
int KALU_STDCALL waKaLu_fclose(KALU_HANDLE h) { return KaLu_fclose(h); }
int KALU_STDCALL waKaLu_fgetc(KALU_HANDLE h) { return KaLu_fgetc(h); }
int KALU_STDCALL waKaLu_fputc(int c, KALU_HANDLE h) { return KaLu_fputc(c, h); }
int KALU_STDCALL waKaLu_fread(void *b, unsigned int s, int n, KALU_HANDLE h) { return KaLu_fread(b, s, n, h); }
int KALU_STDCALL waKaLu_fwrite(const void *b, unsigned int s, int n, KALU_HANDLE h) { return KaLu_fwrite(b, s, n, h); }
int KALU_STDCALL waKaLu_delete(const char *path) { return KaLu_delete(path); }
int KALU_STDCALL waKaLu_rename(const char *o, const char *n) { return KaLu_rename(o, n); }
int KALU_STDCALL waKaLu_findfirst(const char *p, char *name, SearchRecord *r) { return KaLu_findfirst(p, name, r); }
int KALU_STDCALL waKaLu_findnext(char *name, SearchRecord *r) { return KaLu_findnext(name, r); }
int KALU_STDCALL waKaLu_mkdir(const char *path) { return KaLu_mkdir(path); }
int KALU_STDCALL waKaLu_findfirstEx(const char *p, int a, FindRecord *r) { return KaLu_findfirstEx(p, a, r); }
int KALU_STDCALL waKaLu_findnextEx(FindRecord *r) { return KaLu_findnextEx(r); }
int KALU_STDCALL waKaLu_rmdir(const char *path) { return KaLu_rmdir(path); }
int KALU_STDCALL waKaLu_resetContents(void) { return KaLu_resetContents(); }
int KALU_STDCALL waKaLu_getLastError(void) { return KaLu_getLastError(); }

// Casts an export's address to the one KaLuProc type, so functions of different signatures fit in
// one table. A caller must cast the entry back to its true signature before calling it.
#define ORD(f) reinterpret_cast<KaLuProc>(&f)
// Slot 0 is null so that ordinals count from 1. Slots 1 to 17 hold the plain exports, and 18 to 34
// hold their wa twins in the same order, so each twin sits at its plain ordinal plus 17. An export
// added or moved here changes the ordinals that bound callers rely on.
const KaLuProc KaLu_ordinals[KALU_ORDINAL_COUNT + 1] = {
    nullptr,
    ORD(KaLu_is_present), ORD(KaLu_fopen), ORD(KaLu_fclose), ORD(KaLu_fgetc), ORD(KaLu_fputc),
    ORD(KaLu_fread), ORD(KaLu_fwrite), ORD(KaLu_delete), ORD(KaLu_rename), ORD(KaLu_findfirst),
    ORD(KaLu_findnext), ORD(KaLu_mkdir), ORD(KaLu_findfirstEx), ORD(KaLu_findnextEx), ORD(KaLu_rmdir),
    ORD(KaLu_resetContents), ORD(KaLu_getLastError),
    ORD(waKaLu_is_present), ORD(waKaLu_fopen), ORD(waKaLu_fclose), ORD(waKaLu_fgetc), ORD(waKaLu_fputc),
    ORD(waKaLu_fread), ORD(waKaLu_fwrite), ORD(waKaLu_delete), ORD(waKaLu_rename), ORD(waKaLu_findfirst),
    ORD(waKaLu_findnext), ORD(waKaLu_mkdir), ORD(waKaLu_findfirstEx), ORD(waKaLu_findnextEx),
    ORD(waKaLu_rmdir), ORD(waKaLu_resetContents), ORD(waKaLu_getLastError),
};
