// The portal client's URL layer against the WHATWG URL test data of web-platform-tests
// (tests/fixtures/urltestdata-2020.json), and the failure texts of resolve_url.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "citius/client.h"
#include "citius/client_url.h"

namespace {

using citius::CitiusErrorCode;
using citius::client::parse_url;
using citius::client::resolve_url;
using citius::client::UrlError;

bool http_or_https(const std::string& url) {
    return url.rfind("http:", 0) == 0 || url.rfind("https:", 0) == 0;
}

struct TableCase {
    std::string input;
    std::string base;
    std::optional<std::string> href;  // none: the standard says failure
};

// The selection: a base that is http or https, and an expected result that is an http or https
// URL or a failure.
std::vector<TableCase> http_cases() {
    std::ifstream in(std::string(ORV_FIXTURES) + "/urltestdata-2020.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto data = nlohmann::json::parse(text.str());
    std::vector<TableCase> out;
    for (const auto& c : data) {
        if (!c.is_object() || !c.contains("base") || !c["base"].is_string()) continue;
        const std::string base = c["base"];
        if (!http_or_https(base)) continue;
        const bool failure = c.value("failure", false);
        if (!failure && !(c.contains("href") && http_or_https(c["href"].get<std::string>()))) {
            continue;
        }
        TableCase t{c["input"], base, std::nullopt};
        if (!failure) t.href = c["href"].get<std::string>();
        out.push_back(std::move(t));
    }
    return out;
}

std::string show(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

TEST(WhatwgTable, EveryHttpCaseGivesTheStandardsResult) {
    const auto cases = http_cases();
    ASSERT_EQ(cases.size(), 140u);
    std::size_t failures = 0;
    std::size_t agree = 0;
    for (const auto& c : cases) {
        const std::string what = "input \"" + show(c.input) + "\" base " + c.base;
        // The URL layer itself...
        auto base = parse_url(c.base);
        ASSERT_TRUE(base) << what;
        auto url = parse_url(c.input, &*base);
        // ...and resolve_url, which parses an "http://" or "https://" text alone.
        auto resolved = resolve_url(c.input, c.base);
        if (c.href) {
            EXPECT_TRUE(url) << what << ": " << url_error_text(url.error());
            if (url) {
                EXPECT_EQ(url->serialize(), *c.href) << what;
            }
            EXPECT_TRUE(resolved) << what;
            if (resolved) {
                EXPECT_EQ(*resolved, *c.href) << what;
            }
            if (url && resolved && url->serialize() == *c.href && *resolved == *c.href) ++agree;
        } else {
            ++failures;
            EXPECT_FALSE(url) << what << " gave " << (url ? url->serialize() : "");
            EXPECT_FALSE(resolved) << what;
            if (!url && !resolved) ++agree;
        }
    }
    EXPECT_EQ(failures, 41u);
    EXPECT_EQ(agree, cases.size());
    std::printf("WHATWG http(s) cases: %zu of %zu give the standard's result (%zu failures)\n",
                agree, cases.size(), failures);
}

// One input for each failure text that http and https can produce, with the exact
// message of resolve_url. "relative URL with a cannot-be-a-base base" cannot occur: every base
// the client resolves against is http or https.
TEST(ResolveUrlFailures, EachParserText) {
    struct Case {
        std::string input;
        std::string origin;
        std::string message;
    };
    const std::string portal(citius::client::kPortalOrigin);
    const std::vector<Case> cases = {
        {"http://", portal, "invalid URL http://: empty host"},
        {"https://user@/x", portal, "invalid URL https://user@/x: empty host"},
        {"//:80/x", portal, "invalid relative URL //:80/x: empty host"},
        {"https://%C2%AD/", portal, "invalid URL https://%C2%AD/: empty host"},
        {"http://\xEF\xB7\x90zyx.com/", portal,
         "invalid URL http://\xEF\xB7\x90zyx.com/: invalid international domain name"},
        {"https://xn--a.pt/", portal, "invalid URL https://xn--a.pt/: invalid international domain name"},
        {"https://caf%FF.pt/", portal,
         "invalid URL https://caf%FF.pt/: invalid international domain name"},
        {"https://host:99999/", portal, "invalid URL https://host:99999/: invalid port number"},
        {"https://host:8o/", portal, "invalid URL https://host:8o/: invalid port number"},
        {"http://192.168.0.257/", portal, "invalid URL http://192.168.0.257/: invalid IPv4 address"},
        {"//0x100000000/", portal, "invalid relative URL //0x100000000/: invalid IPv4 address"},
        {"https://[::1/", portal, "invalid URL https://[::1/: invalid IPv6 address"},
        {"//[::1", portal, "invalid relative URL //[::1: invalid IPv6 address"},
        {"https://[1:2:3:4:5:6:7:8:9]/", portal,
         "invalid URL https://[1:2:3:4:5:6:7:8:9]/: invalid IPv6 address"},
        {"http://exa mple.com/", portal, "invalid URL http://exa mple.com/: invalid domain character"},
        {"https://a%3Cb.pt/", portal, "invalid URL https://a%3Cb.pt/: invalid domain character"},
        {"/x", "no origin", "invalid base URL: relative URL without a base"},
        // The layer speaks http and https only.
        {"ftp://host/file", portal, "invalid relative URL ftp://host/file: unsupported URL scheme"},
        {"javascript:alert(1)", portal,
         "invalid relative URL javascript:alert(1): unsupported URL scheme"},
    };
    for (const auto& c : cases) {
        auto r = resolve_url(c.input, c.origin);
        ASSERT_FALSE(r) << c.input << " gave " << *r;
        EXPECT_EQ(r.error().code, CitiusErrorCode::UnexpectedResponse) << c.input;
        EXPECT_EQ(r.error().message, c.message);
    }
}

// A text of 4 GiB is refused before any of it is read: an address range of that size that
// cannot be read at all stands in for it.
TEST(ResolveUrlFailures, FourGigabytesAreRefusedUnread) {
    const std::size_t size = std::size_t{1} << 32;
    void* p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    auto url = parse_url(std::string_view(static_cast<const char*>(p), size));
    ::munmap(p, size);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), UrlError::Overflow);
    EXPECT_EQ(url_error_text(url.error()), "URLs more than 4 GB are not supported");
}

TEST(ResolveUrl, PortalPathsAndWhatTheStandardEncodes) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/habilus/myhabilus/Entrada.aspx", "https://www.citius.mj.pt/habilus/myhabilus/Entrada.aspx"},
        {"?x=1", "https://www.citius.mj.pt/?x=1"},
        {"https://other.example/a?b=1", "https://other.example/a?b=1"},
        {"http://other.example/a", "http://other.example/a"},
        // Upper-case scheme: not the absolute branch, but resolution still yields that URL.
        {"HTTPS://Other.EXAMPLE/A", "https://other.example/A"},
        {"", "https://www.citius.mj.pt/"},
        {"/a/../b/./c", "https://www.citius.mj.pt/b/c"},
        // What the URL standard encodes rather than refuses.
        {"/a b/\"<>`{}?q=a b\"<>'", "https://www.citius.mj.pt/a%20b/%22%3C%3E%60%7B%7D?q=a%20b%22%3C%3E%27"},
        {"/doc?token=a{b}c|d", "https://www.citius.mj.pt/doc?token=a{b}c|d"},
        {"/caf\xC3\xA9?n=\xC3\xA9", "https://www.citius.mj.pt/caf%C3%A9?n=%C3%A9"},
        {"  /x\t\ny  ", "https://www.citius.mj.pt/xy"},
        {"/x?ID=1%2F2", "https://www.citius.mj.pt/x?ID=1%2F2"},
        {"?", "https://www.citius.mj.pt/?"},
        {"#", "https://www.citius.mj.pt/#"},
        {"https://www.citius.mj.pt:443/a", "https://www.citius.mj.pt/a"},
        {"http://www.citius.mj.pt:80/a", "http://www.citius.mj.pt/a"},
        {"/%2e/a/%2E%2e/b", "https://www.citius.mj.pt/b"},
        {"https://WWW.Citius.MJ.pt/A", "https://www.citius.mj.pt/A"},
        {"https://Caf\xC3\xA9.pt/", "https://xn--caf-dma.pt/"},
        {"https://caf%C3%A9.pt/", "https://xn--caf-dma.pt/"},
        {"https://0xc0.0250.01/", "https://192.168.0.1/"},
        {"https://[0:0::1]:8443/", "https://[::1]:8443/"},
        {"https://u s:p@ss@h/", "https://u%20s:p%40ss@h/"},
        {"/a b/\xFF?c d#e f", "https://www.citius.mj.pt/a%20b/%FF?c%20d#e%20f"},
        {"/x\\y", "https://www.citius.mj.pt/x/y"},
        // A backslash is a slash in http(s): "/\\" opens an authority like "//".
        {"/\\x\\y", "https://x/y"},
    };
    for (const auto& c : cases) {
        auto r = resolve_url(c.input);
        ASSERT_TRUE(r) << c.input << ": " << r.error().message;
        EXPECT_EQ(*r, c.expected) << c.input;
    }
}

}  // namespace
