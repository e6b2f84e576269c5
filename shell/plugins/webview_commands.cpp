/*
 * Answers the web-view commands: the list of web views, and the position or size of one view in
 * physical pixels. handle claims only its three names and reads the target label from the call. It
 * then moves the call, the label and the command name into a job that gtk::on_main runs, and every
 * GTK lookup and the reply happen inside that job. A label that cannot be read is rejected at
 * once, before any job is queued.
 */
#include "shell/plugins/webview_commands.h"

#include <cmath>

#include "shell/app.h"
#include "shell/plugins/gtk_access.h"

namespace shell::plugins {

namespace {

class WebviewPlugin final : public Plugin {
public:
    std::string_view name() const override { return "webview"; }
    std::vector<std::string> commands() const override {
        return {"get_all_webviews", "webview_position", "webview_size"};
    }

    // Returning false leaves any other command unclaimed. Returning true means the call is taken:
    // it is either rejected here or answered later inside the job.
    bool handle(std::string_view command, CommandCall call) override {
        if (command != "get_all_webviews" && command != "webview_position" && command != "webview_size") return false;
        auto target = gtk::target_label(call);
        if (!target) {
            call.reject(target.error());
            return true;
        }
        std::string label = std::move(*target);
        // The command is copied into a std::string because the job runs later on the GTK main
        // thread, after the string_view's source may be gone.
        gtk::on_main([call = std::move(call), label, cmd = std::string(command)]() mutable {
            const Config& config = call.app().context().config;
            if (cmd == "get_all_webviews") {
                // Each window holds one web view, labelled as its window.
                Json out = Json::array();
                for (const auto& l : gtk::window_labels(config)) out.push_back(Json{{"label", l}, {"windowLabel", l}});
                call.resolve(out);
                return;
            }
            GtkWindow* w = gtk::find_window(config, label);
            WebKitWebView* view = w != nullptr ? gtk::find_view(w) : nullptr;
            if (view == nullptr) {
                call.reject("webview \"" + label + "\" not found");
                return;
            }
            GtkAllocation a;
            gtk_widget_get_allocation(GTK_WIDGET(view), &a);
            // The allocation is relative to the window's own surface (0, 0 for a web view that
            // fills it).
            int x = 0, y = 0;
            // If the view cannot be translated into the window's coordinates, the offset falls
            // back to 0, 0.
            if (!gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(w), 0, 0, &x, &y)) x = y = 0;
            // The scale turns GTK's logical units into physical pixels. At scale 2, an offset of
            // 10 answers 20.
            const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
            if (cmd == "webview_position") {
                call.resolve(Json{{"x", std::lround(x * scale)}, {"y", std::lround(y * scale)}});
            } else {
                // The size is the view's allocation times the scale. An 800x600 allocation at
                // scale 2 answers width 1600 and height 1200.
                call.resolve(Json{{"width", std::lround(a.width * scale)}, {"height", std::lround(a.height * scale)}});
            }
        });
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> webview_commands() { return std::make_unique<WebviewPlugin>(); }

}  // namespace shell::plugins
