// CRC-32 at memory speed: the bulk of a block folded with carry-less
// multiplication where the processor has it (four 128-bit lanes, then one,
// then a Barrett reduction to the 32-bit register), the rest and every other
// processor through the table method, crc32Tables, which stays the
// reference the fast path is checked against.
#include "container.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Folding constants of the reflected polynomial 0xEDB88320: x^(4*128+32),
// x^(4*128-32) mod P for the four-lane fold, x^(128+32), x^(128-32) for
// the one-lane fold, x^64 for the 64-to-32 step, and P with its Barrett
// quotient.
alignas(16) static const uint64_t FOLD4[2] = {0x0154442bd4ull, 0x01c6e41596ull};
alignas(16) static const uint64_t FOLD1[2] = {0x01751997d0ull, 0x00ccaa009eull};
alignas(16) static const uint64_t FOLD64[2] = {0x0163cd6124ull, 0};
alignas(16) static const uint64_t BARRETT[2] = {0x01db710641ull, 0x01f7011641ull};

// One lane moved on by the distance that `k` stands for, plus the next block.
__attribute__((target("pclmul,sse4.1"))) static inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// The register after `length` bytes (at least 64, a multiple of 16).
__attribute__((target("pclmul,sse4.1"))) static uint32_t crc32Carryless(const uint8_t *p, size_t length,
                                                                          uint32_t crc) {
  __m128i x1 = _mm_loadu_si128((const __m128i *)(p + 0x00));
  __m128i x2 = _mm_loadu_si128((const __m128i *)(p + 0x10));
  __m128i x3 = _mm_loadu_si128((const __m128i *)(p + 0x20));
  __m128i x4 = _mm_loadu_si128((const __m128i *)(p + 0x30));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128((int)crc));
  __m128i k = _mm_load_si128((const __m128i *)FOLD4);
  p += 64;
  length -= 64;
  for (; length >= 64; p += 64, length -= 64) {
    x1 = fold(x1, k, _mm_loadu_si128((const __m128i *)(p + 0x00)));
    x2 = fold(x2, k, _mm_loadu_si128((const __m128i *)(p + 0x10)));
    x3 = fold(x3, k, _mm_loadu_si128((const __m128i *)(p + 0x20)));
    x4 = fold(x4, k, _mm_loadu_si128((const __m128i *)(p + 0x30)));
  }
  k = _mm_load_si128((const __m128i *)FOLD1);
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
  for (; length >= 16; p += 16, length -= 16) x1 = fold(x1, k, _mm_loadu_si128((const __m128i *)p));
  // 128 bits to 64, then to 32 plus a remainder, then Barrett.
  __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64((const __m128i *)FOLD64);
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), x2);
  k = _mm_load_si128((const __m128i *)BARRETT);
  x2 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10), low32);
  x2 = _mm_clmulepi64_si128(x2, k, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return (uint32_t)_mm_extract_epi32(x1, 1);
}

static bool carrylessAvailable(void) {
  static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return available;
}
#endif

uint32_t crc32Update(size_t length, uint32_t crc, const void *data) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
#if defined(__x86_64__) || defined(__i386__)
  if (length >= 64 && carrylessAvailable()) {
    size_t bulk = length & ~(size_t)15;
    crc = crc32Carryless(p, bulk, crc);
    p += bulk;
    length -= bulk;
  }
#endif
  return crc32Tables(length, crc, p);
}
