/*
 * Text forms of the connector's error codes and of CitiusError: a snake_case JSON form, a
 * variant-name debug form, and a quoted debug rendering of messages. debug_quote decodes a message
 * to code points and escapes quotes, backslashes, common controls, and whatever GLib classes as a
 * mark or as not printable; it writes the rest back as UTF-8. The JSON serialisers for both
 * nlohmann json types write the same snake_case text.
 */
#include "citius/error.h"

#include <glib.h>

#include "citius/html_text.h"

namespace citius::error {

std::string_view json_text(CitiusErrorCode code) {
    switch (code) {
    case CitiusErrorCode::NotConfigured: return "not_configured";
    case CitiusErrorCode::CaptchaRequired: return "captcha_required";
    case CitiusErrorCode::InvalidCredentials: return "invalid_credentials";
    case CitiusErrorCode::Network: return "network";
    case CitiusErrorCode::UnexpectedResponse: return "unexpected_response";
    }
    // Reached only for a byte outside the enumerators, which falls back to the unexpected_response
    // text; fmt below does the same.
    return "unexpected_response";
}

std::string fmt(CitiusErrorCode code) {
    switch (code) {
    case CitiusErrorCode::NotConfigured: return "NotConfigured";
    case CitiusErrorCode::CaptchaRequired: return "CaptchaRequired";
    case CitiusErrorCode::InvalidCredentials: return "InvalidCredentials";
    case CitiusErrorCode::Network: return "Network";
    case CitiusErrorCode::UnexpectedResponse: return "UnexpectedResponse";
    }
    return "UnexpectedResponse";
}

CitiusError CitiusError::create(CitiusErrorCode code, std::string_view message) {
    return CitiusError{code, std::string(message)};
}

std::string CitiusError::fmt() const {
    return "CitiusError { code: " + error::fmt(code) + ", message: " + debug_quote(message) + " }";
}

namespace {

bool printable(char32_t c) {
    // A plain space is kept even though its class, space separator, would be escaped; other spaces
    // such as the no-break space are escaped.
    if (c == U' ') return true;
    switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
        return false;
    default:
        return true;
    }
}

void append_escape(std::string& out, char32_t c) {
    static const char* hex = "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), hex[c & 0xF]);
        c >>= 4;
    } while (c != 0);
    out += "\\u{";
    out += digits;
    out += '}';
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    // Invalid UTF-8 cannot be quoted character by character; it is shown as U+FFFD.
    const std::u32string chars = html::decode_utf32_lossy(text);
    for (char32_t c : chars) {
        switch (c) {
        case U'"': out += "\\\""; continue;
        case U'\\': out += "\\\\"; continue;
        case U'\t': out += "\\t"; continue;
        case U'\r': out += "\\r"; continue;
        case U'\n': out += "\\n"; continue;
        case U'\0': out += "\\0"; continue;
        default: break;
        }
        // Combining marks are escaped even when printable, so they show as code points instead of
        // merging into the character before them.
        if (g_unichar_ismark(static_cast<gunichar>(c)) || !printable(c)) {
            append_escape(out, c);
        } else {
            html::append_utf8(out, c);
        }
    }
    out += '"';
    return out;
}

void to_json(nlohmann::ordered_json& j, CitiusErrorCode code) { j = std::string(json_text(code)); }
void to_json(nlohmann::json& j, CitiusErrorCode code) { j = std::string(json_text(code)); }

}  // namespace citius::error
