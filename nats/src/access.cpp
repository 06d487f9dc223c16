/*
 * Turns TLS and login settings into NATS client options, and encodes and decodes NKeys.
 * check_access examines server URLs, option combinations and file modes without reading any
 * content; apply_access reads the files later and relies on those combination checks having
 * passed. A seed file goes through read_secret, seed_in and nkey_public_of_seed, which derives the
 * public key that the client wants beside the seed. Passwords, tokens and seeds read by
 * apply_access sit in Secret holders that wipe them on leaving scope, also when an error is
 * thrown.
 */
#include "access.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace zel_nats {

namespace {

using zel::error;

// ---- NKeys: base32 of a prefix byte (two for a seed), the key, a CRC-16 ----

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Polynomial 0x1021, start value 0, high bit first. The single byte 0x01 enters as 0x0100, shifts
// up to 0x8000, and the eighth step folds it to 0x1021.
std::uint16_t crc16(const unsigned char *p, std::size_t n) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}


bool unbase32(const std::string &s, std::vector<unsigned char> &out) {
    unsigned buf = 0;
    int bits = 0;
    for (char c : s) {
        const char *at = std::strchr(kBase32, c);
        // strchr also finds the alphabet's terminating zero, so a NUL in the text has to be
        // refused separately.
        if (c == '\0' || at == nullptr) return false;
        buf = (buf << 5) | static_cast<unsigned>(at - kBase32);
        bits += 5;
        if (bits >= 8) {
            out.push_back(static_cast<unsigned char>((buf >> (bits - 8)) & 0xFF));
            bits -= 8;
        }
    }
    // Fewer than 8 left-over bits are dropped unchecked: 58 characters carry 290 bits, which give
    // 36 bytes and 2 spare bits.
    return true;
}

// The type sits in the top five bits, so it alone picks the first base32 character: 20 << 3 is
// 160, whose top bits 10100 select 'U'. Any other letter gives 0xFF, not an error.
unsigned char prefix_byte(char prefix) {
    switch (prefix) {
    case 'O': return 14 << 3;
    case 'A': return 0;
    case 'U': return 20 << 3;
    default: return 0xFF;
    }
}

// The checksum is stored low byte first, the order in which nkey_public_of_seed reads it: 0x1021
// becomes 0x21, 0x10.
std::string with_crc(std::vector<unsigned char> raw) {
    const std::uint16_t c = crc16(raw.data(), raw.size());
    raw.push_back(static_cast<unsigned char>(c & 0xFF));
    raw.push_back(static_cast<unsigned char>(c >> 8));
    return base32(raw.data(), raw.size());
}

// ---- files ---------------------------------------------------------------------

// A file that exists and is readable; a secret must not be open to others.
void check_file(const char *who, const char *what, const std::string &path, bool secret) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0 || ::access(path.c_str(), R_OK) != 0)
        throw error(EINVAL, std::string(who) + ": " + what + " " + path + ": " + std::strerror(errno));
    if (!S_ISREG(sb.st_mode)) throw error(EINVAL, std::string(who) + ": " + what + " " + path + ": not a regular file");
    // Only the permission bits for others count: 0640 passes, 0644 is refused.
    if (secret && (sb.st_mode & 0007) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(sb.st_mode & 07777));
        throw error(EINVAL, std::string(who) + ": " + what + " " + path + " is open to other users (mode " + mode +
                                "); it holds a secret: chmod o-rwx " + path);
    }
}

// The file's content with one trailing newline dropped.  The text is the
// secret: it is never put into a message.
std::string read_secret(const char *what, const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw error(EINVAL, std::string(what) + " " + path + ": " + std::strerror(errno));
    std::string s;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<std::size_t>(n));
        if (s.size() > 65536) break;
    }
    explicit_bzero(buf, sizeof buf);
    ::close(fd);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // Covers files with \r\n line ends: "pw\r\n" becomes "pw", while "pw\n\n" keeps one newline as
    // part of the secret.
    if (!s.empty() && s.back() == '\r') s.pop_back();
    if (s.empty() || s.size() > 65536) {
        // Wiping leaves the size unchanged, so s.empty() below still tells the two errors apart.
        explicit_bzero(s.data(), s.size());
        throw error(EINVAL, std::string(what) + " " + path + (s.empty() ? " is empty" : " is too long"));
    }
    return s;
}

// Holds a secret and wipes it at the end.
struct Secret {
    std::string text;
    ~Secret() { explicit_bzero(text.data(), text.size()); }
};

