// The update package container: CRC-32, the trailer, the front-part check
// and the member headers (see container.h).
#include "container.h"

#include "peimage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

// Computes the ZIP CRC-32 and uses it to find, check and build the parts of the package container.
// locateTrailer reads the file's head through a caller's reader to learn whether a certificate
// table ends the file, then searches the tail for a trailer whose CRC, magic and kind hold, and
// records where the package's own bytes end in a PackageSeal. readTrailer runs it on a FILE and
// stores the seal in packageSeal, which checkStub needs for masking the signed header fields while
// it checks the runner image. checkStub therefore comes after readTrailer, and it leaves the file
// at the first member header for readMemberHeader.
const char PACKAGE_MAGIC[10] = {'F', 'e', 'n', 'o', 'C', 'r', 'a', 'f', 't', 0};
const char INCONSISTENCY_MESSAGE[] =
    "There is an inconsistency in the update files.\n\nThis utility only works with its original and unmodified "
    "executable file.\n";

// table[0] is the classic byte table; tables 1 to 7 carry a byte through
// one to seven further byte steps, so eight bytes advance the register with
// eight lookups (the same register as eight single steps).
static uint32_t table[8][256];
static bool tableBuilt = false;

void crc32Table(void) {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[0][i] = c;
  }
  // table[t][i] is table[t-1][i] advanced by one more zero byte: its low byte is shifted out and
  // folded back in through table[0].
  for (int t = 1; t < 8; t++)
    for (uint32_t i = 0; i < 256; i++) table[t][i] = (table[t - 1][i] >> 8) ^ table[0][table[t - 1][i] & 0xFF];
  tableBuilt = true;
}

