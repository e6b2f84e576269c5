#include "citius/client.h"

#include <curl/curl.h>

#include <array>
#include <ctime>
#include <mutex>

#include "citius/html_text.h"

namespace citius::client {

namespace {

// ---- status texts --------------------------------------------------------------------------

struct Phrase {
    std::uint16_t code;
    std::string_view text;
};

constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// ---- URL preparation -----------------------------------------------------------------------

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void append_pct(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

enum class Section { Path, Query, Fragment };

bool needs_encoding(unsigned char c, Section section) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>') return true;
    switch (section) {
        case Section::Path: return c == '`' || c == '{' || c == '}';
        case Section::Query: return c == '\'';
        case Section::Fragment: return c == '`';
    }
    return false;
}

// Offset where the path begins: after "scheme://authority" or "//authority", else 0.
std::size_t path_start(std::string_view text) {
    std::size_t i = 0;
    if (!text.empty() && ascii_alpha(text[0])) {
        std::size_t j = 1;
        while (j < text.size() && (ascii_alpha(text[j]) || (text[j] >= '0' && text[j] <= '9') ||
                                   text[j] == '+' || text[j] == '-' || text[j] == '.')) {
            ++j;
        }
        if (j < text.size() && text[j] == ':') i = j + 1;
    }
    if (text.substr(i, 2) != "//") return i == 0 ? 0 : i;
    const std::size_t end = text.find_first_of("/?#\\", i + 2);
    return end == std::string_view::npos ? text.size() : end;
}

// The URL standard removes tabs and line breaks, trims C0 controls and blanks at both ends, and
// percent-encodes a few characters that curl refuses; do the same before curl sees the text.
std::string prepare_url_text(std::string_view raw) {
    std::size_t b = 0;
    std::size_t e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string text;
    text.reserve(e - b);
    for (char c : raw.substr(b, e - b)) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }

