/*
 * An HTTP client for one portal origin, built on libcurl: each request runs on a single easy
 * handle, one at a time, with its cookies kept in a curl share and its redirects followed here
 * rather than by curl. The header and body callbacks fill a Hop for each request of a redirect
 * chain; Impl::perform loops over the hops, applying the Referer and POST rules, and returns a
 * RawResponse or an HttpError. The public getters turn that outcome into text or byte responses or
 * a Network error. A second easy handle on the same share lists and clears cookies without taking
 * the request lock. create_for_testing validates the origin and sets up every handle before any
 * request can run.
 */
#include "citius/client.h"

#include <curl/curl.h>

#include <array>
#include <ctime>
#include <mutex>

#include "citius/client_body.h"
#include "citius/client_url.h"
#include "citius/html_text.h"

namespace citius::client {

namespace {

// ---- status texts --------------------------------------------------------------------------

struct Phrase {
    std::uint16_t code;
    std::string_view text;
};

// Looked up by a linear scan in reason_phrase; a code that is not listed gets a placeholder text
// instead.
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

// ---- HTTP plumbing ---------------------------------------------------------------------------

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's size, so a shorter text compares unequal instead of throwing:
    // for "ht" and "http", "ht" != "http".
    return text.substr(0, prefix.size()) == prefix;
}

void global_init() {
    // A function-local static, so curl_global_init runs once even when clients are created from
    // several threads; its result is not checked here.
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

// Only these statuses are followed: 300, 304 and 305 come back to the caller as final replies.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A header value without the line end and the blanks and tabs around it.
std::string_view header_value(std::string_view line, std::size_t name_size) {
    // name_size counts the name and its colon, 13 for "content-type:", so "Content-Type:
    // text/html \r\n" gives "text/html".
    std::string_view value = line.substr(name_size);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

bool header_is(std::string_view line, std::string_view name_with_colon) {
    // The name includes the colon, so a longer header name such as "content-type-x:" does not
    // match "content-type:".
    return line.size() >= name_with_colon.size() &&
           html::ascii_iequals(line.substr(0, name_with_colon.size()), name_with_colon);
}

// One request of a redirect chain: the reply's head as read by on_header, and its body.
struct Hop {
    Hop(BodyReader::Mode mode, std::size_t limit) : body(mode, limit) {}

    long status = 0;
    bool headers_done = false;  // the head of a final (non-1xx) reply has been read
    std::optional<std::string> content_type;
    bool content_type_seen = false;
    std::optional<std::string> location;  // the first Location header, raw
    std::optional<std::string> content_encoding;
    std::optional<std::uint64_t> content_length;

    bool body_started = false;
    bool discard = false;  // a redirect that will be followed: its body is not kept
    BodyReader body;

    // Called at each status line, so headers of a 1xx interim reply do not leak into the final
    // one; the body state is left alone.
    void reset_head() {
        status = 0;
        headers_done = false;
        content_type.reset();
        content_type_seen = false;
        location.reset();
        content_encoding.reset();
        content_length.reset();
    }
    // A redirect status without a Location header is not followed and is returned as the final
    // reply.
    bool follows() const { return is_redirect(status) && location.has_value(); }
    // Compared case-insensitively; for any other coding this is false and the body reader is begun
    // without inflation.
    bool gzip() const {
        if (!content_encoding) return false;
        const std::string coding = html::ascii_lower(*content_encoding);
        return coding == "gzip" || coding == "x-gzip";
    }
};

// curl's write callback. Curl hands the head over before any body data, so on the first call
// follows() already sees the final status and Location, and whether to keep the body is decided
// once per hop.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const std::size_t len = size * n;
    if (!hop->body_started) {
        hop->body_started = true;
        hop->discard = hop->follows();
        if (!hop->discard) hop->body.begin(hop->gzip(), hop->content_length);
    }
    // Discarded bytes are still reported as consumed, so that curl does not abort the redirect's
    // transfer.
    if (hop->discard) return len;
    // Returning less than len ends the transfer (CURLE_WRITE_ERROR); the reader knows why.
    return hop->body.feed(data, len) ? len : 0;
}

// curl's header callback, called once per line with its line end. For "HTTP/1.1 404 Not Found\r\n"
// the space is at index 8 and the digits at 9 to 11 give 404.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const std::string_view line(data, size * n);
    if (starts_with(line, "HTTP/")) {
        // A new reply (after a 1xx, or the first one): forget the previous head.
        hop->reset_head();
        const std::size_t sp = line.find(' ');
        // At least three characters must follow the space; otherwise the status stays 0.
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            long code = 0;
            for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') break;
                code = code * 10 + (line[i] - '0');
            }
            hop->status = code;
        }
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        // A 1xx head such as 100 Continue is followed by another head, so it does not mark the
        // head done; a status line that gave no number (0) counts as final.
        if (hop->status >= 200 || hop->status == 0) hop->headers_done = true;
        return line.size();
    }
    // Only the first Content-Type counts. A value with control or non-ASCII bytes is dropped, but
    // content_type_seen stays set, so a later header cannot replace it.
    if (!hop->content_type_seen && header_is(line, "content-type:")) {
        hop->content_type_seen = true;
        const std::string_view value = header_value(line, 13);
        bool visible = true;
        for (char ch : value) {
            const auto c = static_cast<unsigned char>(ch);
            if (c != '\t' && (c < 32 || c > 126)) visible = false;
        }
        if (visible) hop->content_type = std::string(value);
    } else if (!hop->location && header_is(line, "location:")) {
        // Kept raw and resolved later in perform against the URL of this hop.
        hop->location = std::string(header_value(line, 9));
    } else if (!hop->content_encoding && header_is(line, "content-encoding:")) {
        hop->content_encoding = std::string(header_value(line, 17));
    } else if (!hop->content_length && header_is(line, "content-length:")) {
        const std::string_view value = header_value(line, 15);
        std::uint64_t length = 0;
        // At most 18 digits keeps the value below 10^18, well under the uint64 maximum, so the
        // accumulation cannot overflow. Any non-digit or an empty value leaves content_length
        // unset.
        bool ok = !value.empty() && value.size() <= 18;
        for (char c : value) {
            if (c < '0' || c > '9') ok = false;
            length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (ok) hop->content_length = length;
    }
    // Returning the full size tells curl that the line was taken; a smaller number would abort the
    // transfer.
    return line.size();
}

