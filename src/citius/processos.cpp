/*
 * Reads the Processos tree of courts, sections and processes. open_processos GETs the Processos
 * page and refuses a login page; court spans come from that page. For each court, one
 * TreeElements.ashx POST returns section spans, and for each section another POST returns process
 * spans. list_active_processes walks the whole tree with empty search text.
 * search_by_process_number first posts the page's search form with the number, then walks the
 * courts of the reply with the number and chkM "True" until a process label matches. Any failed
 * request ends either walk with that error.
 */
#include "citius/processos.h"

#include <string>
#include <utility>

#include "citius/client.h"
#include "citius/html.h"
#include "citius/html_text.h"

namespace citius::processos {

namespace {

using client::FormFields;

// Prefix of the search form's input names.
constexpr std::string_view kP = "ctl00$ctl00$Conteudo$cpHabilus$";

// Gives -1 for any character that is not a hex digit, which makes decode_span_id keep the "%"
// literally.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Builds the full form input name: p("sh") is kP followed by "sh".
std::string p(std::string_view name) {
    std::string s(kP);
    s += name;
    return s;
}

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// The Processos page, refused when the portal answered with its login page instead.
Result<client::TextResponse> open_processos(client::CitiusClient& client) {
    auto page = client.get_text(kProcessosPath);
    if (!page) return std::move(page).error();
    // A session that has lapsed shows up either as a login page body or as a final URL containing
    // "login.aspx" in any case, for example after a redirect.
    if (html::looks_like_login_page(page->body) ||
        html::ascii_lower(page->url).find("login.aspx") != std::string::npos) {
        return fail(CitiusErrorCode::InvalidCredentials, "session expired while opening Processos");
    }
    return page;
}

// court_request lists the sections of one court; section_request lists the processes of one
// section. Both send the fields in the order written here.
FormFields court_request(const TreeSpan& court, std::string_view text, std::string_view chk_m) {
    return {{"type", "court"},  {"court", court.id},         {"text", std::string(text)},
            {"chkPM", "False"}, {"chkM", std::string(chk_m)}, {"searchOption", "1"}};
}

FormFields section_request(const TreeSpan& court, const TreeSpan& section, std::string_view text,
                           std::string_view chk_m) {
    return {{"type", "section"},          {"court", court.id}, {"section", section.id},
            {"text", std::string(text)},  {"chkPM", "False"},  {"chkM", std::string(chk_m)},
            {"searchOption", "1"}};
}

}  // namespace

std::string decode_span_id(std::string_view raw) {
    const std::string_view s = html::trim(raw);
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A "%" needs two characters after it, and both must be hex. "a%20b" gives "a b", while
        // "%4" and "%zz" stay as they are.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(s[i]);
    }
    // The bytes are read as UTF-8 only after decoding, so an escape sequence such as "%C3%A9"
    // forms one character.
    return html::decode_utf8_lossy(bytes);
}

std::vector<TreeSpan> parse_tree_spans(std::string_view fragment, std::string_view class_name) {
    std::vector<TreeSpan> out;
    // The class name is joined into a CSS selector. If the selector does not compile, no spans are
    // returned.
    auto selector = html::Selector::compile("span." + std::string(class_name));
    if (!selector) return out;
    const auto doc = html::Document::parse_fragment(fragment);
    for (const html::Element& span : selector->select(doc)) {
        const auto raw = span.attr("id");
        if (!raw) continue;
        std::string id = decode_span_id(*raw);
        if (id.empty()) continue;
        // The label is the element text as returned, with no trimming.
        out.push_back(TreeSpan{std::move(id), html::element_text(span)});
    }
    return out;
}

std::string court_case_number_from_label(std::string_view label) {
    const std::string_view t = html::trim(label);
    // The split is at the first " - ", so "A - B - C" gives "A". " - x" trims to "- x", which has
    // no " - " and so gives itself.
    if (const auto dash = t.find(" - "); dash != std::string_view::npos) {
        const std::string_view before = html::trim(t.substr(0, dash));
        if (!before.empty()) return std::string(before);
    }
    return std::string(t);
}

Result<std::string> tree_elements(client::CitiusClient& client, const FormFields& fields) {
    auto reply = client.post_form(kTreeElementsPath, fields);
    if (!reply) return std::move(reply).error();
    if (is_2xx(reply->status)) return std::move(reply->body);
    return fail(CitiusErrorCode::UnexpectedResponse, "TreeElements.ashx returned HTTP " +
                                                         std::to_string(reply->status) + " at " +
                                                         reply->url);
}

