#pragma once
// HTTP(S) transfers for the upload and updater plugins (libcurl, one easy handle per
// transfer, blocking: run them on the transfer queue, shell::work::transfers(), never on the
// delivering thread or the async runtime's pool). Only http and https are spoken, redirects
// included; a connection that stalls ends with an error instead of hanging.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/expected.h"

namespace shell::plugins::transfer {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Bytes done so far and the total when the peer announced one.
using Progress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// Passes progress on when the count moved, at most every `interval_ms`, and always for the
// last byte of a known total; finish() sends the final count unless it was the last sent.
class ProgressThrottle {
public:
    explicit ProgressThrottle(Progress inner, unsigned interval_ms = 100)
        : inner_(std::move(inner)), interval_ms_(interval_ms) {}
    void operator()(std::uint64_t done, std::optional<std::uint64_t> total);
    void finish(std::uint64_t done, std::optional<std::uint64_t> total);

private:
    Progress inner_;
    unsigned interval_ms_;
    bool any_ = false;
    std::uint64_t last_ = 0;
    std::chrono::steady_clock::time_point at_{};
};

struct Options {
    Headers headers;
    bool follow_redirects = true;           // at most 10 hops
    bool https_only = false;                // refuse plain http, also on redirects
    std::optional<std::string> ca_file;     // tests: the test server's CA
    std::uint64_t max_body = 0;             // 0: no limit; more than this fails the transfer
    // No overall time limit (packages can be large), but a transfer slower than
    // `low_speed_limit` bytes a second for `low_speed_time` ends with an error.
    long low_speed_limit = 1;
    std::chrono::seconds low_speed_time{60};
    Progress progress;
};

struct Response {
    long status = 0;
    std::string body;
};

// A header name is an HTTP token; a value has no control characters (CR and LF would smuggle
// headers in). The error names the fault.
Expected<void> check_header(const std::string& name, const std::string& value);

// GET into memory.
Expected<Response> get(const std::string& url, const Options& options);

// GET into an open file descriptor (the body is written as it arrives; `status` is set and
// `body` stays empty). The caller decides what a non-2xx status means for the file.
Expected<Response> get_to_fd(const std::string& url, int fd, const Options& options);

// Sends the file's bytes as the request body with POST or PUT; the reply body is kept (up to
// max_body). Progress counts the bytes sent.
Expected<Response> send_file(const std::string& url, const std::string& method, int fd, std::uint64_t size,
                             const Options& options);

}  // namespace shell::plugins::transfer
