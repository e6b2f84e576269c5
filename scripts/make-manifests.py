#!/usr/bin/env python3
"""Writes shell-config/manifests.json, the permission manifests compiled into the shell.

    scripts/make-manifests.py            write the file
    scripts/make-manifests.py --check    fail when the file is not what this script writes

Each plugin's manifest holds an allow- and a deny- permission for every command of its surface,
granted or not (what is granted is decided by shell-config/authority.json alone). The file
system's manifest adds scope permissions for each folder variable and the sets that group its
commands and scopes by folder and access kind. Permissions and sets are sorted by identifier;
default sets keep the order given here. The README's "Shell plugin commands" lists the same
surfaces, and a test holds the two together.
"""

import json
import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
OUT = os.path.join(ROOT, "shell-config", "manifests.json")


def allow_id(command):
    return "allow-" + command.replace("_", "-")


def deny_id(command):
    return "deny-" + command.replace("_", "-")


def command_permissions(commands):
    out = []
    for c in commands:
        out.append({"identifier": allow_id(c), "allow": [c], "deny": []})
        out.append({"identifier": deny_id(c), "allow": [], "deny": [c]})
    return out


def scope_permission(identifier, paths, commands=()):
    return {"identifier": identifier, "allow": list(commands), "deny": [],
            "scope": {"allow": [{"path": p} for p in paths], "deny": []}}


def default_set(members):
    return {"identifier": "default", "description": "", "permissions": list(members)}


def manifest(name, permissions, sets=(), default=None):
    m = {"name": name}
    if default is not None:
        m["default"] = default_set(default)
    m["permissions"] = sorted(permissions, key=lambda p: p["identifier"])
    m["sets"] = sorted(sets, key=lambda s: s["identifier"])
    return m


# --- the program ---------------------------------------------------------------------------

CITIUS = ["citius_clear_credentials", "citius_get_status", "citius_import_active_processes",
          "citius_save_credentials", "citius_save_preferences", "citius_sync", "citius_test_connection"]
CITIUS_SET = ["citius_save_credentials", "citius_clear_credentials", "citius_get_status",
              "citius_save_preferences", "citius_test_connection", "citius_sync",
              "citius_import_active_processes"]

# --- core plugins: command surface and default set ------------------------------------------

APP = ["bundle_type", "default_window_icon", "hide", "identifier", "inhibit", "name",
       "register_listener", "remove_listener", "set_default_window_icon", "set_theme",
       "shell_version", "show", "supports_multiple_windows", "uninhibit", "version"]
