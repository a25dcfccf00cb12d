// SHA-256 of a file, for the run's log and the install record: the digest
// by which an administrator tells which package ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct Sha256 {
  uint32_t state[8];
  uint64_t length;
  uint8_t block[64];
  size_t used;
};
void sha256Start(Sha256 *s);
void sha256Add(Sha256 *s, const void *data, size_t n);
std::string sha256Hex(Sha256 *s);  // ends the digest: 64 lower-case hex digits
// For the tests: true takes the plain block function even where the
// processor's SHA instructions are there, so both ways can be compared.
void sha256PlainOnly(bool plain);
// The whole stream from where it stands to its end, and the bytes read in
// *bytes when asked; empty on a read error.
std::string sha256OfStream(FILE *f, uint64_t *bytes = nullptr);