// The Referer for a hop: the previous URL without credentials or fragment; none from https to
// http.
std::optional<std::string> referer_for(const Url& from, const Url& to) {
    if (from.https() && !to.https()) return std::nullopt;
    Url r = from;
    r.username.clear();
    r.password.clear();
    return r.serialize(/*exclude_fragment=*/true);
}

struct RawResponse {
    std::string url;
    std::uint16_t status = 0;
    std::optional<std::string> content_type;
    std::string body;
};

// Either the reply or the transport failure.
struct Outcome {
    // Set on success; otherwise `error` describes the failure.
    std::optional<RawResponse> response;
    HttpError error;
};

// The path of a cookie as curl matches it: curl lists the Path attribute as it was given
// (CURLINFO_COOKIELIST) but matches a sanitised copy, without surrounding double quotes, "/"
// when empty or not absolute, and without one trailing slash.
//
// Workaround, curl: the listing shows the raw path, not the one curl sends by (libcurl 7.88,
// cookie.c, sanitize_cookie_path). It can go when the listing gives the matched path (check:
// the AuthCookie path table of client_test with the raw path).
std::string jar_path(std::string_view listed) {
    // Traced: "\"/docs/\"" loses its quotes and then one trailing slash, giving "/docs"; "docs" is
    // not absolute and becomes "/"; "/" alone is kept.
    std::string path(listed);
    if (!path.empty() && path.front() == '"') path.erase(0, 1);
    if (!path.empty() && path.back() == '"') path.pop_back();
    if (path.empty() || path.front() != '/') return "/";
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// RFC 6265, 5.1.4: the request path "/" path-matches a cookie path that is "/" itself, or a
// prefix of "/" ending in "/" or followed there by "/" (only "" besides "/").
bool path_matches_root(std::string_view cookie_path) {
    // After jar_path the path is never empty, so "/" is the one that matches; "/docs" does not.
    return cookie_path == "/" || cookie_path.empty();
}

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
    // Every transport failure reaches callers as a Network error whose message starts with
    // "network error: ".
    return fail(CitiusErrorCode::Network, "network error: " + error.text());
}

