#pragma once
// The portal client's URL layer (internal to citius::client): the WHATWG URL standard's basic
// URL parser and serialiser for the two special schemes the client speaks, http and https.
// `resolve_url`, every redirect target and the final URL of every reply go through it, and curl
// only ever receives its serialisations. What it promises and refuses: README, "URL layer".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/expected.h"

namespace citius::client {

// The parser's failures; url_error_text gives their texts, which resolve_url's messages carry.
enum class UrlError {
    EmptyHost,               // "empty host"
    InvalidIdn,              // "invalid international domain name"
    InvalidPort,             // "invalid port number"
    InvalidIpv4,             // "invalid IPv4 address"
    InvalidIpv6,             // "invalid IPv6 address"
    InvalidDomainCharacter,  // "invalid domain character"
    RelativeWithoutBase,     // "relative URL without a base"
    Overflow,                // "URLs more than 4 GB are not supported"
    UnsupportedScheme,       // "unsupported URL scheme": a scheme other than http or https
};

std::string_view url_error_text(UrlError error);

// A parsed http or https URL, in the standard's terms. The host is held serialised (a domain in
// ASCII lower case, a dotted IPv4 address or a bracketed IPv6 address) and never empty.
struct Url {
    std::string scheme;  // "http" or "https"
    std::string username;
    std::string password;
    std::string host;
    std::optional<std::uint16_t> port;  // absent when it is the scheme's default
    std::vector<std::string> path;      // segments, percent-encoded; at least one
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool https() const { return scheme == "https"; }
    // The standard's serialisation ("href"); without the fragment when exclude_fragment.
    std::string serialize(bool exclude_fragment = false) const;
};

using UrlResult = shell::Outcome<Url, UrlError>;

// The basic URL parser: `input` alone (base null) or resolved against `base`. A URL of any
// scheme other than http or https is refused with UnsupportedScheme.
UrlResult parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace citius::client
