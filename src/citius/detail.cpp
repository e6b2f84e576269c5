/*
 * Reads the case detail page dp.aspx of one process. It fetches the page through the portal
 * client, treats error pages and non-2xx replies as failures, then pulls labelled fields out by
 * element id. A page that shows lblError, or that lacks both court and process number, yields a
 * SkipReason instead of a header. The action value is normalised from Portuguese money text into a
 * plain decimal string, and the filing date is turned into ISO form.
 */
#include "citius/detail.h"

#include "citius/client.h"
#include "citius/client_encoding.h"
#include "citius/html.h"

namespace citius::detail {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// [+-]? digits with at most one point (at least one digit), then an optional exponent.
bool is_decimal_number(std::string_view s) {
    // Example: "-1.5e3" takes the sign, two digits and one point, then e and 3, and passes. "."
    // has no digit and fails, and "1.2.3" stops at its second point and so never reaches the end.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (is_ascii_digit(s[i])) {
            ++digits;
        } else if (s[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_ascii_digit(s[i])) {
            ++i;
            ++exp_digits;
        }
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// "€ 1.234.567,89" -> "1234567.89"; none when what is left is not a plain decimal number.
std::optional<std::string> clean_action_value(std::string_view text) {
    std::string kept;
    // Decoding to code points lets the euro sign and non-ASCII white space be dropped as single
    // characters; invalid bytes are replaced before this.
    for (char32_t c : html::decode_utf32_lossy(text)) {
        if (html::is_white_space(c) || c == U'\u20AC') continue;
        html::append_utf8(kept, c);
    }
    if (kept.empty()) return std::nullopt;
    // A comma marks the Portuguese form: points are thousands separators and are removed, and the
    // comma becomes the point. "1.234.567,89" gives "1234567.89". Without a comma, points stay as
    // they are, so "1.234" stays 1.234.
    if (kept.find(',') != std::string::npos) {
        std::string pt;
        for (char c : kept) {
            if (c == '.') continue;
            pt += (c == ',') ? '.' : c;
        }
        kept = std::move(pt);
    }
    if (!is_decimal_number(kept)) return std::nullopt;
    return kept;
}

}  // namespace

std::optional<std::string> text_by_id(const html::Document& doc, std::string_view id) {
    // The id is pasted into the selector unescaped; an id that does not compile as a selector
    // gives none.
    auto selector = html::Selector::compile("#" + std::string(id));
    if (!selector) return std::nullopt;
    auto element = selector->select_first(doc);
    if (!element) return std::nullopt;
    std::string folded = html::normalize_whitespace(html::element_text(*element));
    if (folded.empty()) return std::nullopt;
    return folded;
}

HeaderOutcome parse_case_header(std::string_view page) {
    const auto doc = html::Document::parse(page);
    // A non-blank lblError outranks every other label, and its text becomes the skip reason as
    // shown.
    if (auto error = text_by_id(doc, "lblError")) return SkipReason{std::move(*error)};

    auto court = text_by_id(doc, "lblTribunal");
    // Only when court and process number are both missing is the case skipped. The process number
    // is checked for presence only and is not stored.
    if (!court && !text_by_id(doc, "lblNProcesso")) {
        return SkipReason{"case header missing tribunal and process number"};
    }
    CaseHeader header;
    header.court = std::move(court);
    header.court_section = text_by_id(doc, "lblUnOrganica");
    header.species = text_by_id(doc, "lblEsp");
    // A value that does not clean into a decimal number leaves action_value absent; the raw text
    // is not kept.
    if (auto value = text_by_id(doc, "lblVal")) header.action_value = clean_action_value(*value);
    if (auto filed = text_by_id(doc, "lblDA")) header.filed_at = html::pt_date_to_iso(*filed);
    return header;
}

Result<HeaderOutcome> fetch_case_header(client::CitiusClient& client, std::string_view id,
                                        std::string_view uno) {
    const std::string url = client.origin() + "/habilus/myhabilus/dp.aspx?ID=" +
                            client::percent_encode_id(id) +
                            "&UNO=" + client::percent_encode_id(uno);
    auto reply = client.get_text(url);
    if (!reply) return std::move(reply).error();
    // An error page is judged before the status: the portal serves it with 200 and with 500.
    if (html::looks_like_erro_page(reply->body, reply->url)) {
        return fail(CitiusErrorCode::UnexpectedResponse,
                    "dp.aspx redirected to error at " + reply->url);
    }
    if (reply->status < 200 || reply->status > 299) {
        return fail(CitiusErrorCode::UnexpectedResponse,
                    "dp.aspx returned HTTP " + std::to_string(reply->status) + " at " +
                        reply->url);
    }
    return HeaderOutcome(parse_case_header(reply->body));
}

}  // namespace citius::detail