    const std::size_t start = path_start(text);
    std::string out = text.substr(0, start);
    out.reserve(text.size() + 16);
    Section section = Section::Path;
    for (std::size_t i = start; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (section == Section::Path && c == '?') {
            section = Section::Query;
            out += '?';
        } else if (section != Section::Fragment && c == '#') {
            section = Section::Fragment;
            out += '#';
        } else if (section == Section::Path && c == '\\') {
            out += '/';
        } else if (needs_encoding(c, section)) {
            append_pct(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string_view url_error_text(CURLUcode rc) {
    switch (rc) {
        case CURLUE_NO_HOST: return "empty host";
        case CURLUE_BAD_PORT_NUMBER: return "invalid port number";
        case CURLUE_BAD_IPV6: return "invalid IPv6 address";
        case CURLUE_BAD_SCHEME:
        case CURLUE_UNSUPPORTED_SCHEME: return "relative URL without a base";
        case CURLUE_OUT_OF_MEMORY: return "URLs more than 4 GB are not supported";
        default: return "invalid domain character";
    }
}

struct UrlHandle {
    CURLU* u = curl_url();
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() { curl_url_cleanup(u); }

    CURLUcode set(const std::string& text) {
        return u ? curl_url_set(u, CURLUPART_URL, text.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    }
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (!u || curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// ---- HTTP plumbing ---------------------------------------------------------------------------

void global_init() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

struct Hop {
    std::string body;
    std::optional<std::string> content_type;
    bool content_type_seen = false;
    bool headers_done = false;  // the headers of a final (non-1xx) reply have been read
    long status = 0;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<Hop*>(user)->body.append(data, size * n);
    return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::string_view line(data, size * n);
    if (starts_with(line, "HTTP/")) {
        // A new reply (after a 1xx, or the first one): forget the previous headers.
        std::string body = std::move(hop->body);
        *hop = Hop{};
        hop->body = std::move(body);
        const std::size_t sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            long code = 0;
            for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') break;
                code = code * 10 + (line[i] - '0');
            }
            hop->status = code;
        }
        return size * n;
    }
    if (line == "\r\n" || line == "\n") {
        if (hop->status >= 200 || hop->status == 0) hop->headers_done = true;
        return size * n;
    }
    constexpr std::string_view kName = "content-type:";
    if (!hop->content_type_seen && line.size() >= kName.size() &&
        html::ascii_iequals(line.substr(0, kName.size()), kName)) {
        hop->content_type_seen = true;
        std::string_view value = line.substr(kName.size());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
            value.remove_suffix(1);
        }
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        bool visible = true;
        for (char ch : value) {
            const auto c = static_cast<unsigned char>(ch);
            if (c != '\t' && (c < 32 || c > 126)) visible = false;
        }
        if (visible) hop->content_type = std::string(value);
    }
    return size * n;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Referer for a hop: the previous URL without credentials or fragment; none from https to
// http.
std::optional<std::string> referer_for(const std::string& from, const std::string& to) {
    if (starts_with(html::ascii_lower(from), "https:") && starts_with(html::ascii_lower(to), "http:")) {
        return std::nullopt;
    }
    UrlHandle u;
    if (u.set(from) != CURLUE_OK) return std::nullopt;
    curl_url_set(u.u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u.u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.u, CURLUPART_FRAGMENT, nullptr, 0);
    return u.get(CURLUPART_URL);
}

struct RawResponse {
    std::string url;
    std::uint16_t status = 0;
    std::optional<std::string> content_type;
    std::string body;
};

// Either the reply or the transport failure.
struct Outcome {
    std::optional<RawResponse> response;
    HttpError error;
};

}  // namespace

// ---- public free functions ---------------------------------------------------------------------

std::string HttpError::text() const {
    std::string out;
    switch (kind) {
        case HttpErrorKind::Builder: out = "builder error"; break;
        case HttpErrorKind::Request: out = "error sending request"; break;
        case HttpErrorKind::Redirect: out = "error following redirect"; break;
        case HttpErrorKind::Body: out = "request or response body error"; break;
        case HttpErrorKind::Decode: out = "error decoding response body"; break;
    }
    if (!url.empty()) out += " for url (" + url + ")";
    return out;
}

CitiusError map_network(HttpError error) {
    return fail(CitiusErrorCode::Network, "network error: " + error.text());
}

std::string_view reason_phrase(std::uint16_t status) {
    for (const auto& p : kPhrases) {
        if (p.code == status) return p.text;
    }
    return "<unknown status code>";
}

std::string status_text(std::uint16_t status) {
    return std::to_string(status) + " " + std::string(reason_phrase(status));
}

Result<std::string> resolve_url(std::string_view path, std::string_view origin) {
    global_init();
    const auto invalid = [](std::string prefix, CURLUcode rc) {
        return fail(CitiusErrorCode::UnexpectedResponse,
                    std::move(prefix) + ": " + std::string(url_error_text(rc)));
    };
    if (path.size() >= (std::size_t{1} << 32)) {
        return invalid("invalid URL " + std::string(path), CURLUE_OUT_OF_MEMORY);
    }
    UrlHandle u;
    if (starts_with(path, "http://") || starts_with(path, "https://")) {
        if (CURLUcode rc = u.set(prepare_url_text(path)); rc != CURLUE_OK) {
            return invalid("invalid URL " + std::string(path), rc);
        }
    } else {
        if (CURLUcode rc = u.set(std::string(origin)); rc != CURLUE_OK) {
            return invalid("invalid base URL", rc);
        }
        if (CURLUcode rc = u.set(prepare_url_text(path)); rc != CURLUE_OK) {
            return invalid("invalid relative URL " + std::string(path), rc);
        }
    }
    // The URL standard serialises the host in lower case; curl keeps it as written.
    if (auto host = u.get(CURLUPART_HOST); host && html::ascii_lower(*host) != *host) {
        curl_url_set(u.u, CURLUPART_HOST, html::ascii_lower(*host).c_str(), 0);
    }
    auto out = u.get(CURLUPART_URL);
    if (!out) return invalid("invalid URL " + std::string(path), CURLUE_MALFORMED_INPUT);
    return std::move(*out);
}

// ---- the client ------------------------------------------------------------------------------

struct CitiusClient::Impl {
    ClientSettings settings;
    std::string host;  // lower-cased host of the origin, for the cookie test
    CURLSH* share = nullptr;
    // One mutex per kind of data the share locks (cookies, and the share itself).
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    // The request handle keeps its connections alive between requests; requests are sequential.
    std::mutex request_lock;
    CURL* easy = nullptr;
    // A second handle on the same jar to list and clear it without waiting for a request.
    mutable std::mutex jar_handle_lock;
    CURL* jar = nullptr;
    curl_slist* resolve = nullptr;
    curl_slist* get_headers = nullptr;
    curl_slist* post_headers = nullptr;
    bool logged_in = false;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (easy) curl_easy_cleanup(easy);
        if (jar) curl_easy_cleanup(jar);
        if (share) curl_share_cleanup(share);
        curl_slist_free_all(resolve);
        curl_slist_free_all(get_headers);
        curl_slist_free_all(post_headers);
    }

    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[data].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[data].unlock();
    }

    // Settings every request shares; set once on the request handle.
    bool configure_request_handle() {
        bool ok = true;
        const auto set = [&](CURLoption opt, auto value) {
            ok = ok && curl_easy_setopt(easy, opt, value) == CURLE_OK;
        };
        set(CURLOPT_SHARE, share);
        set(CURLOPT_COOKIEFILE, "");
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_ACCEPT_ENCODING, "gzip");
        set(CURLOPT_USERAGENT, kUserAgent.data());
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_WRITEFUNCTION, &on_body);
        set(CURLOPT_HEADERFUNCTION, &on_header);
        if (!settings.ca_file.empty()) set(CURLOPT_CAINFO, settings.ca_file.c_str());
        if (resolve) set(CURLOPT_RESOLVE, resolve);
        return ok;
    }