std::string_view reason_phrase(std::uint16_t status) {
    for (const auto& p : kPhrases) {
        if (p.code == status) return p.text;
    }
    return "<unknown status code>";
}

// status_text(404) is "404 Not Found"; status_text(299) is "299 <unknown status code>".
std::string status_text(std::uint16_t status) {
    return std::to_string(status) + " " + std::string(reason_phrase(status));
}

namespace {

Result<Url> resolve(std::string_view path, std::string_view origin) {
    const auto invalid = [](std::string prefix, UrlError e) {
        return fail(CitiusErrorCode::UnexpectedResponse,
                    std::move(prefix) + ": " + std::string(url_error_text(e)));
    };
    if (starts_with(path, "http://") || starts_with(path, "https://")) {
        auto url = parse_url(path);
        if (!url) return invalid("invalid URL " + std::string(path), url.error());
        return std::move(*url);
    }
    auto base = parse_url(origin);
    if (!base) return invalid("invalid base URL", base.error());
    auto url = parse_url(path, &*base);
    if (!url) return invalid("invalid relative URL " + std::string(path), url.error());
    return std::move(*url);
}

}  // namespace

Result<std::string> resolve_url(std::string_view path, std::string_view origin) {
    auto url = resolve(path, origin);
    if (!url) return std::move(url).error();
    // The resolved URL in the URL layer's serialised form.
    return url->serialize();
}

// ---- the client ------------------------------------------------------------------------------

struct CitiusClient::Impl {
    ClientSettings settings;
    std::string host;  // host of the origin as the URL layer serialises it, for the cookie test
    // Holds the cookies shared by `easy` and `jar`.
    CURLSH* share = nullptr;
    // One mutex per kind of data the share locks (cookies, and the share itself).
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    // The request handle keeps its connections alive between requests; requests are sequential.
    std::mutex request_lock;
    CURL* easy = nullptr;
    // A second handle on the same jar to list and clear it without waiting for a request.
    mutable std::mutex jar_handle_lock;
    CURL* jar = nullptr;
    // CURLOPT_RESOLVE entries built from settings.resolve; null when there are none.
    curl_slist* resolve = nullptr;
    curl_slist* get_headers = nullptr;
    // The same headers as get_headers plus the form Content-Type.
    curl_slist* post_headers = nullptr;
    // Set only by mark_logged_in and cleared by reset; no lock guards it.
    bool logged_in = false;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // The easy handles are cleaned up before the share they use, since curl refuses to clean up a
    // share that is still in use.
    ~Impl() {
        if (easy) curl_easy_cleanup(easy);
        if (jar) curl_easy_cleanup(jar);
        if (share) curl_share_cleanup(share);
        curl_slist_free_all(resolve);
        curl_slist_free_all(get_headers);
        curl_slist_free_all(post_headers);
    }

