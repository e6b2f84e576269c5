// History of one process: the grid reader and the walk over its pages back to the first
// movement the page already holds.
#include "citius/historico.h"

// PCRE2 needs the code unit width defined before its header; 8 selects the byte API used on UTF-8
// text here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>

#include "citius/client.h"
#include "citius/client_encoding.h"
#include "citius/historico_internal.h"
#include "citius/html.h"

namespace citius::historico {

namespace internal {

// Compiled with UTF and Unicode properties, so \s and \d in the patterns match Unicode white space
// and digits, not only ASCII.
Regex::Regex(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    // Patterns are constants of this module: one that does not compile is a programming error.
    if (code == nullptr) std::abort();
    // Without JIT (unsupported platform) matching still works, only slower.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    // Held as an untyped pointer and cast back at each use; the destructor frees it.
    code_ = code;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

// Returns the capture groups of the first match, group 1 first and group 0 left out; none when
// nothing matches or the match data cannot be allocated.
std::optional<std::vector<std::string>> Regex::first_match(std::string_view subject) const {
    auto* code = static_cast<pcre2_code*>(code_);
    std::string repaired;
    // Invalid UTF-8 is replaced into a local copy, so the unchecked match below always gets valid
    // input; the groups are then cut from that copy.
    if (!html::is_valid_utf8(subject)) {
        repaired = html::decode_utf8_lossy(subject);
        subject = repaired;
    }
    auto* data = pcre2_match_data_create_from_pattern(code, nullptr);
    if (data == nullptr) return std::nullopt;
    // Validity was checked above; PCRE2 need not scan the subject again.
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               0, PCRE2_NO_UTF_CHECK, data, nullptr);
    std::optional<std::vector<std::string>> groups;
    // rc counts the groups up to the highest one set. A group past it, or unset within it, comes
    // back as an empty string, so each group keeps its index by pattern position.
    if (rc > 0) {
        groups.emplace();
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
        const std::uint32_t count = pcre2_get_ovector_count(data);
        for (std::uint32_t g = 1; g < count; ++g) {
            if (static_cast<int>(g) >= rc || ov[2 * g] == PCRE2_UNSET) {
                groups->emplace_back();
            } else {
                groups->emplace_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
            }
        }
    }
    pcre2_match_data_free(data);
    return groups;
}

}  // namespace internal

namespace {

bool is_ok_status(std::uint16_t status) { return status >= 200 && status <= 299; }

bool all_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// An unsigned 32-bit decimal number, or 0 when the text is not one.
std::uint32_t u32_or_zero(std::string_view s) {
    // Empty text, a non-digit or any value above 4294967295 gives 0. Overflow is caught digit by
    // digit in 64 bits before it could wrap.
    if (!all_ascii_digits(s)) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFull) return 0;
    }
    return static_cast<std::uint32_t>(v);
}

std::string folded(html::Element e) { return html::normalize_whitespace(html::element_text(e)); }

bool decide_has_next(std::string_view page, const html::Document& doc) {
    // The raw text search is a cheap gate: a page that never names the button has no next page.
    // Otherwise a matching button element decides, and failing that a "Página n / m" counter means
    // a next page when n < m. "Página 2 / 5" is true and "Página 5 / 5" false.
    if (page.find("btnPSeguinte") == std::string_view::npos) return false;
    // Static, so it is compiled once on first use and shared by every later call.
    static const html::Selector button =
        html::Selector::compile_or_none("#btnPSeguinte, input[name='btnPSeguinte']");
    if (button.select_first(doc)) return true;
    static const internal::Regex counter(R"(Página\s+(\d+)\s*/\s*(\d+))");
    auto groups = counter.first_match(doc.joined_text());
    if (!groups) return false;
    // A total that cannot be read becomes 0, and then no next page is reported.
    return u32_or_zero((*groups)[0]) < u32_or_zero((*groups)[1]);
}

}  // namespace

std::optional<std::string> nonempty(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view t = html::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

namespace {

// Each page is parsed once: the rows, the pager decision and the next-page post all read the
// same document.
HistoricoPage parse_page(const html::Document& doc, std::string_view page) {
    static const html::Selector rows_sel = html::Selector::compile_or_none("#dgHist tr");
    static const html::Selector cells_sel = html::Selector::compile_or_none("td");
    static const internal::Regex popup_w(R"(DocHistoricoPopup\.aspx\?w=([^'"&)]+))");

    HistoricoPage out;
    for (html::Element tr : rows_sel.select(doc)) {
        const std::vector<html::Element> cells = cells_sel.select(tr);
        // Rows with fewer than four cells are not movements here and are passed over.
        if (cells.size() < 4) continue;
        std::string date = folded(cells[0]);
        // The header row is known by its first cell reading "Data" in any ASCII case.
        if (html::ascii_iequals(date, "data")) continue;
        std::string reference = folded(cells[1]);
        // Only a second cell of ASCII digits alone is kept, which holds HistoricoRow's rule for
        // reference: digits only, never empty.
        if (!all_ascii_digits(reference)) continue;

        HistoricoRow row;
        row.date = std::move(date);
        row.reference = std::move(reference);
        // The token is cut from the third cell's markup up to a quote, ampersand or closing
        // parenthesis. A row without the popup link keeps doc_w absent, which marks it as having
        // no documents.
        if (auto groups = popup_w.first_match(cells[2].outer_html())) {
            row.doc_w = std::move((*groups)[0]);
        }
        row.name = folded(cells[3]);
        // Cells 4 to 6 are optional: a short row or a blank cell gives none.
        auto optional_cell = [&](std::size_t i) -> std::optional<std::string> {
            if (cells.size() <= i) return std::nullopt;
            return nonempty(folded(cells[i]));
        };
        row.destination = optional_cell(4);
        row.party_name = optional_cell(5);
        row.quality = optional_cell(6);
        row.occurred_at = html::pt_date_to_iso(row.date);
        out.rows.push_back(std::move(row));
    }
    out.has_next = decide_has_next(page, doc);
    return out;
}

