#pragma once
// A headless application for tests: the same road as the window (authority, plugins, the
// command handler, the async runtime, managed state, events) without GTK. A test invokes a
// command as the page would and collects the reply and the events the application emits.
//
//     shell::testing::Harness h(std::move(builder));
//     auto r = h.invoke("citius_get_status");
//     EXPECT_TRUE(r.ok);  EXPECT_EQ(r.value["configured"], false);

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace shell::testing {

struct Reply {
    bool answered = false;  // false: no answer within the time-out
    bool ok = false;        // resolved (true) or rejected
    Json value;             // the resolved value, or the rejection (a JSON string)
    // The rejection text ("" when resolved or not a string).
    std::string error() const { return !ok && value.is_string() ? value.get<std::string>() : std::string(); }
};

struct Event {
    std::string event;
    Json payload;
    std::optional<std::string> target;  // the window of emit_to
};

struct InvokeOptions {
    std::string window = "main";
    std::optional<std::string> url;    // default: the front-end URL's origin
    std::optional<std::string> bytes;  // a bytes payload instead of JSON arguments
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// The built-in context (the compiled-in configuration, every command granted to "main").
Context test_context();

class Harness {
public:
    // Runs plugin initialisation and the setup hook; throws std::runtime_error when the build
    // fails (tests only). `paths`: the per-user folders (default: resolved from the
    // environment; tests give temporary ones).
    explicit Harness(Builder builder, Context context = test_context(), std::optional<Paths> paths = std::nullopt);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Invokes and waits for the answer.
    Reply invoke(std::string_view command, const Json& args = Json::object(), const InvokeOptions& options = {});
    // Invokes and returns at once.
    std::future<Reply> invoke_async(std::string_view command, const Json& args = Json::object(),
                                    const InvokeOptions& options = {});

    // Every event emitted so far, in order.
    std::vector<Event> events() const;
    // Waits until at least `count` events were emitted; false on time-out.
    bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    AppHandle handle() const;
    // Exit code requested through AppHandle::exit, if any.
    std::optional<int> exit_code() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    AppHandle app_;
};

}  // namespace shell::testing
