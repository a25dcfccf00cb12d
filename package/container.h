// The update package container: the runner's own image, then members (a
// 512-byte header and the data each), then a 28-byte trailer; every part
// checked with the reflected CRC-32 of ZIP. Shared by the runner, which
// reads packages, and the package builder, which writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#pragma pack(push, 1)
struct PackageTrailer {
  char magic[10];  // "FenoCraft" and a zero byte
  char kind;       // 'F'
  uint8_t reserved;
  uint32_t stubCrc;
  uint32_t stubLength;
  uint32_t requiredMb;
  uint32_t trailerCrc;  // over bytes 0 to 23
};

struct MemberHeader {
  char magic[10];  // "FenoCraft" and a zero byte
  char type;       // 'T': more members follow; 'I': the last member
  char name[13];   // zero-terminated, zero-padded
  uint32_t dataSize;
  uint32_t dataCrc;
  uint32_t headerCrc;  // over bytes 0 to 31
  uint8_t reserved[476];
};
#pragma pack(pop)

static_assert(sizeof(PackageTrailer) == 28, "trailer layout");
static_assert(sizeof(MemberHeader) == 512, "member header layout");
static_assert(offsetof(MemberHeader, dataSize) == 24 && offsetof(MemberHeader, headerCrc) == 32, "header fields");
static_assert(offsetof(PackageTrailer, stubLength) == 16 && offsetof(PackageTrailer, trailerCrc) == 24,
              "trailer fields");

extern const char PACKAGE_MAGIC[10];
extern const char INCONSISTENCY_MESSAGE[];

// CRC-32: the register starts at 0xFFFFFFFF and the result is inverted.
void crc32Table(void);
uint32_t crc32Update(size_t length, uint32_t crc, const void *data);
// The same register through the tables alone: the reference for the
// carry-less path of crc32Update, and its path for what that leaves.
uint32_t crc32Tables(size_t length, uint32_t crc, const void *data);
uint32_t crc32Of(const void *data, size_t length);  // a whole block, inverted

// A signed Win32 package carries its Authenticode certificate table after
// its own bytes (with up to 7 zero bytes before it that align it): the
// trailer is then the last 28 bytes before those, and the two header fields
// that signing rewrites (the checksum and the table's directory entry)
// count as zero in the runner's CRC. readTrailer fills this record for
// checkStub and for the runner's signature check.
struct PackageSeal {
  int signedPackage;  // 1 when the file carries a certificate table
  uint64_t end;       // where the package's own bytes end (the trailer's end)
  uint32_t checksumAt, directoryAt;
};
extern PackageSeal packageSeal;

// Finds and checks the trailer of a file of `size` bytes read through
// `readAt` (1 when all `length` bytes at `offset` came). 1: found and
// sound; 0: the file could not be read; -1: inconsistent (no sound trailer
// where it must be, or a certificate table that does not end the file).
typedef int (*PackageReadAt)(void *context, uint64_t offset, void *buffer, size_t length);
int locateTrailer(uint64_t size, PackageReadAt readAt, void *context, PackageTrailer *trailer, PackageSeal *seal);
// Zeroes the sealed fields inside a block of the runner's image that
// starts at file offset `at` (nothing for an unsigned package).
void maskSealedFields(uint8_t *block, uint64_t at, size_t length, const PackageSeal &seal);

// Reading side. Each returns 1 on success, 0 after reporting the failure:
// `report` says whether its texts go to standard output (the inconsistency
// message is printed in any case).
int readTrailer(FILE *file, PackageTrailer *trailer, bool report);
int checkStub(FILE *file, const PackageTrailer &trailer, bool report);
int readMemberHeader(FILE *file, MemberHeader *header);
bool headerIsConsistent(const MemberHeader &header);
// A member name that can only name a file in the work folder: not empty,
// zero-terminated within its field, at most 12 characters, no separator,
// not "." or "..".
bool memberNameIsPlain(const MemberHeader &header);

// A member that runs as a program or is loaded as a library (a name ending
// in .exe or .dll, any letter case): in a signed package each must carry a
// signature of its own that its bytes still match.
bool memberIsProgram(const char *name);

// Writing side (the package builder): the fields and CRCs of a header and
// of a trailer.
void fillMemberHeader(MemberHeader *header, char type, const char *name, uint32_t dataSize, uint32_t dataCrc);
void fillTrailer(PackageTrailer *trailer, uint32_t stubCrc, uint32_t stubLength, uint32_t requiredMb);
