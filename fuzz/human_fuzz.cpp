// Size texts ("64M", "10k", "4096") over arbitrary strings.
//
// Input: the text (cut at the first NUL byte).
//
// Verdicts: no sanitizer report (shifts and conversions stay defined); the
// one character after the number decides: none gives the number itself,
// K, M or G a multiple of its unit (or 0 when it would not fit), anything
// else 0; a text without digits, or with a minus sign, gives 0.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "fuzzutil.h"

using namespace zelfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 256) return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const unsigned long v = getHumanToBytes(text.c_str());

    const char *s = text.c_str();
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    if (*s == '-') {
        ZF_CHECK(v == 0);
        return 0;
    }
    if (*s == '+') ++s;
    const char *digits = s;
    while (*s >= '0' && *s <= '9') ++s;
    if (s == digits) {
        ZF_CHECK(v == 0);
        return 0;
    }
    errno = 0;
    const unsigned long x = strtoul(digits, nullptr, 10);
    const bool overflow = errno == ERANGE;
    int shift = -1;
    switch (*s) {
    case '\0': shift = 0; break;
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    default: break;
    }
    if (shift < 0 || overflow || x > (~0ul >> shift)) ZF_CHECK(v == 0);
    else ZF_CHECK(v == x << shift);
    return 0;
}