// Each section and process costs one POST, so the request count grows with the size of the tree.
Result<std::vector<ProcessRef>> list_active_processes(client::CitiusClient& client) {
    auto page = open_processos(client);
    if (!page) return std::move(page).error();
    std::vector<ProcessRef> out;
    for (const TreeSpan& court : parse_tree_spans(page->body, "court")) {
        auto sections = tree_elements(client, court_request(court, "", "False"));
        if (!sections) return std::move(sections).error();
        for (const TreeSpan& section : parse_tree_spans(*sections, "section")) {
            auto processes = tree_elements(client, section_request(court, section, "", "False"));
            if (!processes) return std::move(processes).error();
            for (TreeSpan& process : parse_tree_spans(*processes, "process")) {
                // section.id is copied because many processes share the same section.
                out.push_back(ProcessRef{std::move(process.id), section.id, std::move(process.label)});
            }
        }
    }
    return out;
}

Result<std::optional<ProcessRef>> search_by_process_number(client::CitiusClient& client,
                                                           std::string_view number) {
    auto page = open_processos(client);
    if (!page) return std::move(page).error();

    const html::AspNetFields hidden = html::parse_aspnet_fields(page->body);
    // An empty __VIEWSTATE means the form cannot be replayed, so the search stops before posting.
    if (hidden.viewstate.empty()) {
        return fail(CitiusErrorCode::UnexpectedResponse, "myhabilus.aspx missing __VIEWSTATE");
    }
    std::string chk_pm_cache, chk_m_cache, rdb_opt_cache, txt_find_cache, sh, idn, uno;
    {
        const auto doc = html::Document::parse(page->body);
        // Each hidden input is read by its prefixed name. A missing input falls back to the given
        // default.
        const auto read = [&doc](std::string_view name, std::string_view fallback) {
            return html::input_value(doc, p(name)).value_or(std::string(fallback));
        };
        chk_pm_cache = read("chkPMCache", "False");
        chk_m_cache = read("chkMCache", "False");
        rdb_opt_cache = read("rdbOptCache", "1");
        txt_find_cache = read("txtFindCache", "");
        sh = read("sh", "0");
        idn = read("IDN", "0");
        uno = read("UnO", "0");
    }

    // Replays the page's postback with the hidden state, checks chkM, and puts the number in
    // txtFind. btnGet.x and btnGet.y are the click coordinates an image button posts.
    const FormFields form = {
        {"appPath", "/habilus"},
        {"__EVENTTARGET", ""},
        {"__EVENTARGUMENT", ""},
        {"__VIEWSTATE", hidden.viewstate},
        {"__VIEWSTATEGENERATOR", hidden.viewstate_generator},
        {"__EVENTVALIDATION", hidden.event_validation},
        {p("chkPMCache"), chk_pm_cache},
        {p("chkM"), "on"},
        {p("chkMCache"), chk_m_cache},
        {p("rdbOpt"), "1"},
        {p("rdbOptCache"), rdb_opt_cache},
        {p("txtFindCache"), txt_find_cache},
        {p("txtFind"), std::string(number)},
        {p("btnGet.x"), "15"},
        {p("btnGet.y"), "19"},
        {p("sh"), sh},
        {p("IDN"), idn},
        {p("UnO"), uno},
    };
    auto reply = client.post_form(kProcessosPath, form);
    if (!reply) return std::move(reply).error();
    // Here only the body is checked for the login page.
    if (html::looks_like_login_page(reply->body)) {
        return fail(CitiusErrorCode::InvalidCredentials, "session expired during process search");
    }

    // Only the comparison uses the trimmed number; the requests send it as given. " 12/21.0T8ABC "
    // therefore matches the label "12/21.0t8abc - Outro".
    const std::string_view wanted = html::trim(number);
    for (const TreeSpan& court : parse_tree_spans(reply->body, "court")) {
        auto sections = tree_elements(client, court_request(court, number, "True"));
        if (!sections) return std::move(sections).error();
        for (const TreeSpan& section : parse_tree_spans(*sections, "section")) {
            auto processes = tree_elements(client, section_request(court, section, number, "True"));
            if (!processes) return std::move(processes).error();
            for (TreeSpan& process : parse_tree_spans(*processes, "process")) {
                if (html::ascii_iequals(court_case_number_from_label(process.label), wanted)) {
                    return std::optional<ProcessRef>(
                        ProcessRef{std::move(process.id), section.id, std::move(process.label)});
                }
            }
        }
    }
    // No match is an empty optional, not an error.
    return std::optional<ProcessRef>();
}

}  // namespace citius::processos
