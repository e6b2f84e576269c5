#pragma once
// An in-process stand-in for the portal: an HTTP (or HTTPS) server on loopback that answers with
// the handlers a test registers and records every request it receives.
//
//   fake_portal::FakePortal portal;
//   portal.on("GET", "/habilus/myhabilus/Entrada.aspx", [](const fake_portal::Request&) {
//       return fake_portal::Response::html("<html>...</html>");
//   });
//   auto client = portal.client();   // a CitiusClient whose origin is this server
//   ...
//   EXPECT_EQ(portal.requests().size(), 1u);
//
// Handler files for particular pages live beside this core and only call its public API.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "citius/client.h"

namespace fake_portal {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Ways a gzip stream is cut short: one byte of it, its 10-byte header alone, its first half, all
// but its 8-byte trailer (CRC and size). The reply's Content-Length matches what is sent.
enum class GzipCut { None, OneByte, HeaderOnly, Half, NoTrailer };

// The gzip encoding of data (one member), and the same cut as told.
std::string gzip(std::string_view data);
std::string gzip_cut(std::string_view data, GzipCut cut);
// Every way of cutting a stream, named: the shapes a whole reply must never be taken for.
struct NamedCut {
    const char* what;
    GzipCut cut;
};
inline constexpr NamedCut kGzipCuts[] = {{"gzip, one byte", GzipCut::OneByte},
                                         {"gzip header alone", GzipCut::HeaderOnly},
                                         {"gzip, first half", GzipCut::Half},
                                         {"gzip without its trailer", GzipCut::NoTrailer}};

// What the portal received.
struct Request {
    std::string method;  // "GET", "POST"
    std::string version; // "HTTP/1.1"
    std::string target;  // path and query exactly as sent
    std::string path;    // target before "?"
    std::string query;   // target after "?", undecoded; empty without one
    Pairs query_fields;  // query decoded as a form, in order
    std::string body;
    Pairs form;          // body decoded as application/x-www-form-urlencoded, in order
    Pairs cookies;       // the Cookie header's pairs, in order (values as the server decoded them)
    std::optional<std::string> referer;
    std::multimap<std::string, std::string> headers;  // names lower-cased

    std::optional<std::string> header(std::string_view name) const;  // first value
    std::optional<std::string> cookie(std::string_view name) const;
    std::optional<std::string> field(std::string_view name) const;   // first form field
};

// What the portal answers.
struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "text/html; charset=utf-8";  // empty: no Content-Type header
    // Extra headers, in order, sent byte for byte (a Location may hold blanks, tabs, UTF-8).
    Pairs headers;
    bool gzip = false;                 // gzip-encode the body (Content-Encoding: gzip)
    GzipCut gzip_cut = GzipCut::None;  // with gzip: send the stream cut this way
    // Sent as Content-Encoding with the body unchanged (e.g. "gzip" over plain bytes).
    std::string content_encoding;
    // Wait this long (or until the portal stops) before anything is sent.
    std::chrono::milliseconds stall{0};
    // Send the headers (full Content-Length) and this many body bytes, then wait for
    // stall_body before closing the connection (or, with resume, before sending the rest).
    std::optional<std::size_t> stall_after_bytes;
    std::chrono::milliseconds stall_body{0};
    bool resume = false;

    static Response html(std::string body, int status = 200);
    static Response redirect(std::string location, int status = 302);
    // Adds a Set-Cookie header.
    Response& set_cookie(std::string_view cookie);
    Response& header(std::string name, std::string value);
};

using Handler = std::function<Response(const Request&)>;

// The portal's authentication cookie as the portal sets it, and its Set-Cookie value.
inline constexpr std::string_view kAuthCookie = citius::client::kAuthCookieName;
std::string auth_set_cookie(std::string_view value = "token");

struct Options {
    bool https = false;
    // With https: the host name the certificate is made for, and that client() maps to
    // 127.0.0.1 (so the client's origin is https://<host>:<port>).
    std::string https_host = "www.citius.mj.pt";
};

class FakePortal {
public:
    explicit FakePortal(Options options = {});
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // Serves method ("GET", "POST") and exact path (no query). A later registration for the
    // same method and path replaces the earlier one. Unregistered paths answer 404.
    void on(std::string method, std::string path, Handler handler);
    // Serves one fixed response.
    void on(std::string method, std::string path, Response response);

    int port() const;
    // "http://127.0.0.1:<port>" or "https://<https_host>:<port>".
    const std::string& origin() const;
    // The PEM certificate of the https mode (empty otherwise), to give the client as CA file.
    const std::string& ca_file() const;

    // Every request so far, in arrival order.
    std::vector<Request> requests() const;
    void clear_requests();

    // Client settings pointing at this portal (origin, CA file, address mapping).
    citius::client::ClientSettings settings() const;
    // A fresh client pointed at this portal; aborts the test on failure.
    citius::client::CitiusClient client() const;
    citius::client::CitiusClient client(citius::client::ClientSettings settings) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A bare TCP server for replies an HTTP server library will not produce: for every connection it
// reads one request head, writes `reply` byte for byte and closes; with `reset`, it closes with a
// TCP reset (RST) instead of an orderly close.
class RawServer {
public:
    RawServer(std::string reply, bool reset);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve();
    std::string reply_;
    bool reset_;
    int listen_fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// A loopback port that refuses connections (nothing listens on it).
int closed_port();

// Text for a page: &, <, > and " as character references.
std::string html_escape(std::string_view text);

// Decodes application/x-www-form-urlencoded text ("+" as blank, %XX) into ordered pairs.
Pairs decode_form(std::string_view text);

}  // namespace fake_portal