APP_DEFAULT = ["bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "version", "shell_version"]

EVENT = ["emit", "emit_to", "listen", "unlisten"]
IMAGE = ["from_bytes", "from_path", "new", "rgba", "size"]
MENU = ["append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"]
PATH = ["basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"]
RESOURCES = ["close"]
TRAY = ["get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"]

WEBVIEW = ["clear_webview_data", "close_webview", "create_webview", "get_all_webviews",
           "hide_webview", "internal_toggle_devtools", "navigate_webview", "print_webview",
           "reload_webview", "reparent_webview", "set_webview_background_color",
           "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom",
           "show_webview", "webview_position", "webview_size"]
WEBVIEW_DEFAULT = ["get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"]

WINDOW_GETTERS = [
    "activity_name", "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
    "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
    "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
    "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"]
WINDOW_SETTERS = [
    "center", "close", "create", "destroy", "hide", "lower", "maximize", "minimize", "raise",
    "request_user_attention", "set_always_on_bottom", "set_always_on_top", "set_aspect_ratio",
    "set_background_color", "set_closable", "set_cursor_grab", "set_cursor_icon",
    "set_cursor_position", "set_cursor_visible", "set_decorations", "set_default_size",
    "set_enabled", "set_focus", "set_focusable", "set_fullscreen",
    "set_hide_titlebar_when_maximized", "set_icon", "set_icon_name", "set_ignore_cursor_events",
    "set_max_size", "set_min_size", "set_modal", "set_opacity", "set_parent", "set_position",
    "set_resizable", "set_role", "set_size", "set_skip_pager", "set_skip_taskbar", "set_theme",
    "set_title", "set_transparent", "set_type_hint", "set_visible_on_all_workspaces", "show",
    "start_dragging", "start_resize_dragging", "unmaximize", "unminimize"]
WINDOW = sorted(WINDOW_GETTERS + WINDOW_SETTERS)

CORE = [  # manifest, surface, default set (commands, in order)
    ("core:app", APP, APP_DEFAULT),
    ("core:event", EVENT, EVENT),
    ("core:image", IMAGE, IMAGE),
    ("core:menu", MENU, MENU),
    ("core:path", PATH, PATH),
    ("core:resources", RESOURCES, RESOURCES),
    ("core:tray", TRAY, TRAY),
    ("core:webview", WEBVIEW, WEBVIEW_DEFAULT),
    ("core:window", WINDOW, WINDOW_GETTERS),
]

# --- the file system ------------------------------------------------------------------------

FS_READ = ["fstat", "open", "read", "read_dir", "read_file", "read_text_file",
           "read_text_file_lines", "read_text_file_lines_next", "seek"]
FS_WRITE = ["copy_file", "create", "fstat", "fsync", "ftruncate", "mkdir", "remove", "rename",
            "seek", "set_permissions", "set_times", "symlink", "trash", "truncate", "write",
            "write_file", "write_text_file"]
FS_META = ["exists", "lstat", "read_link", "real_path", "size", "stat", "watch"]
FS = sorted(set(FS_READ + FS_WRITE + FS_META))
FS_DEFAULT = ["allow-mkdir", "allow-read-dir", "allow-read-file", "allow-read-text-file",
              "allow-read-text-file-lines", "allow-read-text-file-lines-next", "allow-exists",
              "scope-app-index", "scope-app-recursive"]

# The application's own folders first (the group "app" spans them), then the desktop's.
APP_FOLDERS = ["APPCONFIG", "APPDATA", "APPLOCALDATA", "APPCACHE", "APPLOG"]
FOLDERS = APP_FOLDERS + [
    "CACHE", "CONFIG", "DATA", "LOCALDATA", "STATE", "RUNTIME", "HOME", "TEMP",
    "DESKTOP", "DOCUMENTS", "DOWNLOAD", "MUSIC", "PICTURES", "PUBLICSHARE", "TEMPLATES", "VIDEOS",
    "APPLICATIONS", "AUTOSTART", "ICONS"]
ACCESS = [("read", FS_READ), ("write", FS_WRITE), ("meta", FS_META)]


def fs_manifest():
    perms = command_permissions(FS)
    sets = []

    def access_sets(group, flat_scopes, deep_scopes):
        for kind, commands in ACCESS:
            members = [allow_id(c) for c in commands]
            sets.append({"identifier": f"allow-{group}-{kind}", "description": "",
                         "permissions": members + flat_scopes})
            sets.append({"identifier": f"allow-{group}-{kind}-recursive", "description": "",
                         "permissions": members + deep_scopes})

    for var in FOLDERS:
        v = var.lower()
        # index: the folder itself (to list, check or create it); entries: what lies directly
        # in it; recursive: everything below it.
        perms.append(scope_permission(f"scope-{v}-index", [f"${var}"]))
        perms.append(scope_permission(f"scope-{v}-entries", [f"${var}/*"]))
        perms.append(scope_permission(f"scope-{v}-recursive", [f"${var}/**"]))
        access_sets(v, [f"scope-{v}-index", f"scope-{v}-entries"], [f"scope-{v}-index", f"scope-{v}-recursive"])

    # The default set's two scopes name themselves, so the resolved authority lists them
    # among the granted command names (they have no handler).
    perms.append(scope_permission("scope-app-index", [f"${v}" for v in APP_FOLDERS], ["scope-app-index"]))
    perms.append(scope_permission("scope-app-recursive", [f"${v}/**" for v in APP_FOLDERS],
                                  ["scope-app-recursive"]))
    access_sets("app", ["scope-app-index"] + [f"scope-{v.lower()}-entries" for v in APP_FOLDERS],
                ["scope-app-index", "scope-app-recursive"])
    sets.append({"identifier": "allow-app-all", "description": "",
                 "permissions": [allow_id(c) for c in FS] + ["scope-app-index", "scope-app-recursive"]})
    return manifest("fs", perms, sets, FS_DEFAULT)


# --- the other plugins ----------------------------------------------------------------------

OPENER = ["open_path", "open_url", "reveal_item_in_dir"]
OS = ["arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"]
OS_DEFAULT = ["arch", "exe_extension", "family", "locale", "os_type", "platform", "version"]
PROCESS = ["exit", "restart"]
STORE = ["clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
         "reload", "reset", "save", "set", "values"]
UPDATER = ["check", "download", "download_and_install", "install"]
UPLOAD = ["download", "upload"]


def build():
    out = [manifest("__app-acl__", command_permissions(CITIUS),
                    [{"identifier": "allow-citius", "description": "",
                      "permissions": [allow_id(c) for c in CITIUS_SET]}])]
    out.append(manifest("core", [], [], [f"{name}:default" for name, _, _ in CORE]))
    for name, surface, default in CORE:
        out.append(manifest(name, command_permissions(surface), [], [allow_id(c) for c in default]))
    out.append(fs_manifest())
    out.append(manifest("log", command_permissions(["log"]), [], ["allow-log"]))
    opener = command_permissions(OPENER) + [{
        "identifier": "scope-default-urls", "allow": [], "deny": [],
        "scope": {"allow": [{"url": u} for u in ["mailto:*", "tel:*", "http://*", "https://*"]], "deny": []}}]
    out.append(manifest("opener", opener, [], ["allow-open-url", "allow-reveal-item-in-dir", "scope-default-urls"]))
    out.append(manifest("os", command_permissions(OS), [], [allow_id(c) for c in OS_DEFAULT]))
    for name, surface in [("process", PROCESS), ("store", STORE), ("updater", UPDATER), ("upload", UPLOAD)]:
        out.append(manifest(name, command_permissions(surface), [], [allow_id(c) for c in surface]))
    return out


def render(manifests):
    lines = [json.dumps(m, separators=(",", ":"), ensure_ascii=False) for m in manifests]
    return "[\n" + ",\n".join(lines) + "\n]\n"


def main():
    text = render(build())
    if sys.argv[1:] == ["--check"]:
        with open(OUT, encoding="utf-8") as f:
            if f.read() != text:
                sys.exit(f"{OUT} is not what scripts/make-manifests.py writes: run it and commit the result")
        return
    if sys.argv[1:]:
        sys.exit(__doc__)
    with open(OUT, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
