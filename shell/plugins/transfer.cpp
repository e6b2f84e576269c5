/*
 * Runs blocking HTTP(S) transfers with libcurl, one Easy handle per call. Each public function
 * builds an Easy, and prepare() applies the shared options, checks and adds the headers, and
 * points the reply body at a Sink. The Sink is either a string in memory or a file descriptor, and
 * on_write fills it. send_file also feeds the request body from a Source through on_read.
 * perform() runs the transfer and reports failures, preferring the cause that the Sink or Source
 * recorded over curl's own text, and on_progress forwards byte counts to Options::progress.
 */
#include "shell/plugins/transfer.h"

#include <curl/curl.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

namespace shell::plugins::transfer {

namespace {

// curl_global_init runs once per process no matter how many threads start transfers; call_once
// makes concurrent first callers wait until it has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The destructor frees the header list and the handle, so every early return in prepare() and its
// callers releases both. errbuf is handed to curl by CURLOPT_ERRORBUFFER, so it must live as long
// as the handle does.
struct Easy {
    CURL* h = nullptr;
    curl_slist* headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    ~Easy() {
        if (headers != nullptr) curl_slist_free_all(headers);
        if (h != nullptr) curl_easy_cleanup(h);
    }
};

// The body goes to `body` when it is set and to `fd` otherwise. too_big and write_errno record why
// on_write refused data, because curl itself only reports a generic write error.
struct Sink {
    std::string* body = nullptr;  // memory
    int fd = -1;                  // or a file
    std::uint64_t max = 0;
    std::uint64_t got = 0;
    bool too_big = false;
    int write_errno = 0;
    const Options* options = nullptr;
    bool upload = false;
};

struct Source {
    int fd = -1;
    int read_errno = 0;
};

// Returning anything other than n makes curl abort with a write error. Example: with max 100 and
// got 90, a 20-byte chunk gives 110 > 100, so it is refused and none of it is kept. A max of 0
// disables the check.
size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (s->max != 0 && s->got + n > s->max) {
        s->too_big = true;
        return 0;
    }
    s->got += n;
    if (s->body != nullptr) {
        s->body->append(data, n);
        return n;
    }
    // write() may take fewer bytes than asked, so the loop advances by what was written. EINTR
    // retries without advancing.
    size_t off = 0;
    while (off < n) {
        ssize_t w = ::write(s->fd, data + off, n - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            s->write_errno = errno;
            return 0;
        }
        off += static_cast<size_t>(w);
    }
    return n;
}

// A read of 0 bytes tells curl the body is complete. A failed read records errno and aborts the
// transfer, and perform() then reports that errno.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* s = static_cast<Source*>(user);
    for (;;) {
        ssize_t r = ::read(s->fd, buffer, size * count);
        if (r >= 0) return static_cast<size_t>(r);
        if (errno == EINTR) continue;
        s->read_errno = errno;
        return CURL_READFUNC_ABORT;
    }
}

// Always returns 0, so progress reporting never cancels a transfer. A total of 0 or less is passed
// as an empty optional, and nothing is reported while neither a byte count nor a total is known.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* s = static_cast<Sink*>(user);
    if (!s->options->progress) return 0;
    const curl_off_t now = s->upload ? ulnow : dlnow;
    const curl_off_t total = s->upload ? ultotal : dltotal;
    std::optional<std::uint64_t> t;
    if (total > 0) t = static_cast<std::uint64_t>(total);
    if (now > 0 || t) s->options->progress(static_cast<std::uint64_t>(now), t);
    return 0;
}

Expected<void> prepare(Easy& e, const std::string& url, const Options& o, Sink& sink) {
    global_init();
    e.h = curl_easy_init();
    if (e.h == nullptr) return Error{"cannot start an HTTP transfer"};
    for (const auto& [name, value] : o.headers) {
        if (auto ok = check_header(name, value); !ok) return Error{ok.error()};
        std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(e.headers, line.c_str());
        if (next == nullptr) return Error{"cannot start an HTTP transfer"};
        e.headers = next;
    }
    // The same protocol list also governs redirects, so https_only refuses a redirect to plain
    // http as well.
    const char* protocols = o.https_only ? "https" : "http,https";
    curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, e.errbuf);
    curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e.h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps curl from using signals for its timeouts, because signals are unsafe when transfers
    // run on several threads.
    curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
    // A dead or stalled peer ends the transfer instead of leaving the page waiting for ever.
    curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT, 30L);
    // With the defaults, fewer than 1 byte a second sustained for 60 seconds ends the transfer.
    curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_limit);
    curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
    if (o.ca_file) curl_easy_setopt(e.h, CURLOPT_CAINFO, o.ca_file->c_str());
    if (e.headers != nullptr) curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
    // Set here so on_write and on_progress find the limit and the callback once curl_easy_perform
    // starts.
    sink.options = &o;
    sink.max = o.max_body;
    curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &sink);
    // Without clearing NOPROGRESS, curl never calls the XFERINFOFUNCTION.
    curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
    return {};
}

