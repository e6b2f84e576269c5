/*
 * Runs a cpp-httplib server, HTTP or HTTPS, on a loopback port in a background thread and sends
 * every GET, POST, PUT and DELETE through one dispatch. Dispatch records the request, looks up a
 * handler by method and exact path, then shapes the reply: gzip, cut streams, stalls before or
 * during the body. All shared state sits in one State. One mutex guards the handler map and the
 * request log, and a stop flag with a condition variable lets the destructor end any stall early.
 * RawServer writes fixed bytes over a bare socket, and closed_port finds a port where nothing
 * listens.
 */
#include "fake_portal/fake_portal.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

// Declared so posix_spawnp can hand the test's own environment, PATH included, to the spawned
// program.
extern char** environ;

namespace fake_portal {

namespace {

// ASCII-only lowercasing: bytes outside A–Z, UTF-8 included, pass through unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Returns -1 for a non-hex byte, so form_decode can leave a malformed escape as literal text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one form component: "a+b%2Fc" becomes "a b/c", while "%zz" or a "%4" at the end stays as
// written.
std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// Window bits 16 + MAX_WBITS make deflate write a gzip header and trailer instead of a zlib
// wrapper. The output is sized from deflateBound with slack so that one Z_FINISH call finishes the
// stream. Any zlib failure aborts the process.
std::string gzip(std::string_view data) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        std::abort();
    }
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Cuts the whole stream after encoding: HeaderOnly keeps the fixed 10-byte header, NoTrailer drops
// the 8-byte CRC and length, and Half of a 100-byte stream leaves 50 bytes.
std::string gzip_cut(std::string_view data, GzipCut cut) {
    std::string z = gzip(data);
    switch (cut) {
        case GzipCut::None: break;
        case GzipCut::OneByte: z.resize(1); break;
        case GzipCut::HeaderOnly: z.resize(10); break;
        case GzipCut::Half: z.resize(z.size() / 2); break;
        case GzipCut::NoTrailer: z.resize(z.size() - 8); break;
    }
    return z;
}

namespace {

// Setup failures cannot be reported to a test, so they print a prefixed message and abort.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "fake portal: %s\n", why.c_str());
    std::abort();
}

// Runs a program without a shell and waits for it.
bool run(const std::vector<std::string>& argv) {
    // Stdout and stderr of the child go to /dev/null. posix_spawnp searches PATH for argv[0]. The
    // result is true only when the child exits normally with status 0; a spawn or waitpid failure
    // gives false.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Splits on '&' before decoding, so an encoded %26 stays inside its value. Empty pieces are
// skipped, and a piece without '=' gets an empty value. Order and duplicates are kept:
// "a=1&&b&c=x%3Dy" gives (a,1), (b,""), (c,"x=y").
Pairs decode_form(std::string_view text) {
    Pairs out;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            out.emplace_back(form_decode(piece), "");
        } else {
            out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
        }
    }
    return out;
}

