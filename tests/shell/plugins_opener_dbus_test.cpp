// reveal_item_in_dir with a file manager on the session bus: a private dbus-daemon, and a
// stand-in that owns org.freedesktop.FileManager1 and records what it was asked to show.

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "shell/plugins/opener_commands.h"
#include "shell/testing.h"

namespace {

namespace fs = std::filesystem;
using shell::Json;

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "</interface></node>";

// Stands in for a file manager on a private session bus. The constructor starts a dbus-daemon,
// then connects to it on a worker thread, registers the FileManager1 object and claims its name.
// It waits until that thread is ready, so the name is owned before any test code runs.
class FileManager {
public:
    FileManager() {
        // The bus socket is created in this folder, so the destructor can remove it along with the
        // folder.
        char tmpl[] = "/tmp/orv-dbus-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        const std::string cmd = "dbus-daemon --session --fork --print-address=1 --print-pid=1 --address=unix:path=" +
                                dir_ + "/bus";
        FILE* p = ::popen(cmd.c_str(), "r");
        char line[512] = {};
        // The daemon prints its address first and then its pid. Reading the pipe in that order
        // fills address_ and then pid_.
        if (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) address_ = line;
        if (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) pid_ = std::atoi(line);
        if (p != nullptr) ::pclose(p);
        while (!address_.empty() && address_.back() == '\n') address_.pop_back();
        // An empty address means the daemon did not start. In that case loop_ and conn_ stay null,
        // running() returns false, and the test skips.
        if (address_.empty()) return;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

        ctx_ = g_main_context_new();
        loop_ = g_main_loop_new(ctx_, FALSE);
        std::mutex mu;
        std::condition_variable cv;
        bool ready = false;
        // The lambda captures mu, cv and ready by reference. This works because the constructor
        // blocks until ready is set, and the thread does not touch them after notifying.
        thread_ = std::thread([&] {
            // The context is pushed before the connection is made, so the connection dispatches
            // on_call through ctx_ on this thread.
            g_main_context_push_thread_default(ctx_);
            GError* err = nullptr;
            conn_ = g_dbus_connection_new_for_address_sync(
                address_.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &err);
            if (conn_ != nullptr) {
                GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
                static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
                // this is passed as the user data, and on_call casts it back to reach shown_ and
                // mu_.
                g_dbus_connection_register_object(conn_, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                                  this, nullptr, nullptr);
                g_dbus_node_info_unref(node);
                // The name is claimed synchronously, so it is already owned when ready is
                // signalled and the code under test can find the file manager.
                GVariant* r = g_dbus_connection_call_sync(
                    conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                    nullptr, nullptr);
                if (r != nullptr) g_variant_unref(r);
            }
            if (err != nullptr) g_error_free(err);
            {
                std::lock_guard l(mu);
                ready = true;
            }
            cv.notify_all();
            // The loop runs until the destructor quits it, and it serves ShowItems calls in the
            // meantime.
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(ctx_);
        });
        std::unique_lock l(mu);
        cv.wait(l, [&] { return ready; });
    }

    // The destructor quits and joins the thread before releasing the connection, loop and context,
    // so no callback runs against freed objects. It then stops the daemon and removes its folder.
    ~FileManager() {
        // loop_ is null when no daemon was started, and in that case there is no thread to join.
        if (loop_ != nullptr) {
            g_main_loop_quit(loop_);
            thread_.join();
            if (conn_ != nullptr) g_object_unref(conn_);
            g_main_loop_unref(loop_);
            g_main_context_unref(ctx_);
        }
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    bool running() const { return conn_ != nullptr; }

    // Returns a copy taken under the lock, because on_call appends from the worker thread.
    std::vector<std::string> shown() {
        std::lock_guard l(mu_);
        return shown_;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        auto* fm = static_cast<FileManager*>(self);
        if (g_strcmp0(method, "ShowItems") == 0) {
            GVariantIter* it = nullptr;
            const gchar* startup = nullptr;
            // The &s format borrows the startup id from params rather than copying it, and the
            // string is not used afterwards.
            g_variant_get(params, "(as&s)", &it, &startup);
            const gchar* uri = nullptr;
            std::lock_guard l(fm->mu_);
            while (g_variant_iter_loop(it, "&s", &uri)) fm->shown_.emplace_back(uri);
            g_variant_iter_free(it);
        }
        // Every call, whatever its method, gets an empty reply, so a caller is not left waiting
        // for a timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    std::string dir_, address_;
    int pid_ = 0;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> shown_;
};

TEST(OpenerReveal, AsksTheFileManagerToShowTheItem) {
    FileManager fm;
    if (!fm.running()) GTEST_SKIP() << "no dbus-daemon";
    char tmpl[] = "/tmp/orv-reveal-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    // The name contains a non-ASCII letter and a space. The expected URI therefore carries escaped
    // bytes, which checks that the path reaches the file manager encoded as a URI.
    const fs::path file = dir / "acórdão 1.pdf";
    std::ofstream(file) << "%PDF-1.4\n";

    shell::Builder b;
    b.plugin(shell::plugins::opener_with_commands());
    shell::Paths p;
    // Every folder the harness knows points into the temporary folder.
    p.home = p.cache = p.config = p.data = p.local_data = p.log = dir.string();
    shell::testing::Harness h(std::move(b), shell::testing::test_context(), p);
    auto r = h.invoke("plugin:opener|reveal_item_in_dir", Json{{"path", file.string()}});
    ASSERT_TRUE(r.ok) << r.error();

    // GIO builds the expected URI from the same path, so both sides encode it the same way.
    GFile* g = g_file_new_for_path(file.c_str());
    char* uri = g_file_get_uri(g);
    // Checked right after invoke with no wait, and exactly one URI is expected: the file itself,
    // not its folder.
    EXPECT_EQ(fm.shown(), std::vector<std::string>{uri});
    g_free(uri);
    g_object_unref(g);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