// The Sink's and Source's own causes are checked first, because curl reports them only as generic
// write, read or callback failures. A non-2xx status is not an error here; only the status is
// returned, since the body already lives in the Sink.
Expected<Response> perform(Easy& e, const std::string& url, Sink& sink, const Source* source) {
    CURLcode rc = curl_easy_perform(e.h);
    if (rc != CURLE_OK) {
        if (sink.too_big) return Error{"the answer from " + url + " is larger than " + std::to_string(sink.max) + " bytes"};
        if (sink.write_errno != 0) return Error{std::string("cannot write the download: ") + std::strerror(sink.write_errno)};
        if (source != nullptr && source->read_errno != 0)
            return Error{std::string("cannot read the file to send: ") + std::strerror(source->read_errno)};
        // The error buffer usually holds a more specific text than curl_easy_strerror for the
        // code.
        std::string why = e.errbuf[0] != '\0' ? e.errbuf : curl_easy_strerror(rc);
        return Error{"request to " + url + " failed: " + why};
    }
    Response r;
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
}

}  // namespace

// A name must be a non-empty token of letters, digits and the characters in tchar, so "X-Id"
// passes and "a b" fails on the space. A value may contain tabs and bytes of 0x80 and above, but
// no other control character and no DEL, so "a\r\nb" fails.
Expected<void> check_header(const std::string& name, const std::string& value) {
    static constexpr std::string_view tchar = "!#$%&'*+-.^_`|~";
    if (name.empty()) return Error{"a header name is empty"};
    for (unsigned char c : name) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  tchar.find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return Error{"the header name \"" + name + "\" is not a valid HTTP header name"};
    }
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return Error{"the value of the header \"" + name + "\" has control characters"};
    }
    return {};
}

// Repeated counts are dropped. The first count always passes, and later ones pass at most once per
// interval, except when done equals a known total. Example with 100 ms: done 10 at 0 ms passes, 20
// at 50 ms is dropped, and 30 at 120 ms passes; with a total of 20, the 20 at 50 ms would pass.
void ProgressThrottle::operator()(std::uint64_t done, std::optional<std::uint64_t> total) {
    if (!inner_ || (any_ && done == last_)) return;
    const auto now = std::chrono::steady_clock::now();
    const bool last_byte = total && done == *total;
    if (any_ && !last_byte && now - at_ < std::chrono::milliseconds(interval_ms_)) return;
    any_ = true;
    last_ = done;
    at_ = now;
    inner_(done, total);
}

// Ignores the interval, so the final count arrives unless it equals the last one passed on.
void ProgressThrottle::finish(std::uint64_t done, std::optional<std::uint64_t> total) {
    if (!inner_ || (any_ && done == last_)) return;
    any_ = true;
    last_ = done;
    inner_(done, total);
}

Expected<Response> get(const std::string& url, const Options& options) {
    Easy e;
    Response out;
    Sink sink;
    sink.body = &out.body;
    // prepare() errors pass through unchanged; the Easy destructor frees whatever was already set
    // up.
    if (auto ok = prepare(e, url, options, sink); !ok) return Error{ok.error()};
    curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
    auto r = perform(e, url, sink, nullptr);
    if (!r) return r;
    out.status = r->status;
    return out;
}

// The descriptor is neither closed nor rewound here. Since bytes are written as they arrive, a
// failed transfer can leave part of the body in the file.
Expected<Response> get_to_fd(const std::string& url, int fd, const Options& options) {
    Easy e;
    Sink sink;
    sink.fd = fd;
    if (auto ok = prepare(e, url, options, sink); !ok) return Error{ok.error()};
    curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
    return perform(e, url, sink, nullptr);
}

Expected<Response> send_file(const std::string& url, const std::string& method, int fd, std::uint64_t size,
                             const Options& options) {
    if (method != "POST" && method != "PUT") return Error{"the method must be POST or PUT, not \"" + method + "\""};
    Easy e;
    Response out;
    Sink sink;
    sink.body = &out.body;
    sink.upload = true;
    // Works on a copy so the added Content-Type never changes the caller's options.
    Options o = options;
    bool has_type = false;
    for (const auto& h : o.headers) {
        // Matches "content-type" in any letter case and only at full length, so a type the caller
        // gives always wins over the default.
        if (h.first.size() == 12 && strncasecmp(h.first.c_str(), "content-type", 12) == 0) has_type = true;
    }
    // curl would label a POST body as a form; the file is sent as it is.
    if (!has_type) o.headers.emplace_back("Content-Type", "application/octet-stream");
    if (auto ok = prepare(e, url, o, sink); !ok) return Error{ok.error()};
    // The Source lives on this stack frame, which outlasts perform(), the only place curl reads
    // through it.
    Source source{fd, 0};
    curl_easy_setopt(e.h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(e.h, CURLOPT_READDATA, &source);
    // PUT announces the size through INFILESIZE and POST through POSTFIELDSIZE; in both cases curl
    // pulls the body through on_read.
    if (method == "PUT") {
        curl_easy_setopt(e.h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    } else {
        curl_easy_setopt(e.h, CURLOPT_POST, 1L);
        curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    }
    auto r = perform(e, url, sink, &source);
    if (!r) return r;
    out.status = r->status;
    return out;
}

}  // namespace shell::plugins::transfer
