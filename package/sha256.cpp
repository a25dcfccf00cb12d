// SHA-256 (FIPS 180-4): the runner hashes its own package once per run, for
// the log and the install record. Blocks go through the processor's SHA
// instructions where it has them (the hash then costs a small part of the
// run's reading of its package), else through the plain block function,
// which stays the reference the fast path is checked against.
#include "sha256.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void compress(uint32_t h[8], const uint8_t *p) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++) w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; i++) {
    uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

#if defined(__x86_64__) || defined(__i386__)
// `blocks` blocks of 64 bytes with the SHA extensions. The state is kept as
// the instructions want it, ABEF and CDGH; each group of four rounds adds
// its four constants to four message words, and the message schedule for
// the group after next is made from the words of the groups before it.
__attribute__((target("sha,sse4.1,ssse3"))) static void compressShaExtensions(uint32_t h[8], const uint8_t *p,
                                                                                size_t blocks) {
  const __m128i byteOrder = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&h[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&h[4]));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; blocks > 0; blocks--, p += 64) {
    __m128i abefBefore = abef, cdghBefore = cdgh, w[4];
#pragma GCC unroll 16
    for (int group = 0; group < 16; group++) {
      __m128i &now = w[group % 4], &next = w[(group + 1) % 4], &prev = w[(group + 3) % 4];
      if (group < 4) now = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * group)), byteOrder);
      __m128i msg = _mm_add_epi32(now, _mm_loadu_si128(reinterpret_cast<const __m128i *>(&K[4 * group])));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
      if (group >= 3 && group <= 14) {
        next = _mm_add_epi32(next, _mm_alignr_epi8(now, prev, 4));
        next = _mm_sha256msg2_epu32(next, now);
      }
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(msg, 0x0E));
      if (group >= 1 && group <= 12) prev = _mm_sha256msg1_epu32(prev, now);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(&h[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(&h[4]), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// The processor's own answer (every compiler that builds us knows the
// instruction; not every one knows the feature's name for
// __builtin_cpu_supports): SHA in leaf 7, SSSE3 and SSE4.1 in leaf 1.
static bool shaExtensionsPresent(void) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29)) != 0;
}
#endif

static bool plainOnly = false;

void sha256PlainOnly(bool plain) { plainOnly = plain; }

// Whole blocks from `p`, by the fastest way the processor has.
static void compressBlocks(uint32_t h[8], const uint8_t *p, size_t blocks) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool extensions = shaExtensionsPresent();
  if (extensions && !plainOnly) {
    compressShaExtensions(h, p, blocks);
    return;
  }
#endif
  for (; blocks > 0; blocks--, p += 64) compress(h, p);
}

void sha256Start(Sha256 *s) {
  static const uint32_t H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(s->state, H0, sizeof H0);
  s->length = 0;
  s->used = 0;
}

void sha256Add(Sha256 *s, const void *data, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  s->length += n;
  if (s->used) {
    size_t take = n < 64 - s->used ? n : 64 - s->used;
    memcpy(s->block + s->used, p, take);
    s->used += take, p += take, n -= take;
    if (s->used < 64) return;
    compressBlocks(s->state, s->block, 1);
    s->used = 0;
  }
  compressBlocks(s->state, p, n / 64);
  p += n / 64 * 64;
  n %= 64;
  memcpy(s->block, p, n);
  s->used = n;
}

std::string sha256Hex(Sha256 *s) {
  uint64_t bits = s->length * 8;
  uint8_t pad[72] = {0x80};
  size_t padLen = (s->used < 56 ? 56 : 120) - s->used;
  for (int i = 0; i < 8; i++) pad[padLen + i] = (uint8_t)(bits >> (56 - 8 * i));
  sha256Add(s, pad, padLen + 8);
  std::string hex;
  char two[3];
  for (uint32_t v : s->state)
    for (int i = 3; i >= 0; i--) {
      snprintf(two, sizeof two, "%02x", (unsigned)(v >> (8 * i)) & 0xFF);
      hex += two;
    }
  return hex;
}

std::string sha256OfStream(FILE *f, uint64_t *bytes) {
  Sha256 s;
  sha256Start(&s);
  static uint8_t buffer[1 << 16];
  size_t n;
  uint64_t total = 0;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
    sha256Add(&s, buffer, n);
    total += n;
  }
  if (bytes) *bytes = total;
  return ferror(f) ? "" : sha256Hex(&s);
}
