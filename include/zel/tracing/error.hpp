/*
 * zel/tracing/error.hpp - zel::error, what the C++ API throws apart from
 * std::bad_alloc (part of zel/tracing.hpp; users include that).
 *
 * code() is either a trace library number (trcerrno, 1000..1008, or 12 for
 * memory) or a system errno value for what the C++ layer refuses itself;
 * message() is trcstrerror(code()), copied when the error is made (the
 * library's text lives in one process-wide buffer); what() puts the
 * context before it.  Constructing an error calls nothing but trcstrerror.
 */
#ifndef ZEL_TRACING_ERROR_HPP
#define ZEL_TRACING_ERROR_HPP

#include <stdexcept>
#include <string>
#include <utility>

#include "tracing.h"

namespace zel {

// code(): a trace library number or an errno value (see CONTRACTS in
// zel/tracing.hpp).
class error : public std::runtime_error {
public:
    error(int code, const std::string &context)
        : error(code, context, text_of(code)) {}

    int code() const noexcept { return code_; }
    // The library's text for code(), e.g. "No such trace file or directory".
    const std::string &message() const noexcept { return message_; }

private:
    error(int code, const std::string &context, std::string message)
        : std::runtime_error(context.empty() ? message
                                             : context + ": " + message),
          code_(code), message_(std::move(message)) {}

    // trcstrerror writes into one process-wide buffer: copy at once.
    static std::string text_of(int code) {
        const char *t = trcstrerror(code);
        return t != nullptr ? std::string(t) : std::string();
    }

    int code_;
    std::string message_;
};

} // namespace zel

#endif // ZEL_TRACING_ERROR_HPP