bool is_tls_url(const std::string &url) { return url.compare(0, 6, "tls://") == 0; }

void failed(natsStatus s, const std::string &what) {
    if (s == NATS_OK) return;
    const char *last = nats_GetLastError(nullptr);
    throw error(EINVAL, what + ": " + natsStatus_GetText(s) +
                            (last != nullptr && *last != '\0' ? std::string(": ") + last : std::string()));
}

// The seed in a seed file: the first word that starts with "SU".
std::string seed_in(const std::string &text) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
        std::size_t j = i;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])) == 0) ++j;
        // The first match is taken whatever its length; nkey_public_of_seed decides whether it is
        // a real seed.
        if (j - i >= 2 && text.compare(i, 2, "SU") == 0) return text.substr(i, j - i);
        i = j;
    }
    return {};
}

// Only the part before the first '/', '?' or '#' is searched: u:p@h carries credentials,
// h:4222/a@b does not.
bool url_carries_credentials_impl(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t end = url.find_first_of("/?#", from);
    const std::string_view authority = url.substr(from, end == std::string_view::npos ? url.npos : end - from);
    return authority.find('@') != std::string_view::npos;
}

} // namespace

// Takes 5 bits at a time from the high end and pads the last group with zero bits: 0xFF splits
// into 11111 and 111(00), which gives "74".
std::string base32(const unsigned char *p, std::size_t n) {
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        buf = (buf << 8) | p[i];
        bits += 8;
        while (bits >= 5) {
            out += kBase32[(buf >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) out += kBase32[(buf << (5 - bits)) & 31];
    return out;
}

// The type is split over two bytes, its top three bits in the first and its low five in the
// second, so that the text starts with 'S' and the key's own letter. For 'U' the bytes are 149 and
// 0, which read "SU".
std::string nkey_encode_seed(char prefix, const unsigned char raw[32]) {
    const unsigned char p = prefix_byte(prefix);
    std::vector<unsigned char> v = {static_cast<unsigned char>((18 << 3) | (p >> 5)),
                                    static_cast<unsigned char>((p & 31) << 3)};
    v.insert(v.end(), raw, raw + 32);
    std::string s = with_crc(std::move(v));
    return s;
}

std::string nkey_encode_public(char prefix, const unsigned char pub[32]) {
    std::vector<unsigned char> v = {prefix_byte(prefix)};
    v.insert(v.end(), pub, pub + 32);
    return with_crc(std::move(v));
}

// The length is settled before fixed offsets are used: 2 type bytes, 32 key bytes, 2 checksum
// bytes. Account and operator seeds also give an empty result, as the type must be 'U'.
std::string nkey_public_of_seed(const std::string &seed) {
    std::vector<unsigned char> raw;
    if (seed.size() != 58 || !unbase32(seed, raw) || raw.size() != 36) return {};
    const std::uint16_t c = static_cast<std::uint16_t>(raw[34] | (raw[35] << 8));
    // Joins the type that nkey_encode_seed split: for a user (149 & 7) << 5 is 160, and the second
    // byte adds 0.
    const bool ok = crc16(raw.data(), 34) == c && (raw[0] & 0xF8) == (18 << 3) &&
                    static_cast<unsigned char>(((raw[0] & 7) << 5) | ((raw[1] & 0xF8) >> 3)) == prefix_byte('U');
    std::string pub;
    if (ok) {
        EVP_PKEY *k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data() + 2, 32);
        unsigned char p[32];
        std::size_t n = sizeof p;
        if (k != nullptr && EVP_PKEY_get_raw_public_key(k, p, &n) == 1 && n == 32) pub = nkey_encode_public('U', p);
        EVP_PKEY_free(k);
    }
    // Runs whether or not the checksum held, before the vector gives its memory back.
    explicit_bzero(raw.data(), raw.size());
    return pub;
}

void check_access(const char *who, const std::vector<std::string> &servers, const zel::nats_access &a) {
    const std::string w = who;
    for (const std::string &u : servers)
        if (url_carries_credentials_impl(u))
            throw error(EINVAL, w + ": the server URL " + zel::url_without_credentials(u) +
                                    " carries credentials, which a URL must not: give the user with --user and the "
                                    "password with --password-file, or a token with --token-file "
                                    "(nats_access::user, password_file, token_file)");
    // A user and a password file count as one way, even when just one of them is given; the pair
    // check below reports a lone one.
    const int ways = int(!a.creds.empty()) + int(!a.nkey_seed.empty()) + int(!a.user.empty() || !a.password_file.empty()) +
                     int(!a.token_file.empty());
    if (ways > 1)
        throw error(EINVAL, w + ": give one of --creds, --nkey-seed, --user with --password-file, --token-file");
    if (a.user.empty() != a.password_file.empty())
        throw error(EINVAL, w + ": --user and --password-file go together");
    if (a.tls_cert.empty() != a.tls_key.empty()) throw error(EINVAL, w + ": --tls-cert and --tls-key go together");
    if (!a.tls_ca.empty()) check_file(who, "CA file", a.tls_ca, false);
    if (!a.tls_cert.empty()) check_file(who, "client certificate", a.tls_cert, false);
    if (!a.tls_key.empty()) check_file(who, "client key", a.tls_key, true);
    if (!a.creds.empty()) check_file(who, "credentials file", a.creds, true);
    if (!a.nkey_seed.empty()) check_file(who, "NKey seed file", a.nkey_seed, true);
    if (!a.password_file.empty()) check_file(who, "password file", a.password_file, true);
    if (!a.token_file.empty()) check_file(who, "token file", a.token_file, true);
}

// The Connection constructor calls this, so each new connection picks up secret files that were
// replaced since the last one. The exclusive choice between the ways of naming the user is not
// checked again.
void apply_access(natsOptions *opts, const std::vector<std::string> &servers, const zel::nats_access &a) {
    bool secure = !a.tls_ca.empty() || !a.tls_cert.empty();
    for (const std::string &u : servers) secure = secure || is_tls_url(u);
    if (secure) {
        failed(natsOptions_SetSecure(opts, true), "TLS");
        std::string ca = a.tls_ca;
        if (ca.empty() && ::access("/etc/ssl/certs/ca-certificates.crt", R_OK) == 0)
            ca = "/etc/ssl/certs/ca-certificates.crt"; // the system's CAs
        if (!ca.empty()) failed(natsOptions_LoadCATrustedCertificates(opts, ca.c_str()), "CA file " + ca);
        if (!a.tls_cert.empty())
            failed(natsOptions_LoadCertificatesChain(opts, a.tls_cert.c_str(), a.tls_key.c_str()),
                   "client certificate " + a.tls_cert + " with key " + a.tls_key);
    }
    // With no separate seed file given, the client takes both the JWT and the seed from this one.
    if (!a.creds.empty())
        failed(natsOptions_SetUserCredentialsFromFiles(opts, a.creds.c_str(), nullptr), "credentials file " + a.creds);
    if (!a.nkey_seed.empty()) {
        const Secret text{read_secret("NKey seed file", a.nkey_seed)};
        const Secret seed{seed_in(text.text)};
        const std::string pub = nkey_public_of_seed(seed.text);
        if (pub.empty()) throw error(EINVAL, "NKey seed file " + a.nkey_seed + " holds no user NKey seed (SU...)");
        // The client gets the path, not the seed, and reads the file itself when it has a nonce to
        // sign.
        failed(natsOptions_SetNKeyFromSeed(opts, pub.c_str(), a.nkey_seed.c_str()), "NKey seed file " + a.nkey_seed);
    }
    if (!a.user.empty()) {
        const Secret password{read_secret("password file", a.password_file)};
        failed(natsOptions_SetUserInfo(opts, a.user.c_str(), password.text.c_str()), "user " + a.user);
    }
    if (!a.token_file.empty()) {
        const Secret token{read_secret("token file", a.token_file)};
        failed(natsOptions_SetToken(opts, token.text.c_str()), "token file " + a.token_file);
    }
}

} // namespace zel_nats

namespace zel {

bool url_carries_credentials(std::string_view url) { return zel_nats::url_carries_credentials_impl(url); }

std::string url_without_credentials(std::string_view url) {
    if (!url_carries_credentials(url)) return std::string(url);
    const std::size_t scheme = url.find("://");
    const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t end = url.find_first_of("/?#", from);
    // Searching backwards finds the last '@' of the authority, so one inside a password is hidden
    // too: u:a@b@h:4222 becomes ***@h:4222.
    const std::size_t at = url.rfind('@', end == std::string_view::npos ? url.npos : end);
    return std::string(url.substr(0, from)) + "***" + std::string(url.substr(at));
}

} // namespace zel