// Replays the page's ASP.NET post-back for the next-page button: the hidden state fields, the
// pager's current inputs and click coordinates for btnPSeguinte. An input missing from the page
// takes a default: page size 20, empty ids, page index 0, and a page count equal to the page size.
Result<client::TextResponse> post_next_page_of(client::CitiusClient& client, std::string_view url,
                                               const html::Document& doc) {
    const html::AspNetFields hidden = html::aspnet_fields(doc);
    auto value_or = [&](std::string_view name, std::string fallback) {
        auto v = html::input_value(doc, name);
        return v ? std::move(*v) : std::move(fallback);
    };
    std::string pager = value_or("DrpPager", "20");
    std::string txt_lid = value_or("txtLID", "");
    std::string txt_fid = value_or("txtFID", "");
    std::string pindex = value_or("pindex", "0");
    std::string pcount = value_or("pcount", pager);
    // Both event fields are sent empty; the click is carried by btnPSeguinte.x and .y, the
    // coordinates an image button posts.
    const client::FormFields fields{
        {"__EVENTTARGET", ""},
        {"__EVENTARGUMENT", ""},
        {"__VIEWSTATE", hidden.viewstate},
        {"__VIEWSTATEGENERATOR", hidden.viewstate_generator},
        {"__EVENTVALIDATION", hidden.event_validation},
        {"DrpPager", std::move(pager)},
        {"txtLID", std::move(txt_lid)},
        {"txtFID", std::move(txt_fid)},
        {"pindex", std::move(pindex)},
        {"pcount", std::move(pcount)},
        {"btnPSeguinte.x", "5"},
        {"btnPSeguinte.y", "6"},
    };
    return client.post_form(url, fields);
}

}  // namespace

HistoricoPage parse_historico_page(std::string_view page) { return parse_page(html::Document::parse(page), page); }

// Parses the page text again for the shared post, since callers here hold text, not a Document.
Result<client::TextResponse> post_next_page(client::CitiusClient& client, std::string_view url,
                                            std::string_view page) {
    return post_next_page_of(client, url, html::Document::parse(page));
}

Result<std::vector<HistoricoRow>> walk_historico(client::CitiusClient& client, std::string_view id,
                                                 std::string_view uno,
                                                 const std::unordered_set<std::string>& known) {
    const std::string first_url = client.origin() + "/habilus/myhabilus/h.aspx?ID=" +
                                  client::percent_encode_id(id) +
                                  "&UNO=" + client::percent_encode_id(uno);
    auto reply = client.get_text(first_url);
    if (!reply) return std::move(reply).error();
    // Only the status is judged here; unlike dp.aspx, no error-page check is made.
    if (!is_ok_status(reply->status)) {
        return fail(CitiusErrorCode::UnexpectedResponse,
                    "h.aspx returned HTTP " + std::to_string(reply->status) + " at " +
                        reply->url);
    }
    // The final URL after redirects becomes the post target, and each reply's URL then replaces
    // it. Every post thus goes to the page whose form it replays.
    std::string url = std::move(reply->url);
    std::string body = std::move(reply->body);
    std::vector<HistoricoRow> collected;
    // References taken in this walk. A movement that reaches the portal during the walk moves
    // every row down one place, so a next page may begin with rows already taken: they are
    // passed over (sent twice, their documents would be fetched twice). A next page that adds
    // nothing new means the pager repeated a page or wrapped around: the walk ends there.
    std::unordered_set<std::string> seen;
    for (std::size_t pages = 1;; ++pages) {
        const auto doc = html::Document::parse(body);
        HistoricoPage page = parse_page(doc, body);
        const std::size_t before = collected.size();
        for (HistoricoRow& row : page.rows) {
            // Meeting a reference the caller already holds ends the walk at once, even mid-page.
            // Rows from there on, on this page or later ones, are not returned.
            if (known.contains(row.reference)) return collected;
            if (!seen.insert(row.reference).second) continue;
            collected.push_back(std::move(row));
        }
        if (!page.has_next) return collected;
        // The first page is exempt, so a first grid with no new rows but a next button still
        // advances.
        if (pages > 1 && collected.size() == before) return collected;
        // With kMaxHistoricoPages at 5000, a 5000th page that still offers a next page fails the
        // walk, and the rows gathered so far are not returned.
        if (pages >= kMaxHistoricoPages) {
            return fail(CitiusErrorCode::UnexpectedResponse,
                        "h.aspx still offers a next page after " + std::to_string(kMaxHistoricoPages) +
                            " pages at " + url);
        }
        // The post is built from the document just parsed, so its view state matches the page the
        // rows came from.
        auto next = post_next_page_of(client, url, doc);
        if (!next) return std::move(next).error();
        url = std::move(next->url);
        body = std::move(next->body);
    }
}

}  // namespace citius::historico
