// CRC32C: the processor's crc32 instruction where there is one, else a
// slicing-by-8 table; see format/crc32c.h.
#include "format/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#include <wmmintrin.h>
#define ZEL_CRC32C_X86 1
#define ZEL_CRC32C_X86_64 1
#elif defined(__i386__)
#include <nmmintrin.h>
#define ZEL_CRC32C_X86 1
#endif

namespace zel_format {

namespace {

constexpr uint32_t kPoly = 0x82F63B78u; // 0x1EDC6F41 reflected

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1u) ? kPoly : 0u);
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFu];
    return t;
}

constexpr Tables kTables = make_tables();

// The raw register (no initial value, no final xor) over n bytes.
uint32_t table_raw(uint32_t c, const uint8_t *p, size_t n) {
    while (n >= 8) {
        uint32_t lo, hi;
        memcpy(&lo, p, 4);
        memcpy(&hi, p + 4, 4);
        lo ^= c;
        c = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
            kTables[4][lo >> 24] ^ kTables[3][hi & 0xFFu] ^ kTables[2][(hi >> 8) & 0xFFu] ^
            kTables[1][(hi >> 16) & 0xFFu] ^ kTables[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFFu];
    return c;
}

#ifdef ZEL_CRC32C_X86
// Fewer than 8 bytes, then 8 at a time: one chain of crc32 instructions.
// Each depends on the one before (3 cycles apiece on current cores), so a
// chain runs at a third of what the instruction can do.
__attribute__((target("sse4.2"))) inline uint32_t chain_head(uint32_t c, const uint8_t *p, size_t n) {
    if (n & 4) {
        uint32_t w;
        memcpy(&w, p, 4);
        c = _mm_crc32_u32(c, w);
        p += 4;
    }
    if (n & 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        c = _mm_crc32_u16(c, w);
        p += 2;
    }
    if (n & 1) c = _mm_crc32_u8(c, *p);
    return c;
}

__attribute__((target("sse4.2"))) uint32_t chain_raw(uint32_t c, const uint8_t *p, size_t n) {
#ifdef ZEL_CRC32C_X86_64
    uint64_t c64 = c;
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        c64 = _mm_crc32_u64(c64, w);
        p += 8;
        n -= 8;
    }
    c = static_cast<uint32_t>(c64);
#else
    while (n >= 4) {
        uint32_t w;
        memcpy(&w, p, 4);
        c = _mm_crc32_u32(c, w);
        p += 4;
        n -= 4;
    }
#endif
    return chain_head(c, p, n & 7);
}
#endif

#ifdef ZEL_CRC32C_X86_64
// Three chains at once.  A run of 8-byte words is cut into three streams
// a, b, c (c the longest, by at most two words); b and c start from a zero
// register and all three advance in the same loop, so that the processor
// keeps three crc32 instructions in flight.  With m the bits that follow
// a stream, the register of the whole run is
//     a * x^m(a)  +  b * x^m(b)  +  c     (mod P),
// and a register times x^s mod P is one carry-less multiply by the
// constant x^(s-33) mod P, reduced by one crc32 of the 64-bit product
// (the reflected product carries one factor x, the crc32 of a word with a
// zero register x^32).  The sum of the two products is reduced at once.
constexpr size_t kStreamWords = 128; // longest stream: a block of 3 x 1 KiB

// kShift[w] = x^(64w - 33) mod P, reflected, for w = 1 .. 2 * kStreamWords + 2:
// the constant that moves a register over w words.
using Shifts = std::array<uint32_t, 2 * kStreamWords + 3>;

constexpr uint32_t times_x(uint32_t v, unsigned k) {
    for (unsigned i = 0; i < k; ++i) v = (v >> 1) ^ ((v & 1u) ? kPoly : 0u);
    return v;
}

constexpr Shifts make_shifts() {
    Shifts s{};
    s[0] = 0;
    s[1] = times_x(0x80000000u, 64 - 33); // 0x80000000 is the polynomial 1
    for (size_t w = 2; w < s.size(); ++w) s[w] = times_x(s[w - 1], 64);
    return s;
}

constexpr Shifts kShift = make_shifts();

// Below this many bytes one chain is as quick: the combination costs about
// as much as the two thirds of the chain it saves.
constexpr size_t kInterleaveMin = 80;

