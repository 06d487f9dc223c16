/*
 * zel/tracing/detail.hpp - helpers the owners and value types share; not
 * part of the API (namespace zel::detail may change without notice).
 *
 * Every helper refuses rather than cuts: a text that does not fit its C
 * field or argument, or that holds a NUL byte, raises zel::error(EINVAL)
 * and leaves nothing half written that a caller could pass on.  get_text
 * never reads past its field, whether or not the field holds a NUL byte.
 */
#ifndef ZEL_TRACING_DETAIL_HPP
#define ZEL_TRACING_DETAIL_HPP

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "error.hpp"

namespace zel {

namespace detail {

// Refusal raised by this layer: the errno text followed by the reason.
[[noreturn]] inline void refuse(int code, const std::string &why) {
    throw error(code, why);
}

// A text that goes into a char[N] field: at most N - 1 bytes, no NUL.
template <std::size_t N>
void put_text(char (&field)[N], std::string_view text, const char *name) {
    if (text.size() >= N)
        refuse(EINVAL, std::string(name) + " holds at most " +
                           std::to_string(N - 1) + " bytes, got " +
                           std::to_string(text.size()));
    if (text.find('\0') != std::string_view::npos)
        refuse(EINVAL, std::string(name) + " contains a NUL byte");
    std::memcpy(field, text.data(), text.size());
    std::memset(field + text.size(), 0, N - text.size());
}

// The text of a char[N] field; never reads past the field.
template <std::size_t N> std::string get_text(const char (&field)[N]) {
    return std::string(field, ::strnlen(field, N));
}

// A C string argument for the library: no NUL inside, at most max bytes.
inline std::string c_arg(std::string_view s, std::size_t max,
                         const char *name) {
    if (s.size() > max)
        refuse(EINVAL, std::string(name) + " holds at most " +
                           std::to_string(max) + " bytes, got " +
                           std::to_string(s.size()));
    if (s.find('\0') != std::string_view::npos)
        refuse(EINVAL, std::string(name) + " contains a NUL byte");
    return std::string(s);
}

} // namespace detail

} // namespace zel

#endif // ZEL_TRACING_DETAIL_HPP
