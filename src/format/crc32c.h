/*
 * format/crc32c.h - CRC32C (Castagnoli), the checksum a frame may carry of
 * its body in its closer's tba.  Internal; tracing_crc32c in tracing.h is
 * its exported form.
 *
 * Polynomial 0x1EDC6F41, reflected (0x82F63B78), initial value and final
 * xor 0xFFFFFFFF: the CRC32C of the nine bytes "123456789" is 0xE3069283.
 * crc32c_extend continues a CRC over further bytes: crc32c_extend(0, ...)
 * starts one, and crc32c_extend(crc32c_extend(0, a), b) is the CRC of a
 * followed by b.
 *
 * Computed with the processor's crc32 instruction (SSE4.2) when the
 * processor has it, else by a table of 8 x 256 words; the choice is made
 * once, at the first call, from __builtin_cpu_supports.  With carry-less
 * multiplication (PCLMULQDQ) as well, 64 bytes and more run as three
 * interleaved chains of the instruction, joined by two multiplications
 * (the interleaved form); without it, as one chain.  Every form gives the
 * same values (tests/format/checksum_test.cpp holds each to a bitwise
 * oracle).
 */
#ifndef ZEL_FORMAT_CRC32C_H
#define ZEL_FORMAT_CRC32C_H

#include <cstddef>
#include <cstdint>

namespace zel_format {

uint32_t crc32c_extend(uint32_t crc, const void *data, size_t n);
inline uint32_t crc32c(const void *data, size_t n) { return crc32c_extend(0, data, n); }

/* The portable table form, whatever the processor has (for tests and
 * benchmarks of the two forms). */
uint32_t crc32c_extend_table(uint32_t crc, const void *data, size_t n);
/* True when crc32c_extend uses the processor's instruction. */
bool crc32c_hardware();

/* The forms, each callable when the processor has what it needs (for
 * tests and benchmarks): the table, one chain of crc32 instructions, three
 * interleaved chains.  crc32c_extend_form returns crc unchanged for a form
 * the processor cannot run; crc32c_form is the one crc32c_extend uses. */
enum class Crc32cForm { table, chain, interleaved };
bool crc32c_form_available(Crc32cForm f);
Crc32cForm crc32c_form();
uint32_t crc32c_extend_form(Crc32cForm f, uint32_t crc, const void *data, size_t n);

} // namespace zel_format

#endif /* ZEL_FORMAT_CRC32C_H */
