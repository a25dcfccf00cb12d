// What the host-independent pieces of the platform layer need from the
// backend beyond plat.h. Not for callers above the layer.
#pragma once

#include <fcntl.h>

#include "plat.h"

// Ends the process at once, as a power cut would: nothing runs at exit.
// On Win32 the exit code is the one a process killed by SIGKILL shows on
// Unix (128 + 9), so a runner passes on the same value on both hosts.
[[noreturn]] void platKillNow(void);
enum { PLAT_CUT_EXIT_CODE = 137 };

// Descriptors of the layer are not inherited by started programs (Win32:
// no-inherit), and the seams write bytes, never Win32 text mode.
#if !defined(O_CLOEXEC) && defined(O_NOINHERIT)
#define O_CLOEXEC O_NOINHERIT
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

// Opens a diagnostics file for appending bytes (a new one readable by its
// owner only where the host has such modes). Refused (-1) when the name or
// a folder on its way is a link, when it is anything but a plain file, and
// on Unix when another user owns it, so that a process run by an
// administrator never writes through a name another user planted nor into
// another user's file; a pipe there never blocks the open.
int openAppendNoLink(const char *path);

// The test mapping of drives: -1 when no KALU_PHYSICALDRIVE<n> variable is
// set (the host's own disks count), else 1 with drive's image path in out,
// or 0 when that drive has no variable (it does not exist).
int driveFromEnvironment(int drive, char *out, size_t outSize);

#ifdef _WIN32
// Whether the security identifier `sid` (a PSID) is this process's user or
// its default owner, or, with `orAdministration`, SYSTEM or the
// Administrators group.
int sidIsTrusted(void *sid, int orAdministration);
#else
// Removes the entry `name` of the folder open as `dirFd`, whatever it is,
// never following a link: a folder goes with everything in it. 1 when gone.
int removeTreeAt(int dirFd, const char *name);
#endif

// A shared object's name: `lead`, the KALU_NAMESPACE value and a dot when
// that is set, then the base name.
void namespacedName(const char *lead, const char *base, char *out, size_t outSize);

// Puts "." and ".." first and then `rest` sorted by names compared after
// upper-casing a-z (ties by byte value) into entries.
void sortedListing(std::vector<PlatListEntry> rest, std::vector<PlatListEntry> *entries);
