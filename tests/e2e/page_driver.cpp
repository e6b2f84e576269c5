/*
 * Serves a test page from a loopback server and lets a test run bridge calls in it. queue()
 * appends steps with rising ids under mu_, and the page's long poll on /next takes all queued
 * steps at once. The page's posts to /result fill outcomes_, which wait() blocks on through cv_,
 * while /ready stores the page's load report for wait_ready(). The destructor sets stopping_ so a
 * pending /next answers quit, then stops the server and joins its thread. AppProcess forks and
 * execs the test executable with standard error sent to a temporary file, and reaps it by polling
 * waitpid.
 */
#include "e2e/page_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <httplib.h>

#include "e2e/bridge_js.h"

namespace e2e {
namespace {

// The page: it reports when it has loaded, then long-polls for queued calls, invokes each
// through the bridge at once (so calls queued together leave in order) and posts the outcome.
std::string page_html() {
    // Each @TOKEN@ is replaced below with a bridge snippet. run() does not await, so a batch of
    // steps is invoked in queue order without waiting for answers. plain() maps undefined to null
    // and Error objects to strings so outcomes survive JSON. A failed /next fetch retries after
    // 200 ms.
    std::string page = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Orvanta test page</title>
<style>body{font:15px sans-serif;margin:24px}pre{font-size:13px;white-space:pre-wrap}</style></head>
<body><h1>Orvanta test page</h1><p id="state">loading</p><pre id="log"></pre>
<script>
"use strict";
const logLine = (t) => { document.getElementById('log').textContent += t + '\n'; };
function invoke(cmd, args, raw) {
  try {
    if (raw) return Promise.resolve(@INVOKE_BYTES@);
    if (args === undefined) return Promise.resolve(@INVOKE_NOARGS@);
    return Promise.resolve(@INVOKE@);
  } catch (e) { return Promise.reject(String(e)); }
}
const plain = (v) => (v === undefined ? null : (v instanceof Error ? String(v) : v));
function post(path, body) {
  return fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
}
function run(step) {
  invoke(step.cmd, step.args, step.bytes === undefined ? undefined : new TextEncoder().encode(step.bytes))
    .then((v) => ({resolved: true, value: plain(v)}), (e) => ({resolved: false, value: plain(e)}))
    .then((r) => { logLine(step.cmd + ' \u2192 ' + JSON.stringify(r.value) + (r.resolved ? '' : ' (rejected)'));
                   return post('/result', Object.assign({id: step.id}, r)); });
}
async function roundTrips(step) {
  const times = [];
  for (let i = 0; i < step.count; i++) {
    const t0 = performance.now();
    try { await invoke(step.cmd, {}); } catch (e) {}
    times.push(performance.now() - t0);
  }
  logLine(step.cmd + ' \u00d7 ' + step.count + ' round trips measured');
  await post('/result', {id: step.id, resolved: true, value: times});
}
async function loop() {
  for (;;) {
    let next;
    try { next = await (await fetch('/next')).json(); }
    catch (e) { await new Promise((r) => setTimeout(r, 200)); continue; }
    if (next.quit) return;
    for (const step of next.steps) { if (step.count !== undefined) roundTrips(step); else run(step); }
  }
}
window.addEventListener('load', () => {
  const t = performance.timing;
  let found = false;
  try { found = @BRIDGE_PRESENT@; } catch (e) {}
  document.getElementById('state').textContent = found ? 'bridge ready' : 'no bridge';
  post('/ready', {bridge: found, loadMs: t.loadEventStart - t.navigationStart,
                  isolated: self.crossOriginIsolated === true}).then(loop);
});
</script></body></html>
)HTML";
    const std::pair<const char*, const char*> fills[] = {
        {"@INVOKE_BYTES@", kInvokeBytesJs},
        {"@INVOKE_NOARGS@", kInvokeNoArgsJs},
        {"@INVOKE@", kInvokeJs},
        {"@BRIDGE_PRESENT@", kBridgePresentJs},
    };
    // Every occurrence of each token is replaced, searching from the start again after each
    // replacement.
    for (const auto& [token, js] : fills)
        for (auto at = page.find(token); at != std::string::npos; at = page.find(token))
            page.replace(at, std::string_view(token).size(), js);
    return page;
}

}  // namespace