    // One request, its redirects followed here so the Referer rule can be applied.
    Outcome perform(std::string url, const std::string* post_body, std::chrono::seconds stall) {
        std::lock_guard guard(request_lock);
        Outcome out;
        std::optional<std::string> referer;
        bool post = post_body != nullptr;
        int redirects = 0;
        for (;;) {
            Hop hop;
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
            curl_easy_setopt(easy, CURLOPT_REFERER, referer ? referer->c_str() : nullptr);
            if (post) {
                curl_easy_setopt(easy, CURLOPT_POST, 1L);
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(post_body->size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post_body->data());
                curl_easy_setopt(easy, CURLOPT_HTTPHEADER, post_headers);
            } else {
                curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
                curl_easy_setopt(easy, CURLOPT_HTTPHEADER, get_headers);
            }
            const CURLcode rc = curl_easy_perform(easy);
            // Nothing of this hop may outlive it inside the handle.
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
            if (rc != CURLE_OK) {
                HttpErrorKind kind = HttpErrorKind::Request;
                if (rc == CURLE_BAD_CONTENT_ENCODING) {
                    kind = HttpErrorKind::Decode;
                } else if (hop.headers_done) {
                    kind = HttpErrorKind::Body;
                }
                out.error = HttpError{kind, url};
                return out;
            }
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            char* location = nullptr;
            curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
            if (is_redirect(status) && location) {
                std::string next(location);
                const std::string lower = html::ascii_lower(next);
                if (++redirects > kMaxRedirects ||
                    !(starts_with(lower, "http://") || starts_with(lower, "https://"))) {
                    out.error = HttpError{HttpErrorKind::Redirect, url};
                    return out;
                }
                if (post && status != 307 && status != 308) post = false;
                referer = referer_for(url, next);
                url = std::move(next);
                continue;
            }
            RawResponse r;
            r.url = std::move(url);
            r.status = static_cast<std::uint16_t>(status);
            r.content_type = std::move(hop.content_type);
            r.body = std::move(hop.body);
            out.response = std::move(r);
            return out;
        }
    }
};

CitiusClient::CitiusClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CitiusClient::CitiusClient(CitiusClient&&) noexcept = default;
CitiusClient& CitiusClient::operator=(CitiusClient&&) noexcept = default;
CitiusClient::~CitiusClient() = default;

Result<CitiusClient> CitiusClient::create() { return create_for_testing(ClientSettings{}); }

Result<CitiusClient> CitiusClient::create_for_testing(ClientSettings settings) {
    global_init();
    const auto broken = [](std::string why) {
        return fail(CitiusErrorCode::Network,
                    "failed to create HTTP client: builder error: " + std::move(why));
    };
    auto impl = std::make_unique<Impl>();
    {
        // The origin must be scheme and authority only: the session URLs are appended to it.
        UrlHandle u;
        const bool web = starts_with(settings.origin, "https://") ||
                         starts_with(settings.origin, "http://");
        const auto path = u.set(settings.origin) == CURLUE_OK ? u.get(CURLUPART_PATH) : std::nullopt;
        const auto host = u.get(CURLUPART_HOST);
        if (!web || !path || *path != "/" || !host || settings.origin.back() == '/' ||
            settings.origin.find_first_of("?#") != std::string::npos) {
            return broken("invalid portal origin " + settings.origin);
        }
        impl->host = html::ascii_lower(*host);
    }
    impl->settings = std::move(settings);
    for (const auto& entry : impl->settings.resolve) {
        curl_slist* next = curl_slist_append(impl->resolve, entry.c_str());
        if (!next) return broken("out of memory");
        impl->resolve = next;
    }
    for (const char* h : {"Accept: */*", "Expect:"}) {
        impl->get_headers = curl_slist_append(impl->get_headers, h);
        impl->post_headers = curl_slist_append(impl->post_headers, h);
    }
    impl->post_headers =
        curl_slist_append(impl->post_headers, "Content-Type: application/x-www-form-urlencoded");
    impl->share = curl_share_init();
    impl->easy = curl_easy_init();
    impl->jar = curl_easy_init();
    if (!impl->share || !impl->easy || !impl->jar || !impl->get_headers || !impl->post_headers) {
        return broken("could not initialise libcurl");
    }
    Impl* raw = impl.get();
    if (curl_share_setopt(raw->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb) != CURLSHE_OK ||
        curl_share_setopt(raw->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb) != CURLSHE_OK ||
        curl_share_setopt(raw->share, CURLSHOPT_USERDATA, raw) != CURLSHE_OK ||
        curl_share_setopt(raw->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
        return broken("could not set up the cookie jar");
    }
    if (curl_easy_setopt(raw->jar, CURLOPT_SHARE, raw->share) != CURLE_OK ||
        curl_easy_setopt(raw->jar, CURLOPT_COOKIEFILE, "") != CURLE_OK ||
        !raw->configure_request_handle()) {
        return broken("could not configure libcurl");
    }
    return CitiusClient(std::move(impl));
}

const std::string& CitiusClient::origin() const { return impl_->settings.origin; }

bool CitiusClient::logged_in() const { return impl_->logged_in; }

void CitiusClient::mark_logged_in() { impl_->logged_in = true; }

void CitiusClient::reset() {
    {
        std::lock_guard guard(impl_->jar_handle_lock);
        curl_easy_setopt(impl_->jar, CURLOPT_COOKIELIST, "ALL");
    }
    impl_->logged_in = false;
}

bool CitiusClient::has_auth_cookie() const {
    std::lock_guard guard(impl_->jar_handle_lock);
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(impl_->jar, CURLINFO_COOKIELIST, &list) != CURLE_OK) return false;
    const std::string& host = impl_->host;
    const auto now = static_cast<long long>(std::time(nullptr));
    bool found = false;
    for (curl_slist* it = list; it && !found; it = it->next) {
        // domain, subdomains flag, path, secure, expiry, name, value (tab-separated)
        std::string_view line(it->data);
        std::array<std::string_view, 7> f{};
        std::size_t n = 0;
        while (n < f.size()) {
            const std::size_t tab = line.find('\t');
            f[n++] = line.substr(0, tab);
            if (tab == std::string_view::npos) break;
            line.remove_prefix(tab + 1);
        }
        if (n < 6) continue;
        std::string domain = html::ascii_lower(f[0]);
        if (starts_with(domain, "#httponly_")) domain.erase(0, 10);
        if (starts_with(domain, ".")) domain.erase(0, 1);
        const bool subdomains = f[1] == "TRUE";
        const bool host_ok =
            domain == host ||
            (subdomains && host.size() > domain.size() &&
             host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
             host[host.size() - domain.size() - 1] == '.');
        long long expiry = 0;
        for (char c : f[4]) {
            if (c < '0' || c > '9') break;
            expiry = expiry * 10 + (c - '0');
        }
        const bool live = expiry == 0 || expiry > now;
        found = host_ok && f[2] == "/" && live && f[5] == kAuthCookieName;
    }
    curl_slist_free_all(list);
    return found;
}

Result<TextResponse> CitiusClient::fetch_text(const std::string& url, const FormFields* form) {
    std::optional<std::string> body;
    if (form) body = form_urlencode(*form);
    Outcome o = impl_->perform(url, body ? &*body : nullptr, impl_->settings.stall_timeout);
    if (!o.response) return map_network(std::move(o.error));
    return TextResponse{std::move(o.response->url), html::decode_utf8_lossy(o.response->body),
                        o.response->status};
}

Result<TextResponse> CitiusClient::get_text(std::string_view path_or_url) {
    auto url = resolve_url(path_or_url, impl_->settings.origin);
    if (!url) return std::move(url).error();
    return fetch_text(*url, nullptr);
}

Result<TextResponse> CitiusClient::post_form(std::string_view path_or_url,
                                             const FormFields& fields) {
    auto url = resolve_url(path_or_url, impl_->settings.origin);
    if (!url) return std::move(url).error();
    return fetch_text(*url, &fields);
}

Result<BytesResponse> CitiusClient::get_bytes(std::string_view path_or_url) {
    auto url = resolve_url(path_or_url, impl_->settings.origin);
    if (!url) return std::move(url).error();
    Outcome o = impl_->perform(std::move(*url), nullptr, impl_->settings.download_stall_timeout);
    if (!o.response) return map_network(std::move(o.error));
    return BytesResponse{std::move(o.response->url), std::move(o.response->content_type),
                         std::move(o.response->body), o.response->status};
}

}  // namespace citius::client