    // Index by curl_lock_data; the array is sized CURL_LOCK_DATA_LAST, so it covers every kind.
    // Shared and exclusive access both take the same mutex.
    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[data].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[data].unlock();
    }

    // Settings every request shares; set once on the request handle.
    bool configure_request_handle() {
        bool ok = true;
        // Once an option fails, && skips the remaining calls and the function returns false.
        // COOKIEFILE "" turns the cookie engine on without reading a file; LOW_SPEED_LIMIT 1,
        // together with the per-hop LOW_SPEED_TIME, aborts a transfer that moves less than one
        // byte a second for the stall time.
        const auto set = [&](CURLoption opt, auto value) {
            ok = ok && curl_easy_setopt(easy, opt, value) == CURLE_OK;
        };
        set(CURLOPT_SHARE, share);
        set(CURLOPT_COOKIEFILE, "");
        set(CURLOPT_FOLLOWLOCATION, 0L);
        // gzip is announced in the request headers and inflated by BodyReader, never by curl.
        set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
        set(CURLOPT_USERAGENT, kUserAgent.data());
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // The URL layer has already removed dot segments; curl sends the path as serialised.
        set(CURLOPT_PATH_AS_IS, 1L);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_WRITEFUNCTION, &on_body);
        set(CURLOPT_HEADERFUNCTION, &on_header);
        // With no file, curl keeps its default CA bundle.
        if (!settings.ca_file.empty()) set(CURLOPT_CAINFO, settings.ca_file.c_str());
        if (resolve) set(CURLOPT_RESOLVE, resolve);
        return ok;
    }

    // One request, its redirects followed here: each Location is resolved against the URL of
    // its own hop by the URL layer, and the Referer and POST rules are applied.
    Outcome perform(Url url, const std::string* post_body, BodyReader::Mode mode) {
        // Serialises every request on the one handle; cookie listing uses `jar` and does not wait
        // here.
        std::lock_guard guard(request_lock);
        const bool bytes = mode == BodyReader::Mode::Bytes;
        // Bytes mode (documents) uses the download stall timeout and the document limit; Text mode
        // uses the page ones.
        const std::chrono::seconds stall =
            bytes ? settings.download_stall_timeout : settings.stall_timeout;
        const std::size_t limit = bytes ? settings.document_limit : settings.page_limit;
        Outcome out;
        std::optional<std::string> referer;
        bool post = post_body != nullptr;
        int redirects = 0;
        // One iteration per hop, ending in a response, an error, or the next redirect.
        for (;;) {
            // The fragment is kept in href for error messages and the response URL, but is never
            // sent to curl.
            const std::string href = url.serialize();
            const std::string target = url.serialize(/*exclude_fragment=*/true);
            // A fresh Hop for each hop, so the head is empty and the size limit applies to each
            // hop's body anew.
            Hop hop(mode, limit);
            curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
            // Passing nullptr clears a Referer left by an earlier request on this handle; the
            // first hop has none.
            curl_easy_setopt(easy, CURLOPT_REFERER, referer ? referer->c_str() : nullptr);
            // POSTFIELDS makes curl read the caller's buffer rather than copy it, so post_body
            // must stay alive until perform returns. HTTPGET resets a POST set by an earlier call.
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
            // Blocks until this hop's reply ends, while the callbacks write into `hop`.
            const CURLcode rc = curl_easy_perform(easy);
            // Nothing of this hop may outlive it inside the handle.
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
            curl_easy_setopt(easy, CURLOPT_URL, nullptr);
            // Only a kept body is finished; a followed redirect's body was discarded.
            if (rc == CURLE_OK && !hop.follows()) hop.body.finish();
            if (rc != CURLE_OK || hop.body.failure() != BodyReader::Failure::None) {
                // Decode when inflating failed; Body when the reader failed or the head had been
                // fully read, as with a stall after the head; otherwise Request, meaning a
                // connect, TLS or head failure.
                HttpErrorKind kind = HttpErrorKind::Request;
                if (hop.body.failure() == BodyReader::Failure::Decode) {
                    kind = HttpErrorKind::Decode;
                } else if (hop.body.failure() == BodyReader::Failure::Body || hop.headers_done) {
                    kind = HttpErrorKind::Body;
                }
                out.error = HttpError{kind, href};
                return out;
            }
            if (hop.follows()) {
                // Resolved against this hop's URL. With kMaxRedirects at N, the (N+1)th redirect
                // fails.
                auto next = parse_url(*hop.location, &url);
                if (!next || ++redirects > kMaxRedirects) {
                    out.error = HttpError{HttpErrorKind::Redirect, href};
                    return out;
                }
                // 301, 302 and 303 turn a POST into a GET without a body; 307 and 308 repeat the
                // POST.
                if (post && hop.status != 307 && hop.status != 308) post = false;
                // Safety: a form (the login's holds the password) is not repeated over plain
                // http after an https request.
                if (post && url.https() && !next->https()) {
                    out.error = HttpError{HttpErrorKind::Redirect, href};
                    return out;
                }
                // Computed from the hop just left, before `url` moves on.
                referer = referer_for(url, *next);
                url = std::move(*next);
                continue;
            }
            // Any other reply, 4xx and 5xx included, is returned as a response rather than an
            // error.
            RawResponse r;
            r.url = href;
            // on_header reads at most three digits, so the status always fits in 16 bits.
            r.status = static_cast<std::uint16_t>(hop.status);
            r.content_type = std::move(hop.content_type);
            r.body = hop.body.take();
            out.response = std::move(r);
            return out;
        }
    }
};

