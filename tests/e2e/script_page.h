#pragma once
// A loopback web server whose pages run the script bodies a test queues (as async functions,
// so `await` works) and post back what each returned, and post every bridge event their
// listeners receive, in the order received. The window may navigate between servers (one per
// origin); each document that loads is a new generation, and queued scripts go to the newest.
//
// A script body sees `t`:
//   t.bridge            the page bridge (undefined where there is none, e.g. in a frame)
//   t.invoke(cmd, args) the bridge's invoke
//   t.settle(promise)   {ok: true, value} or {ok: false, value: the rejection}
//   t.listen(event)     subscribes; every delivery is posted back as {event, id, payload}
//                       and kept in t.received
//   t.go(url)           navigates the window (the script's own outcome may be lost)

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

class ScriptPage {
public:
    ScriptPage();
    ~ScriptPage();
    ScriptPage(const ScriptPage&) = delete;
    ScriptPage& operator=(const ScriptPage&) = delete;

    // "http://<host>:PORT" with the host the server is reached by (it listens on 127.0.0.1;
    // "localhost" reaches it too, as another origin).
    std::string origin(std::string_view host = "127.0.0.1") const;
    // The script page: "/" plain, "/csp" with a policy that forbids fetching other origins
    // (the bridge then takes its message channel).
    std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

    // Serves fixed HTML at "/static/<name>".
    void put_static(const std::string& name, std::string html);

    // How many documents have loaded so far.
    int loads();
    // Waits until more than `seen` documents have loaded; what the newest reported:
    // {"bridge": whether it found the bridge, "href": its location}.
    std::optional<ordered_json> wait_load(int seen, std::chrono::seconds limit = std::chrono::seconds(60));

    int start(const std::string& script);
    ScriptOutcome wait(int id, std::chrono::seconds limit = std::chrono::seconds(60));
    ScriptOutcome run(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return wait(start(script), limit);
    }

    // Every event the listeners received so far, as {event, id, payload}.
    std::vector<ordered_json> events();
    // Waits until an event of that name whose payload has "type" equal to `type` has arrived.
    bool wait_event(std::string_view event, std::string_view type,
                    std::chrono::seconds limit = std::chrono::seconds(60));
    // Payloads of the events of one name, in arrival order.
    std::vector<ordered_json> payloads(std::string_view event);

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ordered_json> steps_;
    std::map<int, ScriptOutcome> outcomes_;
    std::vector<ordered_json> loads_;
    std::vector<ordered_json> events_;
    std::map<std::string, std::string> statics_;
    int generation_ = 0;
    int next_id_ = 1;
    bool stopping_ = false;
};

}  // namespace e2e