__attribute__((target("sse4.2,pclmul"))) inline uint64_t shift_product(uint32_t reg, uint32_t k) {
    const __m128i v = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(reg)),
                                           _mm_cvtsi32_si128(static_cast<int>(k)), 0x00);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(v));
}

// The register over `words` 8-byte words, 3 <= words <= 3 * kStreamWords.
__attribute__((target("sse4.2,pclmul"))) inline uint32_t three_streams(uint32_t reg, const uint8_t *p,
                                                                        size_t words) {
    const size_t len = words / 3;         // a and b
    const size_t len_c = words - 2 * len; // c: len, len + 1 or len + 2
    const uint8_t *pb = p + 8 * len;
    const uint8_t *pc = pb + 8 * len;
    uint64_t a = reg, b = 0, c = 0;
    for (size_t i = 0; i < len; ++i) {
        uint64_t wa, wb, wc;
        memcpy(&wa, p + 8 * i, 8);
        memcpy(&wb, pb + 8 * i, 8);
        memcpy(&wc, pc + 8 * i, 8);
        a = _mm_crc32_u64(a, wa);
        b = _mm_crc32_u64(b, wb);
        c = _mm_crc32_u64(c, wc);
    }
    for (size_t i = len; i < len_c; ++i) {
        uint64_t wc;
        memcpy(&wc, pc + 8 * i, 8);
        c = _mm_crc32_u64(c, wc);
    }
    const uint64_t moved = shift_product(static_cast<uint32_t>(a), kShift[len + len_c]) ^
                           shift_product(static_cast<uint32_t>(b), kShift[len_c]);
    return static_cast<uint32_t>(_mm_crc32_u64(0, moved) ^ c);
}

__attribute__((target("sse4.2,pclmul"))) uint32_t interleaved_raw(uint32_t c, const uint8_t *p, size_t n) {
    if (n < kInterleaveMin) return chain_raw(c, p, n);
    // The odd bytes first: the three streams then take whole words.  Only
    // stream a waits for them; b and c start at once.
    const size_t head = n & 7;
    c = chain_head(c, p, head);
    p += head;
    size_t words = n >> 3;
    // Whole blocks while more than one block is left, then the rest (1 to
    // 3 * kStreamWords words) cut in three.
    while (words > 3 * kStreamWords) {
        c = three_streams(c, p, 3 * kStreamWords);
        p += 8 * 3 * kStreamWords;
        words -= 3 * kStreamWords;
    }
    return three_streams(c, p, words);
}
static_assert(kInterleaveMin >= 3 * 8, "three streams of at least one word");
#endif

using Raw = uint32_t (*)(uint32_t, const uint8_t *, size_t);

Raw raw_of(Crc32cForm f) {
    switch (f) {
    case Crc32cForm::table: return table_raw;
#ifdef ZEL_CRC32C_X86
    case Crc32cForm::chain:
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.2") ? chain_raw : nullptr;
#endif
#ifdef ZEL_CRC32C_X86_64
    case Crc32cForm::interleaved:
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul") ? interleaved_raw : nullptr;
#endif
    default: return nullptr;
    }
}

Raw choose() {
    for (Crc32cForm f : {Crc32cForm::interleaved, Crc32cForm::chain})
        if (Raw r = raw_of(f)) return r;
    return table_raw;
}

// Chosen once; a function-local static is initialised thread-safely.
Raw raw_form() {
    static const Raw form = choose();
    return form;
}

} // namespace

uint32_t crc32c_extend(uint32_t crc, const void *data, size_t n) {
    return ~raw_form()(~crc, static_cast<const uint8_t *>(data), n);
}

uint32_t crc32c_extend_table(uint32_t crc, const void *data, size_t n) {
    return ~table_raw(~crc, static_cast<const uint8_t *>(data), n);
}

bool crc32c_hardware() { return raw_form() != table_raw; }

bool crc32c_form_available(Crc32cForm f) { return raw_of(f) != nullptr; }

Crc32cForm crc32c_form() {
    for (Crc32cForm f : {Crc32cForm::interleaved, Crc32cForm::chain})
        if (raw_of(f) == raw_form()) return f;
    return Crc32cForm::table;
}

uint32_t crc32c_extend_form(Crc32cForm f, uint32_t crc, const void *data, size_t n) {
    const Raw r = raw_of(f);
    return r == nullptr ? crc : ~r(~crc, static_cast<const uint8_t *>(data), n);
}

} // namespace zel_format
