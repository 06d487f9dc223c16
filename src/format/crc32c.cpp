// CRC32C: the processor's crc32 instruction where there is one, else a
// slicing-by-8 table; see format/crc32c.h.
#include "format/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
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
__attribute__((target("sse4.2"))) uint32_t hardware_raw(uint32_t c, const uint8_t *p, size_t n) {
#ifdef __x86_64__
    uint64_t c64 = c;
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        c64 = _mm_crc32_u64(c64, w);
        p += 8;
        n -= 8;
    }
    c = static_cast<uint32_t>(c64);
#endif
    while (n >= 4) {
        uint32_t w;
        memcpy(&w, p, 4);
        c = _mm_crc32_u32(c, w);
        p += 4;
        n -= 4;
    }
    while (n-- > 0) c = _mm_crc32_u8(c, *p++);
    return c;
}
#endif

using Raw = uint32_t (*)(uint32_t, const uint8_t *, size_t);

Raw choose() {
#ifdef ZEL_CRC32C_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.2")) return hardware_raw;
#endif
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

bool crc32c_hardware() {
#ifdef ZEL_CRC32C_X86
    return raw_form() == hardware_raw;
#else
    return false;
#endif
}

} // namespace zel_format
