#pragma once
// A loopback web server whose pages run the script bodies a test queues (as async functions,
// so `await` works) and post back what each returned, and post every bridge event their
// listeners receive, in the order received. The window may navigate between servers (one per
// origin); each document that loads (or comes back from the back-forward cache) is a new
// generation, and queued scripts go to the newest.
// Documents under "/frame" are frames, counted apart from the top documents, so a page and a
// frame of the same origin can both run scripts.
//
// A script body sees `t`:
//   t.bridge            the page bridge (undefined where there is none, e.g. in a frame)
//   t.invoke(cmd, args) the bridge's invoke
//   t.settle(promise)   {ok: true, value} or {ok: false, value: the rejection}
//   t.listen(event)     subscribes; every delivery is posted back as {event, id, payload}
//                       and kept in t.received
//   t.go(url)           navigates the window (the script's own outcome may be lost)
//   t.click(element?)   puts `element` (default: a button) over the whole viewport, tells the
//                       test it waits (wait_armed), and resolves with true on the next real
//                       click on it: a user gesture, which script cannot make
//
// Besides the script page it serves "/static/<name>" (put_static), "/nocontent" (204, and the
// navigation never commits), "/served?path=P&n=N" (answers once P has been asked for N times),
// "/count?path=P" (how often P has been asked for), "/slow?ms=N" (answers after N ms, 1.5 s by
// default) and "/redirect?to=URL" (302).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace e2e {

using nlohmann::ordered_json;

struct ScriptOutcome {
    bool answered = false;  // false: no answer within the wait
    bool resolved = false;  // the script's promise resolved (else it threw)
    ordered_json value;     // its value, or what it threw (errors as text)
};

// Which documents of a server a script goes to.
enum class Doc { Top, Frame };

class ScriptPage {
public:
    ScriptPage();
    // On a given port (the loopback development origin's); throws when it is taken.
    explicit ScriptPage(int port);
    ~ScriptPage();
    ScriptPage(const ScriptPage&) = delete;
    ScriptPage& operator=(const ScriptPage&) = delete;

    // "http://<host>:PORT" with the host the server is reached by (it listens on 127.0.0.1;
    // "localhost" reaches it too, as another origin).
    std::string origin(std::string_view host = "127.0.0.1") const;
    // The script page: "/" plain, "/csp" with a policy that forbids fetching other origins
    // (the bridge then takes its message channel); "/frame" the same for a frame.
    std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

    // Serves fixed HTML at "/static/<name>".
    void put_static(const std::string& name, std::string html);

    // How many documents have loaded so far.
    int loads(Doc doc = Doc::Top);
    // Waits until more than `seen` documents have loaded; what the newest reported:
    // {"bridge": whether it found the bridge, "href": its location}.
    std::optional<ordered_json> wait_load(int seen, std::chrono::seconds limit = std::chrono::seconds(60),
                                          Doc doc = Doc::Top);

    int start(const std::string& script, Doc doc = Doc::Top);
    ScriptOutcome wait(int id, std::chrono::seconds limit = std::chrono::seconds(60));
    ScriptOutcome run(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(60),
                      Doc doc = Doc::Top) {
        return wait(start(script, doc), limit);
    }

    // How many times a script has waited in t.click() so far; waits until more than `seen`.
    int armed();
    bool wait_armed(int seen, std::chrono::seconds limit = std::chrono::seconds(60));

    // Every event the listeners received so far, as {event, id, payload}.
    std::vector<ordered_json> events();
    // Waits until an event of that name whose payload has "type" equal to `type` has arrived.
    bool wait_event(std::string_view event, std::string_view type,
                    std::chrono::seconds limit = std::chrono::seconds(60));
    // Payloads of the events of one name, in arrival order.
    std::vector<ordered_json> payloads(std::string_view event);

private:
    struct Docs {
        std::deque<ordered_json> steps;
        std::map<int, std::vector<ordered_json>> delivered;  // by poll number, until received
        std::set<int> dead;                                  // polls the document lost
        std::vector<ordered_json> loads;
        int generation = 0;
    };
    void serve(int port);
    Docs& docs(Doc doc) { return doc == Doc::Top ? top_ : frames_; }

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    Docs top_, frames_;
    std::map<int, ScriptOutcome> outcomes_;
    std::vector<ordered_json> events_;
    std::map<std::string, std::string> statics_;
    std::map<std::string, int> served_;  // GET paths asked for, and how often
    int armed_ = 0;
    int next_id_ = 1;
    bool stopping_ = false;
};

}  // namespace e2e