uint32_t crc32Tables(size_t length, uint32_t crc, const void *data) {
  if (!tableBuilt) crc32Table();
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // The register is XORed into the first four bytes, read little-endian, and each byte is looked
  // up in the table for the steps still left after it, so p[0] uses table[7] and p[7] uses
  // table[0].
  for (; length >= 8; length -= 8, p += 8) {
    uint32_t a = crc ^ (uint32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
    uint32_t b = (uint32_t)(p[4] | p[5] << 8 | p[6] << 16 | (uint32_t)p[7] << 24);
    crc = table[7][a & 0xFF] ^ table[6][(a >> 8) & 0xFF] ^ table[5][(a >> 16) & 0xFF] ^ table[4][a >> 24] ^
          table[3][b & 0xFF] ^ table[2][(b >> 8) & 0xFF] ^ table[1][(b >> 16) & 0xFF] ^ table[0][b >> 24];
  }
  // The 0 to 7 leftover bytes take the single-byte step.
  for (; length; length--, p++) crc = table[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc;
}

// An empty block gives 0: the register stays 0xFFFFFFFF, and inverting it yields 0.
uint32_t crc32Of(const void *data, size_t length) { return crc32Update(length, 0xFFFFFFFFu, data) ^ 0xFFFFFFFFu; }

static void inconsistent(void) { printf("%s", INCONSISTENCY_MESSAGE); }

PackageSeal packageSeal;

static bool trailerIsSound(const PackageTrailer &t) {
  // The 24 bytes are every field before trailerCrc.
  return crc32Of(&t, 24) == t.trailerCrc && strcmp(t.magic, "FenoCraft") == 0 && t.kind == 'F';
}

int locateTrailer(uint64_t size, PackageReadAt readAt, void *context, PackageTrailer *trailer, PackageSeal *seal) {
  *seal = PackageSeal{0, size, 0, 0};
  uint8_t head[4096];
  // At most 4096 bytes are read, which is the span peReadLayout is given; a shorter file is read
  // whole.
  size_t headLength = size < sizeof head ? (size_t)size : sizeof head;
  if (!readAt(context, 0, head, headLength)) return 0;
  PeLayout pe;
  // A zero table offset and size mean unsigned, and the seal stays {0, size, 0, 0}.
  if (peReadLayout(head, headLength, &pe) && (pe.tableOffset || pe.tableSize)) {
    // Signed: the table must end the file, as signing leaves it.
    if (pe.tableOffset > size || size - pe.tableOffset != pe.tableSize) return -1;
    *seal = PackageSeal{1, pe.tableOffset, pe.checksumAt, pe.directoryAt};
  }
  // The trailer ends the package's own bytes; in a signed package zero
  // bytes (at most 7) may follow it, which aligned the table.
  uint8_t tail[sizeof *trailer + 7];
  uint64_t end = seal->end;
  size_t tailLength = end < sizeof tail ? (size_t)end : sizeof tail;
  if (tailLength < sizeof *trailer || !readAt(context, end - tailLength, tail, tailLength)) return 0;
  // pad counts zero bytes after the trailer. An unsigned package tries only the last 28 bytes. A
  // signed one tries up to 7 pads and stops at the first non-zero byte; for example, a trailer
  // followed by 3 zeros is found at pad 3, and the seal's end becomes end - 3.
  for (size_t pad = 0; pad <= (seal->signedPackage ? 7u : 0u) && pad + sizeof *trailer <= tailLength; pad++) {
    if (pad && tail[tailLength - pad] != 0) break;
    memcpy(trailer, tail + tailLength - pad - sizeof *trailer, sizeof *trailer);
    if (trailerIsSound(*trailer)) {
      seal->end = end - pad;
      return 1;
    }
  }
  return -1;
}

void maskSealedFields(uint8_t *block, uint64_t at, size_t length, const PackageSeal &seal) {
  if (!seal.signedPackage) return;
  // Each entry is a start offset and a byte count. A byte is zeroed only where it falls inside
  // this block's span [at, at + length), so a field that straddles two chunks is masked in both.
  const uint64_t fields[2][2] = {{seal.checksumAt, 4}, {seal.directoryAt, 8}};
  for (const auto &f : fields)
    for (uint64_t i = f[0]; i < f[0] + f[1]; i++)
      if (i >= at && i - at < length) block[i - at] = 0;
}

static int readFileAt(void *context, uint64_t offset, void *buffer, size_t length) {
  FILE *file = static_cast<FILE *>(context);
  // The result is 1 only when the seek succeeds and every requested byte is read.
  return fseek(file, (long)offset, SEEK_SET) == 0 && fread(buffer, 1, length, file) == length;
}

int readTrailer(FILE *file, PackageTrailer *trailer, bool report) {
  // The size is -1 when the seek or ftell fails, and the report then shows errno.
  long size = fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
  int found = size < 0 ? 0 : locateTrailer((uint64_t)size, readFileAt, file, trailer, &packageSeal);
  if (found == 0) {
    // A file shorter than a trailer reads short without an error of its own.
    if (report) printf("%s\n", strerror(size >= 0 && size < (long)sizeof *trailer ? EINVAL : errno));
    return 0;
  }
  if (found < 0) {
    inconsistent();
    return 0;
  }
  return 1;
}

int checkStub(FILE *file, const PackageTrailer &trailer, bool report) {
  if (fseek(file, 0, SEEK_SET) != 0) {
    if (report) printf("%s.\n", strerror(errno));
    return 0;
  }
  constexpr uint32_t CHUNK = 20480;
  uint8_t *buffer = static_cast<uint8_t *>(malloc(CHUNK));
  if (!buffer) {
    if (report) printf("Insufficient memory.\n");
    return 0;
  }
  uint32_t crc = 0xFFFFFFFFu;
  // Chunk offsets run from 0, since the file was rewound. A short file ends the loop at n == 0;
  // unless the stream reports an error, the CRC then fails and the inconsistency message is
  // printed.
  for (uint32_t left = trailer.stubLength; left > 0;) {
    size_t n = fread(buffer, 1, left < CHUNK ? left : CHUNK, file);
    if (n == 0) break;
    maskSealedFields(buffer, trailer.stubLength - left, n, packageSeal);
    crc = crc32Update(n, crc, buffer);
    left -= (uint32_t)n;
  }
  free(buffer);
  if (ferror(file)) {
    if (report) printf("%s.\n", strerror(errno));
    return 0;
  }
  if ((crc ^ 0xFFFFFFFFu) != trailer.stubCrc) {
    inconsistent();
    return 0;
  }
  // The file is left at the first member header.
  if (fseek(file, (long)trailer.stubLength, SEEK_SET) != 0) {
    if (report) printf("%s.\n", strerror(errno));
    return 0;
  }
  return 1;
}

int readMemberHeader(FILE *file, MemberHeader *header) {
  return fread(header, 1, sizeof *header, file) == sizeof *header;
}

bool headerIsConsistent(const MemberHeader &header) {
  return crc32Of(&header, 32) == header.headerCrc && strcmp(header.magic, "FenoCraft") == 0;
}

bool memberNameIsPlain(const MemberHeader &header) {
  size_t n = strnlen(header.name, sizeof header.name);
  if (n == 0 || n > 12) return false;  // 13 means no terminator within the field
  std::string name(header.name, n);
  return name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

void fillMemberHeader(MemberHeader *header, char type, const char *name, uint32_t dataSize, uint32_t dataCrc) {
  memset(header, 0, sizeof *header);
  memcpy(header->magic, PACKAGE_MAGIC, sizeof header->magic);
  header->type = type;
  // At most 12 characters are copied, so the memset guarantees a terminator.
  strncpy(header->name, name, sizeof header->name - 1);
  header->dataSize = dataSize;
  header->dataCrc = dataCrc;
  // The CRC is computed last, over the 32 bytes before headerCrc.
  header->headerCrc = crc32Of(header, 32);
}

void fillTrailer(PackageTrailer *trailer, uint32_t stubCrc, uint32_t stubLength, uint32_t requiredMb) {
  memset(trailer, 0, sizeof *trailer);
  memcpy(trailer->magic, PACKAGE_MAGIC, sizeof trailer->magic);
  trailer->kind = 'F';
  trailer->stubCrc = stubCrc;
  trailer->stubLength = stubLength;
  trailer->requiredMb = requiredMb;
  trailer->trailerCrc = crc32Of(trailer, 24);
}

bool memberIsProgram(const char *name) {
  size_t n = strlen(name);
  // n > 4 keeps a bare ".exe" or ".dll" from counting as a program.
  return n > 4 && (strcasecmp(name + n - 4, ".exe") == 0 || strcasecmp(name + n - 4, ".dll") == 0);
}
