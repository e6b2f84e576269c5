// The WHATWG URL standard's basic URL parser, host parser and serialiser, for http and https
// only. It follows the edition of the web-platform-tests table the tests run
// (tests/fixtures/urltestdata-2020.json): the July 2020 standard, with one later tightening
// (the "forbidden domain code points": a host that holds a C0 control, %, DEL, <, >, ^ or | is
// refused). Domain-to-ASCII is UTS #46 through libidn2. The input is taken as UTF-8 bytes; every
// byte the standard would encode (all bytes above 0x7E among them) is percent-encoded, so a raw
// invalid byte becomes %XX like any other.

#include "citius/client_url.h"

#include <idn2.h>

#include <array>
#include <cstdlib>

namespace citius::client {

namespace {

constexpr int kEof = -1;

bool ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool ascii_hex(int c) {
    return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(int c) {
    if (ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// ---- percent-encode sets -----------------------------------------------------------------------

bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
bool in_fragment_set(unsigned char b) {
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
bool in_query_set(unsigned char b) {
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
bool in_special_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }
bool in_path_set(unsigned char b) {
    return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}';
}
bool in_userinfo_set(unsigned char b) {
    return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
           b == '[' || b == '\\' || b == ']' || b == '^' || b == '|';
}

void append_encoded(std::string& out, unsigned char b, bool (*in_set)(unsigned char)) {
    static constexpr char hex[] = "0123456789ABCDEF";
    if (in_set(b)) {
        out += '%';
        out += hex[b >> 4];
        out += hex[b & 0xF];
    } else {
        out += static_cast<char>(b);
    }
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && ascii_hex(s[i + 1]) && ascii_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- hosts ---------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
    Ipv6 address{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) -> int {
        return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!ascii_digit(at(p))) return std::nullopt;
                while (ascii_digit(at(p))) {
                    const unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!v4) {
                        v4 = number;
                    } else if (*v4 == 0) {
                        return std::nullopt;
                    } else {
                        v4 = *v4 * 10 + number;
                    }
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& a) {
    // The first longest run of two or more zero pieces is written "::".
    int compress = -1;
    int best = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (a[i] >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out += hex[digit];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    return out + "]";
}

// The 2020 IPv4 number parser: decimal, 0x hexadecimal or 0-prefixed octal. Values above 2^32
// saturate (they make the address fail either way).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t n = 0;
    for (char ch : s) {
        const int c = static_cast<unsigned char>(ch);
        unsigned d;
        if (radix == 16 && ascii_hex(c)) {
            d = static_cast<unsigned>(hex_value(c));
        } else if (ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            d = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        n = n * radix + d;
        if (n > (std::uint64_t{1} << 40)) n = std::uint64_t{1} << 40;
    }
    return n;
}

enum class Ipv4Outcome { NotAnAddress, Address, Failure };

// The 2020 IPv4 parser: "not an address" leaves the text a domain.
Ipv4Outcome parse_ipv4(std::string_view input, std::uint32_t& out) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dot = input.find('.', start);
        parts.push_back(input.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Ipv4Outcome::NotAnAddress;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        if (part.empty()) return Ipv4Outcome::NotAnAddress;
        auto n = parse_ipv4_number(part);
        if (!n) return Ipv4Outcome::NotAnAddress;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return Ipv4Outcome::Failure;
    }
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return Ipv4Outcome::Failure;
    }
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    out = static_cast<std::uint32_t>(ipv4);
    return Ipv4Outcome::Address;
}

// The later edition's forbidden domain code points (ASCII ones; no other byte is left after
// domain-to-ASCII).
bool forbidden_domain_byte(unsigned char b) {
    switch (b) {
        case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?':
        case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return b <= 0x1F || b >= 0x7F;
    }
}

// Label separators that UTS #46 maps to ".": U+3002, U+FF0E, U+FF61.
std::size_t separator_length(std::string_view s, std::size_t i) {
    if (s[i] == '.') return 1;
    const std::string_view rest = s.substr(i, 3);
    if (rest == "\xE3\x80\x82" || rest == "\xEF\xBC\x8E" || rest == "\xEF\xBD\xA1") return 3;
    return 0;
}

bool ascii_only(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Domain to ASCII, label by label, so that the ASCII labels keep the standard's rules
// (CheckHyphens and VerifyDnsLength off): an ASCII label is lower-cased; a label with other
// characters, or one that claims to be an A-label ("xn--"), goes through libidn2's UTS #46
// non-transitional processing, which fails on what the standard's ToASCII refuses.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    std::string out;
    out.reserve(domain.size());
    std::size_t start = 0;
    for (std::size_t i = 0;; ++i) {
        const std::size_t sep = i < domain.size() ? separator_length(domain, i) : 1;
        if (i < domain.size() && sep == 0) continue;
        const std::string_view label = domain.substr(start, i - start);
        const std::string low = lower(label);
        if (ascii_only(label) && low.rfind("xn--", 0) != 0) {
            out += low;
        } else {
            char* ascii = nullptr;
            const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(low.c_str()),
                                          reinterpret_cast<std::uint8_t**>(&ascii),
                                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
            if (rc != IDN2_OK || !ascii) {
                std::free(ascii);
                return std::nullopt;
            }
            out += lower(ascii);
            std::free(ascii);
        }
        if (i >= domain.size()) break;
        out += '.';
        i += sep - 1;
        start = i + 1;
    }
    return out;
}

shell::Outcome<std::string, UrlError> parse_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return UrlError::InvalidIpv6;
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return UrlError::InvalidIpv6;
        return serialize_ipv6(*v6);
    }
    const std::string domain = percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return UrlError::InvalidIdn;
    if (ascii->empty()) return UrlError::EmptyHost;
    for (char c : *ascii) {
        if (forbidden_domain_byte(static_cast<unsigned char>(c))) {
            return UrlError::InvalidDomainCharacter;
        }
    }
    std::uint32_t v4 = 0;
    switch (parse_ipv4(*ascii, v4)) {
        case Ipv4Outcome::Failure: return UrlError::InvalidIpv4;
        case Ipv4Outcome::Address:
            return std::to_string(v4 >> 24) + "." + std::to_string((v4 >> 16) & 0xFF) + "." +
                   std::to_string((v4 >> 8) & 0xFF) + "." + std::to_string(v4 & 0xFF);
        case Ipv4Outcome::NotAnAddress: break;
    }
    return std::move(*ascii);
}

// ---- the basic URL parser --------------------------------------------------------------------

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    Query,
    Fragment,
};

bool single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
    if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
    const std::string l = lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

std::string_view url_error_text(UrlError error) {
    switch (error) {
        case UrlError::EmptyHost: return "empty host";
        case UrlError::InvalidIdn: return "invalid international domain name";
        case UrlError::InvalidPort: return "invalid port number";
        case UrlError::InvalidIpv4: return "invalid IPv4 address";
        case UrlError::InvalidIpv6: return "invalid IPv6 address";
        case UrlError::InvalidDomainCharacter: return "invalid domain character";
        case UrlError::RelativeWithoutBase: return "relative URL without a base";
        case UrlError::Overflow: return "URLs more than 4 GB are not supported";
        case UrlError::UnsupportedScheme: return "unsupported URL scheme";
    }
    return "invalid URL";
}

std::string Url::serialize(bool exclude_fragment) const {
    std::string out;
    out.reserve(scheme.size() + host.size() + 16 + (query ? query->size() : 0));
    out += scheme;
    out += "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) {
            out += ':';
            out += password;
        }
        out += '@';
    }
    out += host;
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    for (const std::string& segment : path) {
        out += '/';
        out += segment;
    }
    if (path.empty()) out += '/';
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment && !exclude_fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

