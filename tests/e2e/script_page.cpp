/*
 * Runs a loopback cpp-httplib server that hands queued script bodies to the newest page document
 * of each kind and collects what those documents report back. A test queues a step with start
 * under the mutex, and the page's long poll on /next picks it up. The page posts the step's
 * outcome to /result, each listener delivery to /event and each load to /ready. Every handler that
 * changes shared state notifies the one condition variable, so the test-side waits and the /next
 * and /served long polls all wake and recheck their own predicates. Top documents and frames each
 * keep their own generation counter, step queue and record of delivered polls.
 */
#include "e2e/script_page.h"

#include <set>
#include <sstream>
#include <stdexcept>

#include <httplib.h>

namespace e2e {
namespace {

// The same page is served at every script path; its role comes from whether the path starts with
// /frame. The gen it gets from /ready tags each poll, so the server can tell a retired document's
// loop from the current one. run turns a synchronous throw and an async rejection alike into a
// {resolved, value} report keyed by the step id.
constexpr char kPage[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Orvanta script page</title>
<style>body{font:15px sans-serif;margin:24px}pre{font-size:13px;white-space:pre-wrap}</style></head>
<body><h1>Orvanta script page</h1><p id="state">loading</p><pre id="log"></pre>
<script>
"use strict";
(() => {
  const B = window.__orvBridge;
  const AsyncFunction = (async () => {}).constructor;
  const logLine = (s) => { document.getElementById('log').textContent += s + '\n'; };
  const plain = (v) => (v === undefined ? null : (v instanceof Error ? String(v) : v));
  const post = (path, body) => fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                            body: JSON.stringify(body)});
  let gen = 0;
  // A navigation that starts cancels the document's requests: the outcome is posted again.
  const report = async (body) => {
    for (let i = 0; i < 100; i++) {
      try { await post('/result', body); return; } catch (e) { await new Promise((r) => setTimeout(r, 100)); }
    }
  };
  // One post after the other, so events arrive in the order the listeners got them.
  let chain = Promise.resolve();
  const send = (body) => { chain = chain.then(() => post('/event', body)).catch(() => {}); };
  const t = {
    bridge: B,
    invoke: (cmd, args) => B.invoke(cmd, args),
    settle: async (p) => { try { return {ok: true, value: plain(await p)}; } catch (e) { return {ok: false, value: plain(e)}; } },
    received: [],
    listen: (name) => B.listen(name, (e) => {
      const got = {event: e.event, id: e.id, payload: e.payload};
      t.received.push(got);
      send(got);
    }),
    go: (url) => { setTimeout(() => location.assign(url), 0); return null; },
    click: (el) => new Promise((resolve) => {
      const target = el || document.createElement('button');
      target.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483647;display:block;margin:0';
      target.addEventListener('click', () => { setTimeout(() => target.remove(), 0); resolve(true); }, {once: true});
      document.body.appendChild(target);
      post('/armed', {});
    }),
  };
  const role = location.pathname.startsWith('/frame') ? 'frame' : 'top';
  function run(step) {
    let p;
    try { p = Promise.resolve(new AsyncFunction('t', step.js)(t)); } catch (e) { p = Promise.reject(e); }
    p.then((v) => ({resolved: true, value: plain(v)}), (e) => ({resolved: false, value: plain(e)}))
     .then((r) => { logLine(JSON.stringify(r.value).slice(0, 300)); return report(Object.assign({id: step.id}, r)); });
  }
  // Each poll is numbered and names the polls whose answers never arrived: a navigation that
  // starts cancels the document's requests, and the server then hands their steps out again.
  let seq = 0;
  const lost = [];
  let runs = 0;
  async function loop(mine) {
    for (;;) {
      if (mine !== runs) return;  // a newer loop took over (the page came back from history)
      let next;
      seq++;
      try {
        next = await (await fetch('/next?role=' + role + '&gen=' + gen + '&seq=' + seq + '&lost=' + lost.join(','))).json();
        lost.length = 0;
      } catch (e) { lost.push(seq); await new Promise((r) => setTimeout(r, 200)); continue; }
      if (next.quit) return;
      for (const step of next.steps) run(step);
    }
  }
  // A document that comes back from the back-forward cache reports again, as a new load.
  const ready = async () => {
    const found = typeof B === 'object' && B !== null && typeof B.invoke === 'function';
    document.getElementById('state').textContent = (found ? 'bridge ready' : 'no bridge') + ' at ' + location.href;
    try { gen = (await (await post('/ready', {bridge: found, href: location.href, role: role})).json()).gen; } catch (e) { return; }
    loop(++runs);
  };
  window.addEventListener('load', ready);
  window.addEventListener('pageshow', (e) => { if (e.persisted) ready(); });
})();
</script></body></html>
)HTML";

}  // namespace