// Lower-cases the asked name because record stores every header name lower-cased, so the lookup
// ignores case.
std::optional<std::string> Request::header(std::string_view name) const {
    auto it = headers.find(lower(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// Linear scan, case-sensitive on the name; when a cookie repeats, its first pair wins.
std::optional<std::string> Request::cookie(std::string_view name) const {
    for (const auto& [n, v] : cookies) {
        if (n == name) return v;
    }
    return std::nullopt;
}

// Same first-match scan over the decoded body fields; without a urlencoded body the form is empty
// and this gives nullopt.
std::optional<std::string> Request::field(std::string_view name) const {
    for (const auto& [n, v] : form) {
        if (n == name) return v;
    }
    return std::nullopt;
}

// Keeps the default HTML content type; only status and body are set.
Response Response::html(std::string body, int status) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Leaves the body empty; the Location value is stored as given, with no escaping.
Response Response::redirect(std::string location, int status) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

Response& Response::set_cookie(std::string_view cookie) {
    headers.emplace_back("Set-Cookie", std::string(cookie));
    return *this;
}

Response& Response::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// With the default value this gives "<kAuthCookie>=token; path=/; HttpOnly".
std::string auth_set_cookie(std::string_view value) {
    return std::string(kAuthCookie) + "=" + std::string(value) + "; path=/; HttpOnly";
}

// Everything shared by the server thread and the test thread. Handlers registered with httplib
// hold a raw pointer to it, which stays valid because the destructor stops the server and joins
// its thread first.
struct FakePortal::State {
    Options options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    std::string origin;
    std::string ca_file;
    std::filesystem::path tmpdir;

    // Guards requests and handlers. It is mutable so the const requests() can lock it.
    mutable std::mutex mu;
    std::vector<Request> requests;
    std::map<std::pair<std::string, std::string>, Handler> handlers;

    // Set once by the destructor; stalled replies wait on stop_cv so they return at shutdown
    // instead of running out their delay.
    std::mutex stop_mu;
    std::condition_variable stop_cv;
    bool stopping = false;

    // Waits `d` or until the portal stops; true when it stops.
    bool wait_or_stop(std::chrono::milliseconds d) {
        std::unique_lock lock(stop_mu);
        return stop_cv.wait_for(lock, d, [&] { return stopping; });
    }

    // Splits the target at its first '?', so the path is the whole target when there is no query.
    // The body is decoded as a form only when Content-Type starts, ignoring case, with the
    // urlencoded type, so "…urlencoded; charset=utf-8" also counts. Cookie pieces lose leading
    // blanks and are not percent-decoded here.
    Request record(const httplib::Request& req) {
        Request r;
        r.method = req.method;
        r.version = req.version;
        r.target = req.target;
        const std::size_t q = r.target.find('?');
        r.path = r.target.substr(0, q);
        if (q != std::string::npos) r.query = r.target.substr(q + 1);
        r.query_fields = decode_form(r.query);
        r.body = req.body;
        for (const auto& [name, value] : req.headers) r.headers.emplace(lower(name), value);
        // rfind with position 0 is a prefix test.
        if (lower(req.get_header_value("Content-Type")).rfind("application/x-www-form-urlencoded", 0) == 0) {
            r.form = decode_form(r.body);
        }
        const std::string cookie_header = req.get_header_value("Cookie");
        std::string_view cookies = cookie_header;
        while (!cookies.empty()) {
            const std::size_t semi = cookies.find(';');
            std::string_view piece = cookies.substr(0, semi);
            cookies = semi == std::string_view::npos ? std::string_view{} : cookies.substr(semi + 1);
            while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
            if (piece.empty()) continue;
            const std::size_t eq = piece.find('=');
            r.cookies.emplace_back(std::string(piece.substr(0, eq)),
                                   eq == std::string_view::npos ? "" : std::string(piece.substr(eq + 1)));
        }
        if (req.has_header("Referer")) r.referer = req.get_header_value("Referer");
        return r;
    }

    // The request is logged under the lock before its handler runs, so it shows in requests() even
    // while the reply stalls. The handler is copied out and called without the lock, so a slow
    // handler never blocks on() or requests(). An unregistered method and path pair gives a 404
    // "not found".
    void dispatch(const httplib::Request& req, httplib::Response& res) {
        Request rec = record(req);
        Handler handler;
        {
            std::lock_guard lock(mu);
            requests.push_back(rec);
            auto it = handlers.find({rec.method, rec.path});
            if (it != handlers.end()) handler = it->second;
        }
        // Encoding is decided per response below, never by the server on its own.
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");

        Response r = handler ? handler(rec) : Response::html("not found", 404);
        // If the portal stops during the stall, it returns without filling res.
        if (r.stall.count() > 0 && wait_or_stop(r.stall)) return;
        res.status = r.status;
        for (const auto& [name, value] : r.headers) res.headers.emplace(name, value);
        // Gzip and its cut are applied before stall_after_bytes, so the byte count of a stalled
        // body refers to the encoded bytes. content_encoding only adds the header and leaves the
        // body as it is.
        std::string body = r.gzip ? gzip_cut(r.body, r.gzip_cut) : std::move(r.body);
        if (r.gzip) res.set_header("Content-Encoding", "gzip");
        if (!r.content_encoding.empty()) res.set_header("Content-Encoding", r.content_encoding);
        // A content provider announces the full size as Content-Length but serves only the first
        // keep bytes. At offset keep it waits stall_body, then ends the connection unless resume
        // is set and the portal is not stopping. Example: 1000 bytes with stall_after_bytes 100
        // send bytes 0–99, wait, then close or send the other 900.
        if (r.stall_after_bytes) {
            const std::size_t keep = std::min(*r.stall_after_bytes, body.size());
            const auto stall_body = r.stall_body;
            const bool resume = r.resume;
            // The body is moved into a shared string so every copy of the provider lambda shares
            // one buffer.
            auto shared = std::make_shared<std::string>(std::move(body));
            res.set_content_provider(
                shared->size(), r.content_type,
                [this, shared, keep, stall_body, resume](std::size_t offset, std::size_t length,
                                                         httplib::DataSink& sink) {
                    if (offset < keep) {
                        sink.write(shared->data() + offset, std::min(keep - offset, length));
                        return true;
                    }
                    if (offset == keep && (wait_or_stop(stall_body) || !resume)) return false;
                    sink.write(shared->data() + offset, std::min(shared->size() - offset, length));
                    return true;
                });
        } else if (r.content_type.empty()) {
            res.body = std::move(body);
        } else {
            res.set_content(std::move(body), r.content_type);
        }
    }
};

FakePortal::FakePortal(Options options) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.options = std::move(options);
    // HTTPS mode uses openssl to make a self-signed P-256 certificate in a fresh temporary folder.
    // It is valid for two days and names https_host in CN and SAN, plus IP 127.0.0.1. The same
    // certificate file doubles as the client's CA file.
    if (s.options.https) {
        char tmpl[] = "/tmp/fake-portal-XXXXXX";
        if (!mkdtemp(tmpl)) die("cannot make a temporary folder");
        s.tmpdir = tmpl;
        const std::string cert = (s.tmpdir / "cert.pem").string();
        const std::string key = (s.tmpdir / "key.pem").string();
        const std::string& host = s.options.https_host;
        if (!run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                  "2", "-subj", "/CN=" + host, "-addext",
                  "subjectAltName=DNS:" + host + ",IP:127.0.0.1"})) {
            die("openssl could not make a certificate");
        }
        s.ca_file = cert;
        s.server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    } else {
        s.server = std::make_unique<httplib::Server>();
    }
    if (!s.server->is_valid()) die("server not valid");
    s.server->set_tcp_nodelay(true);
    // A 2-second keep-alive timeout and a 64 MiB body limit.
    s.server->set_keep_alive_timeout(2);
    s.server->set_payload_max_length(64 * 1024 * 1024);
    State* raw = state_.get();
    const auto dispatch = [raw](const httplib::Request& req, httplib::Response& res) {
        raw->dispatch(req, res);
    };
    // The ".*" pattern routes every path of these four methods to dispatch, which then matches
    // paths exactly.
    s.server->Get(".*", dispatch);
    s.server->Post(".*", dispatch);
    s.server->Put(".*", dispatch);
    s.server->Delete(".*", dispatch);
    // Binding before listening fixes the port, so the origin is known before the server thread
    // starts.
    s.port = s.server->bind_to_any_port("127.0.0.1");
    if (s.port <= 0) die("cannot bind a loopback port");
    s.origin = s.options.https ? "https://" + s.options.https_host + ":" + std::to_string(s.port)
                               : "http://127.0.0.1:" + std::to_string(s.port);
    s.thread = std::thread([raw] { raw->server->listen_after_bind(); });
    // Polls every millisecond, for up to 10 seconds, so the constructor returns only once the
    // server accepts connections.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!s.server->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) die("server did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Order matters: stopping is set and waiters are woken first, so stalled handlers and providers
// return. Then the server is stopped and its thread joined, and last the certificate folder is
// removed, ignoring errors.
FakePortal::~FakePortal() {
    State& s = *state_;
    {
        std::lock_guard lock(s.stop_mu);
        s.stopping = true;
    }
    s.stop_cv.notify_all();
    s.server->stop();
    if (s.thread.joinable()) s.thread.join();
    if (!s.tmpdir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(s.tmpdir, ec);
    }
}

// The map key is the (method, path) pair; assigning replaces any earlier handler under the lock.
void FakePortal::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(state_->mu);
    state_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

// The lambda holds its own copy of the response and returns a fresh copy on every request.
void FakePortal::on(std::string method, std::string path, Response response) {
    on(std::move(method), std::move(path), [response](const Request&) { return response; });
}

int FakePortal::port() const { return state_->port; }
const std::string& FakePortal::origin() const { return state_->origin; }
const std::string& FakePortal::ca_file() const { return state_->ca_file; }

// Returns a copy taken under the lock, so later requests do not change it.
std::vector<Request> FakePortal::requests() const {
    std::lock_guard lock(state_->mu);
    return state_->requests;
}

void FakePortal::clear_requests() {
    std::lock_guard lock(state_->mu);
    state_->requests.clear();
}

citius::client::ClientSettings FakePortal::settings() const {
    citius::client::ClientSettings s;
    s.origin = state_->origin;
    if (state_->options.https) {
        s.ca_file = state_->ca_file;
        s.resolve.push_back(state_->options.https_host + ":" + std::to_string(state_->port) +
                            ":127.0.0.1");
    }
    return s;
}

citius::client::CitiusClient FakePortal::client() const { return client(settings()); }

// A client that cannot be built aborts with the error message.
citius::client::CitiusClient FakePortal::client(citius::client::ClientSettings settings) const {
    auto c = citius::client::CitiusClient::create_for_testing(std::move(settings));
    if (!c) die("cannot build a client: " + c.error().message);
    return std::move(c).value();
}

// ---- RawServer ---------------------------------------------------------------------------

RawServer::RawServer(std::string reply, bool reset) : reply_(std::move(reply)), reset_(reset) {
    // Binds port 0 on loopback with backlog 16 and reads the chosen port back with getsockname.
    // The wake pipe lets the destructor interrupt serve's poll.
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        die("raw server cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// One byte on the wake pipe makes serve return. Its thread is joined before the descriptors are
// closed, so poll never watches a closed descriptor.
RawServer::~RawServer() {
    const char c = 'x';
    (void)!write(wake_[1], &c, 1);
    thread_.join();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
}

// Serves one connection at a time. It reads until a blank line "\r\n\r\n", end of stream, a read
// error or 2 seconds of silence, ignores what it read, writes the reply once and closes.
void RawServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // The infinite timeout waits until a connection arrives or the wake pipe becomes readable;
        // a failed poll is simply retried.
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        (void)!write(fd, reply_.data(), reply_.size());
        // SO_LINGER with a zero timeout makes close discard the connection with a reset.
        if (reset_) {
            linger l{1, 0};  // close with RST instead of FIN
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
    }
}

// Binds port 0 without listening, reads the port, then closes the socket, so a connection there is
// refused as long as no other socket takes the port.
int closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        die("cannot find a free port");
    }
    const int port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// Single quotes are left alone, so the output fits text and double-quoted attributes.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace fake_portal