// The headers are moved into the / handler, and the page is rebuilt for each request.
PageDriver::PageDriver(Headers page_headers) : server_(std::make_unique<httplib::Server>()) {
    server_->set_tcp_nodelay(true);
    server_->Get("/", [page_headers = std::move(page_headers)](const httplib::Request&, httplib::Response& res) {
        for (const auto& [name, value] : page_headers) res.set_header(name, value);
        res.set_content(page_html(), "text/html; charset=utf-8");
    });
    server_->Post("/ready", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard l(mu_);
            // Parsed without exceptions, so a malformed body stores a discarded value, which still
            // counts as ready in wait_ready().
            ready_ = ordered_json::parse(req.body, nullptr, false);
        }
        cv_.notify_all();
        res.set_content("{}", "application/json");
    });
    server_->Get("/next", [this](const httplib::Request&, httplib::Response& res) {
        std::unique_lock l(mu_);
        // Long poll of up to 10 seconds. When nothing is queued by then, the reply carries an
        // empty steps array and the page simply asks again.
        cv_.wait_for(l, std::chrono::seconds(10), [&] { return stopping_ || !steps_.empty(); });
        ordered_json reply = ordered_json::object();
        // Checked first, so steps still queued at shutdown are dropped and the page stops polling.
        if (stopping_) {
            reply["quit"] = true;
        } else {
            reply["steps"] = ordered_json::array();
            while (!steps_.empty()) {
                reply["steps"].push_back(std::move(steps_.front()));
                steps_.pop_front();
            }
        }
        res.set_content(reply.dump(), "application/json");
    });
    server_->Post("/result", [this](const httplib::Request& req, httplib::Response& res) {
        // Bodies without an id are ignored, but waiters are still woken. A repeated id overwrites
        // the earlier outcome.
        auto body = ordered_json::parse(req.body, nullptr, false);
        if (body.is_object() && body.contains("id")) {
            std::lock_guard l(mu_);
            Outcome& o = outcomes_[body["id"].get<int>()];
            o.answered = true;
            o.resolved = body.value("resolved", false);
            o.value = body.contains("value") ? body["value"] : ordered_json(nullptr);
        }
        cv_.notify_all();
        res.set_content("{}", "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Throwing here leaves no thread started, and the destructor does not run for a constructor
    // that threw.
    if (port_ <= 0) throw std::runtime_error("page server: no port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Setting stopping_ and notifying first wakes a /next handler blocked on cv_, so it replies quit
// before the server is stopped and its thread joined.
PageDriver::~PageDriver() {
    {
        std::lock_guard l(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    thread_.join();
}

std::string PageDriver::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// Returns nullopt when the limit passes without a /ready post.
std::optional<ordered_json> PageDriver::wait_ready(std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return ready_.has_value(); });
    return ready_;
}

// Ids start at 1 and only grow. Any id already in the step is overwritten, and the returned id is
// what wait() takes.
int PageDriver::queue(ordered_json step) {
    int id;
    {
        std::lock_guard l(mu_);
        id = next_id_++;
        step["id"] = id;
        steps_.push_back(std::move(step));
    }
    cv_.notify_all();
    return id;
}

int PageDriver::start(const std::string& command, std::optional<ordered_json> args) {
    ordered_json step = {{"cmd", command}};
    // A nullopt leaves "args" out, so the page sees undefined and takes its no-arguments invoke.
    // The default empty object sends {} instead.
    if (args) step["args"] = std::move(*args);
    return queue(std::move(step));
}

int PageDriver::start_bytes(const std::string& command, const std::string& bytes) {
    // The page turns the string into bytes with TextEncoder, so it arrives as UTF-8.
    return queue({{"cmd", command}, {"bytes", bytes}});
}

// On timeout this returns a default Outcome with answered false. The entry stays in outcomes_, so
// waiting again for the same id returns it.
Outcome PageDriver::wait(int id, std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return outcomes_.count(id) != 0; });
    auto it = outcomes_.find(id);
    return it == outcomes_.end() ? Outcome{} : it->second;
}

bool PageDriver::answered(int id) {
    std::lock_guard l(mu_);
    return outcomes_.count(id) != 0;
}

std::vector<double> PageDriver::round_trips(const std::string& command, int count) {
    // Allows 300 seconds for the whole series. A timeout or a non-array value gives an empty
    // vector.
    const Outcome o = wait(queue({{"cmd", command}, {"count", count}}), std::chrono::seconds(300));
    std::vector<double> times;
    if (o.answered && o.value.is_array())
        for (const auto& t : o.value) times.push_back(t.get<double>());
    return times;
}

// ---- AppProcess ------------------------------------------------------------------------------

AppProcess::AppProcess(std::vector<std::string> args) {
    // mkstemp rewrites the XXXXXX in place, so path then holds the real file name kept for reading
    // and unlinking.
    char path[] = "/tmp/orvanta-e2e-stderr-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    stderr_path_ = path;
    // The executable path becomes argv[0] and the path execv runs. The char pointers point into
    // args, which outlives the fork.
    args.insert(args.begin(), app_executable());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The child's standard error goes to the temporary file. If execv fails, _exit(127) ends
        // the child without running the parent's exit handlers.
        dup2(fd, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent drops its descriptor and reads the file by path later.
    close(fd);
}

AppProcess::~AppProcess() {
    // Kills the child first, so the file is unlinked only after it can no longer write.
    kill_now();
    unlink(stderr_path_.c_str());
}

std::optional<int> AppProcess::wait_exit(std::chrono::seconds limit) {
    // A reaped child cannot be waited for twice, so the first status is cached and returned from
    // then on.
    if (status_) return status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Worked example: exit(3) gives 3, and death by SIGTERM (15) gives -15.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        // Polls every 20 ms until the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void AppProcess::kill_now() {
    // Nothing to do once reaped or when no child was started. Otherwise SIGTERM, up to 5 seconds,
    // then SIGKILL and another 5 seconds.
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        (void)wait_exit(std::chrono::seconds(5));
    }
}

std::string AppProcess::stderr_text() const {
    // Reads the whole file again on each call.
    std::ifstream in(stderr_path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::optional<long> AppProcess::peak_rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return std::nullopt;
}

// The path is fixed when the tests are built.
std::string app_executable() { return ORVANTA_TEST_EXE; }

}  // namespace e2e
