#pragma once
// The program's one HTTP session with the CITIUS portal: libcurl with an in-memory cookie jar,
// the portal's URL rules, and the login and session check on top of it.
//
// Requests are synchronous: they block the caller (the task that holds the client lock) until the
// reply body has been read or the request failed. Failures are values, never exceptions.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "citius/client_encoding.h"
#include "citius/error.h"

namespace citius::secrets {
struct CitiusCredentials;
}

namespace citius::client {

struct Url;

// The portal origin: https, host, no port, no path, no trailing slash.
inline constexpr std::string_view kPortalOrigin = "https://www.citius.mj.pt";
// Name of the portal's forms-authentication cookie, compared byte for byte.
inline constexpr std::string_view kAuthCookieName = "BB190A91-FCC5-45e5-A6AB-64FE138EE987";
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:155.0) Gecko/20100101 Firefox/155.0";
// Paths appended to the origin as plain text by the login and the session check.
inline constexpr std::string_view kLoginPath =
    "/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f";
inline constexpr std::string_view kEntradaPath = "/habilus/myhabilus/Entrada.aspx";
inline constexpr int kMaxRedirects = 10;
// The largest reply body the client holds, counted after gzip inflation: a page (get_text,
// post_form, the session's requests) and a document (get_bytes). Past it, the body error.
inline constexpr std::size_t kPageLimit = std::size_t{32} << 20;      // 32 MiB
inline constexpr std::size_t kDocumentLimit = std::size_t{1} << 30;  // 1 GiB

// A fetched page. `body` is the reply decoded as UTF-8, invalid sequences as U+FFFD, whatever
// charset the reply declares. Every status is a successful result; callers judge it.
struct TextResponse {
    std::string url;  // final URL after redirects
    std::string body;
    std::uint16_t status = 0;
};

// A download. `content_type` is the first Content-Type header when all its bytes are tab or
// 32..126, otherwise (or without the header) absent.
struct BytesResponse {
    std::string url;
    std::optional<std::string> content_type;
    std::string bytes;
    std::uint16_t status = 0;
};

// A transport failure of the HTTP layer, before it becomes a CitiusError.
enum class HttpErrorKind {
    Builder,   // the client could not be built
    Request,   // connection, TLS or transfer failure before the reply's headers
    Redirect,  // more than 10 redirects, or a redirect that cannot be followed
    Body,      // failure while reading the reply body
    Decode,    // a body that cannot be decoded (broken gzip)
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Request;
    std::string url;  // the request the failure belongs to; empty when none

    // "error sending request for url (https://...)"
    std::string text() const;
};

// Code Network, message "network error: " + error.text().
CitiusError map_network(HttpError error);

// English reason phrase of a status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(std::uint16_t status);
// "404 Not Found", as the login and the session check write a status.
std::string status_text(std::uint16_t status);

// A path ("/habilus/...", "?x=1") resolved against the origin, or an absolute URL beginning with
// exactly "http://" or "https://" parsed alone, by the WHATWG URL standard (http and https
// only; README, "URL layer"). The result is the serialised absolute URL. Failures have the code
// UnexpectedResponse and the message "invalid URL {path}: {e}", "invalid base URL: {e}" or
// "invalid relative URL {path}: {e}".
Result<std::string> resolve_url(std::string_view path_or_url,
                                std::string_view origin = kPortalOrigin);

// How a client is built. The product uses the defaults; tests and the test executable point a
// client at a local portal through CitiusClient::create_for_testing.
struct ClientSettings {
    std::string origin = std::string(kPortalOrigin);
    std::string ca_file;               // extra CA bundle; empty: the system's
    std::vector<std::string> resolve;  // "HOST:PORT:ADDR" host-to-address mappings
    // A connection that is not up within connect_timeout, or a reply that delivers no byte for
    // stall_timeout (download_stall_timeout for get_bytes), fails as a network error.
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::seconds stall_timeout{120};
    std::chrono::seconds download_stall_timeout{300};
    // Reply size limits (tests lower them).
    std::size_t page_limit = kPageLimit;
    std::size_t document_limit = kDocumentLimit;
};

// Movable, not copyable; a moved-from client may only be assigned to or destroyed.
class CitiusClient {
public:
    // The portal client of the product: empty jar, not logged in. Failure: Network,
    // "failed to create HTTP client: {e}".
    static Result<CitiusClient> create();
    // Test-only: a client with another origin, CA file, address mappings and time bounds.
    static Result<CitiusClient> create_for_testing(ClientSettings settings);

    CitiusClient(CitiusClient&&) noexcept;
    CitiusClient& operator=(CitiusClient&&) noexcept;
    CitiusClient(const CitiusClient&) = delete;
    CitiusClient& operator=(const CitiusClient&) = delete;
    ~CitiusClient();

    // "https://host" without trailing slash; paths are resolved against it.
    const std::string& origin() const;

    Result<TextResponse> get_text(std::string_view path_or_url);
    // URL-encoded form POST, fields in the given order.
    Result<TextResponse> post_form(std::string_view path_or_url, const FormFields& fields);
    Result<BytesResponse> get_bytes(std::string_view path_or_url);

    bool logged_in() const;
    // Drops every cookie and marks the client not logged in.
    void reset();
    // The jar would send the authentication cookie to "/" of the origin's host.
    bool has_auth_cookie() const;

    // Session operations. Callers use ensure_session or test_connection; the others are the
    // steps those take.
    Result<void> ensure_session();
    Result<void> ensure_session_with(const secrets::CitiusCredentials& credentials);
    Result<void> login(const secrets::CitiusCredentials& credentials);
    Result<void> verify_entrada();
    Result<void> test_connection();

private:
    struct Impl;
    explicit CitiusClient(std::unique_ptr<Impl> impl);
    // The session operations' requests: a URL used as given (not resolved against the origin,
    // only parsed), GET or form POST.
    Result<TextResponse> fetch_text(const std::string& url, const FormFields* form);
    Result<TextResponse> send_text(Url&& url, const FormFields* form);
    void mark_logged_in();
    std::unique_ptr<Impl> impl_;
};

}  // namespace citius::client
