// The page side of the road as text: the bridge script, the channel's end with its secret,
// event deliveries, the command named by a scheme request's path.
#include "shell/bridge.h"

#include <algorithm>

#include <glib.h>
#include <sys/random.h>

extern const unsigned char orv_shell_bridge_js[];
extern const std::size_t orv_shell_bridge_js_size;
extern const unsigned char orv_shell_bridge_channel_js[];
extern const std::size_t orv_shell_bridge_channel_js_size;

namespace shell::bridge {

namespace {

std::string filled(std::string s, std::string_view mark, std::string_view value) {
    for (auto p = s.find(mark); p != std::string::npos; p = s.find(mark, p + value.size())) s.replace(p, mark.size(), value);
    return s;
}

}  // namespace

std::string script(bool links) {
    return filled(std::string(reinterpret_cast<const char*>(orv_shell_bridge_js), orv_shell_bridge_js_size), "@LINKS@",
                  links ? "true" : "false");
}

std::string channel_script(std::string_view token) {
    return filled(std::string(reinterpret_cast<const char*>(orv_shell_bridge_channel_js), orv_shell_bridge_channel_js_size),
                  "@TOKEN@", token);
}

std::string delivery_script(const detail::Delivery& d) {
    auto dump = [](const Json& j) { return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace); };
    // ensure_ascii: the text is JavaScript source; no line separators or stray bytes in it.
    return std::string("window.__orvChannel.deliver(") + dump(Json(d.handlers)) + "," + dump(Json(d.event)) + "," +
           dump(d.payload) + ")";
}

std::optional<std::string> command_from_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string seg(path.substr(1));
    if (seg.empty() || seg.find('/') != std::string::npos) return std::nullopt;
    // Unescaped with its length: a NUL in the name stays in it, so the name is compared whole.
    GBytes* raw = g_uri_unescape_bytes(seg.c_str(), static_cast<gssize>(seg.size()), nullptr, nullptr);
    if (raw == nullptr) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(raw, &size));
    std::string out(data != nullptr ? data : "", size);
    g_bytes_unref(raw);
    if (out.empty()) return std::nullopt;
    // GLib's UTF-8 check stops at NUL: look at the text between NULs.
    for (std::size_t from = 0; from <= out.size();) {
        const std::size_t nul = std::min(out.find('\0', from), out.size());
        if (!g_utf8_validate(out.data() + from, static_cast<gssize>(nul - from), nullptr)) return std::nullopt;
        from = nul + 1;
    }
    return out;
}

std::string new_token() {
    static const char hex[] = "0123456789abcdef";
    unsigned char raw[16];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::string t;
    for (unsigned char b : raw) {
        t += hex[b >> 4];
        t += hex[b & 15];
    }
    return t;
}

}  // namespace shell::bridge