// Port 0 lets the operating system pick a free loopback port; serve stores it in port_.
ScriptPage::ScriptPage() : server_(std::make_unique<httplib::Server>()) { serve(0); }

// serve throws here instead of falling back to another port, so origin() and url() always name the
// port that was asked for.
ScriptPage::ScriptPage(int port) : server_(std::make_unique<httplib::Server>()) { serve(port); }

void ScriptPage::serve(int port) {
    // Polls and replies are small JSON bodies, so Nagle's algorithm is turned off to send each one
    // at once instead of holding it back to coalesce.
    server_->set_tcp_nodelay(true);
    // Long polls and the engine's idle keep-alive connections of earlier documents each hold a
    // worker; with the default few, a new document's requests would wait for them to time out.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Runs before routing for every request, so it also counts GETs of /count, /served and unknown
    // paths, keyed by path without the query. Returning Unhandled lets normal routing go on; the
    // notify wakes /served waiters to recheck their counts.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        if (req.method == "GET") {
            std::lock_guard l(mu_);
            ++served_[req.path];
        }
        cv_.notify_all();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Both paths get the identical page; the script inside tells frame from top by its own
    // pathname.
    for (const char* path : {"/", "/frame"}) {
        server_->Get(path, [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kPage, "text/html; charset=utf-8");
        });
    }
    // connect-src 'self' restricts the page's fetches to its own origin, while the page's posts to
    // this server still work.
    for (const char* path : {"/csp", "/frame/csp"}) {
        server_->Get(path, [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Security-Policy", "connect-src 'self'");
            res.set_content(kPage, "text/html; charset=utf-8");
        });
    }
    // Looked up under the mutex because put_static may write statics_ from the test thread at the
    // same time. An unknown name gets a 404 with no body.
    server_->Get("/static/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard l(mu_);
        const auto it = statics_.find(req.matches[1].str());
        if (it == statics_.end()) {
            res.status = 404;
            return;
        }
        res.set_content(it->second, "text/html; charset=utf-8");
    });
    // The pattern also matches longer paths such as /nocontent/x, so each navigation can use a
    // distinct URL.
    server_->Get("/nocontent.*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    // The target is taken verbatim from the "to" query parameter.
    server_->Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect(req.get_param_value("to"), 302);
    });
    // operator[] inserts a zero entry for a path never asked for, so the answer is then 0 rather
    // than an error.
    server_->Get("/count", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard l(mu_);
        res.set_content(std::to_string(served_[req.get_param_value("path")]), "application/json");
    });
    // A non-numeric ms makes atoi return 0, so the answer comes back at once; with no parameter it
    // waits 1500 ms.
    server_->Get("/slow", [](const httplib::Request& req, httplib::Response& res) {
        const int ms = req.has_param("ms") ? std::atoi(req.get_param_value("ms").c_str()) : 1500;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        res.set_content("slow", "application/octet-stream");
    });
    // Long poll for up to 30 s; for example path=/a&n=2 after one GET of /a blocks until the
    // second one. A missing n parses as 0 and answers at once. stopping_ ends the wait early so
    // shutdown is not held up.
    server_->Get("/served", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string path = req.get_param_value("path");
        const int n = std::atoi(req.get_param_value("n").c_str());
        std::unique_lock l(mu_);
        const bool seen = cv_.wait_for(l, std::chrono::seconds(30), [&] { return stopping_ || served_[path] >= n; });
        res.set_content(seen ? "true" : "false", "application/json");
    });
    // The count lets a test see that t.click has placed its element and now waits for a real
    // click.
    server_->Post("/armed", [this](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard l(mu_);
            ++armed_;
        }
        cv_.notify_all();
        res.set_content("{}", "application/json");
    });
    // Each load bumps the generation, which makes any /next poll still held by the previous
    // document of that kind quit. Poll numbers from the old document mean nothing to the new one,
    // so delivered and dead are cleared. Steps still queued stay and go to the new document. A
    // body that fails to parse is not an object, so it counts as Top and is stored as it is.
    server_->Post("/ready", [this](const httplib::Request& req, httplib::Response& res) {
        int gen;
        {
            std::lock_guard l(mu_);
            auto body = ordered_json::parse(req.body, nullptr, false);
            Docs& d = docs(body.is_object() && body.value("role", "") == "frame" ? Doc::Frame : Doc::Top);
            gen = ++d.generation;
            d.delivered.clear();
            d.dead.clear();
            d.loads.push_back(std::move(body));
        }
        cv_.notify_all();
        res.set_content(ordered_json{{"gen", gen}}.dump(), "application/json");
    });
    // A missing gen becomes -1, which never equals a generation (0 before any load, then 1 and
    // up), so such a poll is told to quit.
    server_->Get("/next", [this](const httplib::Request& req, httplib::Response& res) {
        const int gen = req.has_param("gen") ? std::atoi(req.get_param_value("gen").c_str()) : -1;
        // The lost list is comma-separated poll numbers; for example "3,4" gives {3,4}, and empty
        // parts are skipped.
        const int seq = std::atoi(req.get_param_value("seq").c_str());
        std::set<int> lost;
        std::istringstream lost_list(req.get_param_value("lost"));
        for (std::string part; std::getline(lost_list, part, ',');)
            if (!part.empty()) lost.insert(std::atoi(part.c_str()));
        // docs only picks a member by reference and reads no shared state, so it can run before
        // the lock is taken.
        Docs& d = docs(req.get_param_value("role") == "frame" ? Doc::Frame : Doc::Top);
        std::unique_lock l(mu_);
        // Only the current document may replay or prune; a retired one just falls through to the
        // quit reply.
        if (gen == d.generation) {
            // The steps of polls whose answers never arrived go out again; a lost poll still
            // waiting here takes nothing more.
            for (auto it = d.delivered.rbegin(); it != d.delivered.rend(); ++it) {
                // Walking polls newest first and each poll's steps last to first, with push_front,
                // puts replayed steps at the head in their original order. Example: delivered
                // {3:[a,b], 4:[c]}, lost {3,4}, queue [d] gives [c,d] and then [a,b,c,d].
                if (!lost.contains(it->first)) continue;
                for (auto step = it->second.rbegin(); step != it->second.rend(); ++step) d.steps.push_front(*step);
            }
            // The page polls one at a time, so every poll numbered below seq has either been
            // answered or is named in lost and was replayed above. Either way its record can go.
            std::erase_if(d.delivered, [&](const auto& e) { return e.first < seq; });
            // A lost poll may still be blocked in this handler. Marking it dead wakes it with an
            // empty reply, so it cannot take steps that nobody will read.
            d.dead.insert(lost.begin(), lost.end());
            cv_.notify_all();
        }
        // A document that is no longer the newest of its kind gets nothing more (it is gone).
        cv_.wait_for(l, std::chrono::seconds(10), [&] {
            return stopping_ || gen != d.generation || d.dead.contains(seq) || !d.steps.empty();
        });
        ordered_json reply = ordered_json::object();
        // The page's loop returns when it sees quit.
        if (stopping_ || gen != d.generation) {
            reply["quit"] = true;
        } else if (d.dead.contains(seq)) {
            reply["steps"] = ordered_json::array();
        } else {
            reply["steps"] = ordered_json::array();
            while (!d.steps.empty()) {
                reply["steps"].push_back(std::move(d.steps.front()));
                d.steps.pop_front();
            }
            // Keep what this poll carried, keyed by its number, until a later poll proves it
            // arrived or names it as lost.
            if (!reply["steps"].empty()) d.delivered[seq] = std::vector<ordered_json>(reply["steps"].begin(), reply["steps"].end());
        }
        res.set_content(reply.dump(), "application/json");
    });
    // Only an integer id is recorded; any other body just triggers the notify. A second post for
    // the same id overwrites the first outcome, and a missing value is stored as null.
    server_->Post("/result", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = ordered_json::parse(req.body, nullptr, false);
        if (body.is_object() && body.contains("id") && body["id"].is_number_integer()) {
            std::lock_guard l(mu_);
            ScriptOutcome& o = outcomes_[body["id"].get<int>()];
            o.answered = true;
            o.resolved = body.value("resolved", false);
            o.value = body.contains("value") ? body["value"] : ordered_json(nullptr);
        }
        cv_.notify_all();
        res.set_content("{}", "application/json");
    });
    // Stored in arrival order, which the page's promise chain keeps equal to delivery order. A
    // body that fails to parse is stored too; events, wait_event and payloads skip non-objects.
    server_->Post("/event", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard l(mu_);
            events_.push_back(ordered_json::parse(req.body, nullptr, false));
        }
        cv_.notify_all();
        res.set_content("{}", "application/json");
    });
    // cpp-httplib returns a negative port when binding fails, which the check below turns into an
    // exception.
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        // A fixed port is this run's alone: the library's default (SO_REUSEPORT) would let a
        // concurrent run bind it too and take half of this page's requests.
        server_->set_socket_options([](int sock) {
            // SO_REUSEADDR still allows rebinding a port left in TIME_WAIT by an earlier run.
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // When binding fails, port_ stays 0 and the constructor throws below.
        if (server_->bind_to_port("127.0.0.1", port)) port_ = port;
    }
    if (port_ <= 0) throw std::runtime_error("script page server: no port");
    // The loop below makes the constructor return only once the server accepts, so a page can be
    // loaded right away.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// stopping_ is set and announced before stop(), so handlers blocked in /next or /served wake and
// answer; then the listen loop can end and the thread can be joined.
ScriptPage::~ScriptPage() {
    {
        std::lock_guard l(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    thread_.join();
}

std::string ScriptPage::origin(std::string_view host) const {
    return "http://" + std::string(host) + ":" + std::to_string(port_);
}

std::string ScriptPage::url(std::string_view path, std::string_view host) const {
    return origin(host) + std::string(path);
}

void ScriptPage::put_static(const std::string& name, std::string html) {
    std::lock_guard l(mu_);
    statics_[name] = std::move(html);
}

// Read this before an action that loads a document, then pass it to wait_load as seen.
int ScriptPage::loads(Doc doc) {
    std::lock_guard l(mu_);
    return static_cast<int>(docs(doc).loads.size());
}

// This returns the newest report rather than the one after seen; for example with seen=1 and two
// more loads, it gives the third load's body.
std::optional<ordered_json> ScriptPage::wait_load(int seen, std::chrono::seconds limit, Doc doc) {
    std::unique_lock l(mu_);
    const auto& loads = docs(doc).loads;
    if (!cv_.wait_for(l, limit, [&] { return static_cast<int>(loads.size()) > seen; })) return std::nullopt;
    return loads.back();
}

// Ids start at 1 and are shared by both document kinds, so an id identifies one step across the
// whole server. The step is queued for whichever document of that kind polls next.
int ScriptPage::start(const std::string& script, Doc doc) {
    int id;
    {
        std::lock_guard l(mu_);
        id = next_id_++;
        docs(doc).steps.push_back({{"id", id}, {"js", script}});
    }
    cv_.notify_all();
    return id;
}

int ScriptPage::armed() {
    std::lock_guard l(mu_);
    return armed_;
}

// Pair with armed(): read the count first, then act, then wait for it to grow.
bool ScriptPage::wait_armed(int seen, std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return armed_ > seen; });
}

// Returns a default ScriptOutcome (answered false) on timeout. Outcomes are kept, so waiting again
// for the same id gives the same answer.
ScriptOutcome ScriptPage::wait(int id, std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return outcomes_.count(id) != 0; });
    auto it = outcomes_.find(id);
    return it == outcomes_.end() ? ScriptOutcome{} : it->second;
}

// Returns a copy taken under the lock, so the caller can scan it while events keep arriving.
std::vector<ordered_json> ScriptPage::events() {
    std::lock_guard l(mu_);
    return events_;
}

// Scans every event received so far, so an event that arrived before this call also satisfies it.
bool ScriptPage::wait_event(std::string_view event, std::string_view type, std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
        for (const auto& e : events_) {
            if (e.is_object() && e.value("event", "") == event && e.contains("payload") && e["payload"].is_object() &&
                e["payload"].value("type", "") == type)
                return true;
        }
        return false;
    });
}

// An event without a payload contributes a null entry.
std::vector<ordered_json> ScriptPage::payloads(std::string_view event) {
    std::lock_guard l(mu_);
    std::vector<ordered_json> out;
    for (const auto& e : events_)
        if (e.is_object() && e.value("event", "") == event) out.push_back(e.value("payload", ordered_json()));
    return out;
}

}  // namespace e2e