UrlResult parse_url(std::string_view raw, const Url* base) {
    if (raw.size() >= (std::size_t{1} << 32)) return UrlError::Overflow;
    // Leading and trailing C0 controls and blanks go, and so does every tab and line break.
    std::size_t b = 0;
    std::size_t e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string s;
    s.reserve(e - b);
    for (char c : raw.substr(b, e - b)) {
        if (c != '\t' && c != '\n' && c != '\r') s += c;
    }

    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const auto n = static_cast<std::ptrdiff_t>(s.size());
    const auto at = [&](std::ptrdiff_t i) -> int {
        return i >= 0 && i < n ? static_cast<unsigned char>(s[static_cast<std::size_t>(i)]) : kEof;
    };
    const auto remaining_starts_with = [&](std::ptrdiff_t p, char c) { return at(p + 1) == c; };
    const auto shorten_path = [&] {
        if (!url.path.empty()) url.path.pop_back();
    };
    // After a "?" or "#": an empty query or fragment, filled by the state that follows.
    const auto open_query_or_fragment = [&](int c) {
        if (c == '?') {
            url.query = std::string();
            state = State::Query;
        } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
        }
    };
    const auto copy_authority = [&] {
        url.username = base->username;
        url.password = base->password;
        url.host = base->host;
        url.port = base->port;
    };

    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (ascii_alpha(c)) {
                    buffer += ascii_lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;

            case State::Scheme:
                if (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    if (buffer != "http" && buffer != "https") return UrlError::UnsupportedScheme;
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    if (base && base->scheme == url.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else {
                        state = State::SpecialAuthoritySlashes;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    p = -1;
                }
                break;

            case State::NoScheme:
                if (!base) return UrlError::RelativeWithoutBase;
                state = State::Relative;
                --p;
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts_with(p, '/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::Relative:
                url.scheme = base->scheme;
                if (c == '/' || c == '\\') {
                    state = State::RelativeSlash;
                } else {
                    copy_authority();
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?' || c == '#') {
                        open_query_or_fragment(c);
                    } else if (c != kEof) {
                        url.query.reset();
                        shorten_path();
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                if (c == '/' || c == '\\') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else {
                    copy_authority();
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts_with(p, '/')) {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char ch : buffer) {
                        const auto byte = static_cast<unsigned char>(ch);
                        if (byte == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username, byte,
                                       &in_userinfo_set);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
                    if (at_sign_seen && buffer.empty()) return UrlError::EmptyHost;
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Host:
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return UrlError::EmptyHost;
                    auto host = parse_host(buffer);
                    if (!host) return host.error();
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
                    --p;
                    if (buffer.empty()) return UrlError::EmptyHost;
                    auto host = parse_host(buffer);
                    if (!host) return host.error();
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Port:
                if (ascii_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535) return UrlError::InvalidPort;
                        }
                        if (port == default_port(url.scheme)) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return UrlError::InvalidPort;
                }
                break;

            case State::PathStart:
                state = State::Path;
                if (c != '/' && c != '\\') --p;
                break;

            case State::Path:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    const bool slash = c == '/' || c == '\\';
                    if (double_dot(buffer)) {
                        shorten_path();
                        if (!slash) url.path.emplace_back();
                    } else if (single_dot(buffer)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        url.path.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    open_query_or_fragment(c);
                } else {
                    append_encoded(buffer, static_cast<unsigned char>(c), &in_path_set);
                }
                break;

            case State::Query:
                if (c == '#' || c == kEof) {
                    for (char ch : buffer) {
                        append_encoded(*url.query, static_cast<unsigned char>(ch),
                                       &in_special_query_set);
                    }
                    buffer.clear();
                    open_query_or_fragment(c);
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Fragment:
                if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), &in_fragment_set);
                break;
        }
        if (c == kEof && p >= n) break;
    }
    if (url.path.empty()) url.path.emplace_back();
    return url;
}

}  // namespace citius::client
