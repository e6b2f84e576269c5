/*
 * Percent-encodes text for the portal in two styles: IDs keep only ASCII letters and digits, and
 * form bodies also keep "*-._" and send a space as '+'. form_urlencode counts the output size with
 * form_component_size before writing, so both must agree on which bytes take one character and
 * which take three.
 */
#include "citius/client_encoding.h"

namespace citius::client {

namespace {

// ASCII only: bytes of 128 and up are never kept, so each UTF-8 byte is escaped.
bool alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Uppercase hex of one byte, e.g. 0xC3 becomes "%C3".
void append_pct(std::string& out, unsigned char c) {
    static const char* hex = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

void append_form_component(std::string& out, std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            append_pct(out, c);
        }
    }
}

}  // namespace

std::string percent_encode_id(std::string_view value) {
    std::string out;
    // Worst case: every byte escaped to three characters.
    out.reserve(value.size() * 3);
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (alnum(c)) {
            out += ch;
        } else {
            append_pct(out, c);
        }
    }
    return out;
}

namespace {

std::size_t form_component_size(std::string_view text) {
    std::size_t n = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Mirrors append_form_component: "a b!" counts 1+1+1+3 = 6.
        n += alnum(c) || c == '*' || c == '-' || c == '.' || c == '_' || c == ' ' ? 1 : 3;
    }
    return n;
}

}  // namespace

std::string form_urlencode(const FormFields& fields) {
    // Sized once, so that no partial copy of a value (a password) is left in a freed buffer.
    std::size_t size = 0;
    for (const auto& [name, value] : fields) {
        // The two +1s are the '=' and the '&'; the first field gets no '&', so the total is one
        // byte more than needed.
        size += form_component_size(name) + 1 + form_component_size(value) + 1;
    }
    std::string out;
    out.reserve(size);
    for (const auto& [name, value] : fields) {
        // After any field out holds at least '=', so only the first field goes without '&'.
        if (!out.empty()) out += '&';
        append_form_component(out, name);
        out += '=';
        append_form_component(out, value);
    }
    return out;
}

}  // namespace citius::client
