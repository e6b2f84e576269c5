// The core event plugin: listeners of the calling window, and events the page emits.
#include "shell/plugins/event.h"

#include "shell/core.h"

namespace shell::plugins {

namespace {

class EventPlugin final : public Plugin {
public:
    std::string_view name() const override { return "event"; }
    std::vector<std::string> commands() const override { return {"listen", "unlisten", "emit", "emit_to"}; }

    bool handle(std::string_view command, CommandCall call) override {
        // Unknown commands return false before any argument is read, so the shell's "not found"
        // rejection applies. All four known commands then need a valid event name.
        if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") return false;
        auto& core = *call.app().core();
        auto event = call.arg<std::string>("event");
        if (!event) return reject(call, event.error());
        if (!detail::valid_event_name(*event))
            return reject(call, "invalid event name \"" + *event + "\": use letters, digits and the characters - / : _");

        if (command == "listen") {
            auto handler = call.arg<std::uint64_t>("handler");
            if (!handler) return reject(call, handler.error());
            // The listener is recorded against the calling window's label, so emit_to that window
            // reaches it. The reply is the id that unlisten later takes as "eventId".
            call.resolve(core.listen(call.window_label(), *event, *handler));
        } else if (command == "unlisten") {
            auto id = call.arg<std::uint64_t>("eventId");
            if (!id) return reject(call, id.error());
            core.unlisten(*event, *id);
            call.resolve(nullptr);
        } else {
            // An empty target sends to every listener; emit_to fills it with the window label
            // taken from "target".
            std::optional<std::string> target;
            if (command == "emit_to") {
                auto t = call.arg<std::string>("target");
                if (!t) return reject(call, t.error());
                target = *t;
            }
            // Not copied here: emit refuses a payload nested too deep before anything copies it.
            static const Json kNone;
            const Json& args = call.args();
            // When the arguments are not an object or have no "payload", the static null kNone is
            // passed instead, so emit gets a reference that outlives this call either way.
            const auto it = args.is_object() ? args.find("payload") : args.end();
            auto r = core.emit(target, *event, it != args.end() ? *it : kNone);
            if (!r) return reject(call, r.error());
            call.resolve(nullptr);
        }
        return true;
    }

private:
    // Replies with the rejection and returns true, because a rejected call still counts as
    // handled.
    static bool reject(CommandCall& call, const std::string& text) {
        call.reject(text);
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> event() { return std::make_unique<EventPlugin>(); }

}  // namespace shell::plugins