CitiusClient::CitiusClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CitiusClient::CitiusClient(CitiusClient&&) noexcept = default;
CitiusClient& CitiusClient::operator=(CitiusClient&&) noexcept = default;
CitiusClient::~CitiusClient() = default;

// The default settings; create_for_testing is the one path that builds a client.
Result<CitiusClient> CitiusClient::create() { return create_for_testing(ClientSettings{}); }

Result<CitiusClient> CitiusClient::create_for_testing(ClientSettings settings) {
    global_init();
    const auto broken = [](std::string why) {
        return fail(CitiusErrorCode::Network,
                    "failed to create HTTP client: builder error: " + std::move(why));
    };
    auto impl = std::make_unique<Impl>();
    {
        // The origin must be scheme and authority only, in its serialised form: the session
        // URLs are appended to it as text.
        const std::string& origin = settings.origin;
        auto u = parse_url(origin);
        const bool web = starts_with(origin, "https://") || starts_with(origin, "http://");
        if (!web || !u || u->serialize() != origin + "/" || !u->username.empty() ||
            !u->password.empty()) {
            return broken("invalid portal origin " + origin);
        }
        // Kept in serialised form, so it compares directly with cookie domains in has_auth_cookie.
        impl->host = u->host;
    }
    impl->settings = std::move(settings);
    for (const auto& entry : impl->settings.resolve) {
        // curl_slist_append returns null on failure and leaves the list intact, so the old pointer
        // is kept until the append succeeds and the destructor can still free it.
        curl_slist* next = curl_slist_append(impl->resolve, entry.c_str());
        if (!next) return broken("out of memory");
        impl->resolve = next;
    }
    // An empty "Expect:" stops curl sending Expect: 100-continue with POSTs; gzip is announced
    // because BodyReader inflates it.
    for (const char* h : {"Accept: */*", "Accept-Encoding: gzip", "Expect:"}) {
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
    // The share callbacks get this pointer. It stays valid because Impl lives on the heap and
    // moving a CitiusClient moves only the unique_ptr.
    Impl* raw = impl.get();
    if (curl_share_setopt(raw->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb) != CURLSHE_OK ||
        curl_share_setopt(raw->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb) != CURLSHE_OK ||
        curl_share_setopt(raw->share, CURLSHOPT_USERDATA, raw) != CURLSHE_OK ||
        curl_share_setopt(raw->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
        return broken("could not set up the cookie jar");
    }
    // The jar handle needs the cookie engine on so that it can list the shared cookies.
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

// "ALL" erases every cookie in the shared jar, which signs the client out, and logged_in is
// cleared with it.
void CitiusClient::reset() {
    {
        std::lock_guard guard(impl_->jar_handle_lock);
        curl_easy_setopt(impl_->jar, CURLOPT_COOKIELIST, "ALL");
    }
    impl_->logged_in = false;
}

// Whether the jar holds a live auth cookie that curl would send to "/" on the origin's host.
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
        // Splits on tabs into at most seven fields; the last one stops at the next tab.
        std::array<std::string_view, 7> f{};
        std::size_t n = 0;
        while (n < f.size()) {
            const std::size_t tab = line.find('\t');
            f[n++] = line.substr(0, tab);
            if (tab == std::string_view::npos) break;
            line.remove_prefix(tab + 1);
        }
        // The name is field 5, so lines with fewer than six fields are skipped.
        if (n < 6) continue;
        std::string domain = html::ascii_lower(f[0]);
        // curl lists HttpOnly cookies with a "#HttpOnly_" prefix; it is removed after lowering, so
        // it matches in lower case.
        if (starts_with(domain, "#httponly_")) domain.erase(0, 10);
        if (starts_with(domain, ".")) domain.erase(0, 1);
        const bool subdomains = f[1] == "TRUE";
        // An exact host, or with the subdomain flag a suffix on a dot boundary: domain
        // "portal.org" matches host "a.portal.org" but not "xportal.org".
        const bool host_ok =
            domain == host ||
            (subdomains && host.size() > domain.size() &&
             host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
             host[host.size() - domain.size() - 1] == '.');
        long long expiry = 0;
        // Reads leading digits only; an expiry of 0 marks a session cookie, which counts as live.
        for (char c : f[4]) {
            if (c < '0' || c > '9') break;
            expiry = expiry * 10 + (c - '0');
        }
        const bool live = expiry == 0 || expiry > now;
        // A match ends the loop at the next check of `found`.
        found = host_ok && path_matches_root(jar_path(f[2])) && live && f[5] == kAuthCookieName;
    }
    curl_slist_free_all(list);
    return found;
}

// Takes a full URL and does not resolve it against the origin; an unparsable URL is reported as a
// Builder error.
Result<TextResponse> CitiusClient::fetch_text(const std::string& url, const FormFields* form) {
    auto parsed = parse_url(url);
    if (!parsed) return map_network(HttpError{HttpErrorKind::Builder, url});
    return send_text(std::move(*parsed), form);
}

Result<TextResponse> CitiusClient::send_text(Url&& url, const FormFields* form) {
    std::string body;
    // An empty `form` pointer means a GET; any form, even an empty one, means a POST.
    if (form) body = form_urlencode(*form);
    Outcome o = impl_->perform(std::move(url), form ? &body : nullptr, BodyReader::Mode::Text);
    // The encoded form may hold the password.
    wipe(body);
    if (!o.response) return map_network(std::move(o.error));
    return TextResponse{std::move(o.response->url), std::move(o.response->body),
                        o.response->status};
}

// Text responses keep the final URL, body and status but drop the content type.
Result<TextResponse> CitiusClient::get_text(std::string_view path_or_url) {
    auto url = resolve(path_or_url, impl_->settings.origin);
    if (!url) return std::move(url).error();
    return send_text(std::move(*url), nullptr);
}

Result<TextResponse> CitiusClient::post_form(std::string_view path_or_url,
                                             const FormFields& fields) {
    auto url = resolve(path_or_url, impl_->settings.origin);
    if (!url) return std::move(url).error();
    return send_text(std::move(*url), &fields);
}

// Unlike the text requests, this keeps the content type, so the caller can tell what the document
// is.
Result<BytesResponse> CitiusClient::get_bytes(std::string_view path_or_url) {
    auto url = resolve(path_or_url, impl_->settings.origin);
    if (!url) return std::move(url).error();
    Outcome o = impl_->perform(std::move(*url), nullptr, BodyReader::Mode::Bytes);
    if (!o.response) return map_network(std::move(o.error));
    return BytesResponse{std::move(o.response->url), std::move(o.response->content_type),
                         std::move(o.response->body), o.response->status};
}

}  // namespace citius::client
