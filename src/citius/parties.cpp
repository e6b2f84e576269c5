/*
 * Fetches and parses the parties of one process. fetch_intervenientes_tree GETs i.aspx and
 * parse_intervenientes_tree turns its ul#interv list into TreeParty rows, where parties inside a
 * "dependentes" sublist point at the party read before it. fetch_party_detail GETs one id.aspx per
 * party, and parse_party_detail reads from it the NIF, the contact rows typed by their icon and an
 * e-mail. fetch_parties joins each tree row with its detail, and fetch_mandatario_emails keeps
 * only the e-mails of Mandatário parties. Both fail when the tree page fails but carry on when a
 * detail page fails.
 */
#include "citius/parties.h"

#include <utility>

#include "citius/client.h"
#include "citius/client_encoding.h"
#include "citius/html_text.h"
#include "citius/processos.h"

namespace citius::parties {

namespace {

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string_view strip_trailing_colons(std::string_view s) {
    while (!s.empty() && s.back() == ':') s.remove_suffix(1);
    return s;
}

std::string_view strip_leading_colons(std::string_view s) {
    while (!s.empty() && s.front() == ':') s.remove_prefix(1);
    return s;
}

// The class is read as a white-space separated token list, so "interv open" matches while
// "intervenor" does not.
bool has_interv_token(html::Element span) {
    const auto cls = span.attr("class");
    if (!cls) return false;
    for (std::string_view token : html::split_white_space(*cls)) {
        if (token == "interv") return true;
    }
    return false;
}

// The NIF: the digits after the first "nif" (any ASCII case), past white space and colons.
std::optional<std::string> find_tax_id(const std::string& text) {
    // The match is the first "nif" anywhere, even inside a longer word. The offset found in the
    // lowered copy is then used on the original text.
    const std::size_t at = html::ascii_lower(text).find("nif");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(at + 3);
    for (;;) {
        const std::string_view trimmed = html::trim(rest);
        if (trimmed.empty()) return std::nullopt;
        // trim also cut the end; only the start matters here.
        rest = rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()));
        // The loop alternates between trimming white space and dropping a run of colons. For
        // example, "NIF : :123456789 x" becomes ":123456789 x" and then "123456789 x", which gives
        // "123456789". "NIF: abc" gives none.
        if (rest.front() != ':') break;
        rest = strip_leading_colons(rest);
    }
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    return std::string(rest.substr(0, n));
}

// The checks run top to bottom and the first hit wins; src is the lowered icon path. A "fax" icon
// gives "other" even when the number would pass looks_like_landline, and any value holding "@"
// gives "email" whatever its icon.
std::string contact_type(std::string_view src, std::string_view value) {
    if (contains(src, "email") || contains(value, "@")) return "email";
    if (contains(src, "court") || contains(src, "morada") || contains(src, "home")) return "address";
    if (contains(src, "phone") || contains(src, "telem") || contains(src, "mobile")) return "mobile";
    if (contains(src, "www") || contains(src, "web") || value.starts_with("http")) return "website";
    if (contains(src, "fax")) return "other";
    if (looks_like_landline(value)) return "landline";
    return "other";
}

// The address of a mailto link: its text, else what follows "mailto:" in its href, trimmed.
std::string mailto_text(html::Element a) {
    std::string text = html::element_text(a);
    if (!text.empty()) return text;
    // A link without href is read as the empty href. substr(7) skips the seven characters of
    // "mailto:".
    const std::string_view href = a.attr("href").value_or("");
    if (href.starts_with("mailto:")) return std::string(html::trim(href.substr(7)));
    return {};
}

// A page fetched by absolute URL, refused unless 2xx.
Result<client::TextResponse> fetch_page(client::CitiusClient& client, const std::string& url,
                                        std::string_view page_name) {
    // Transport errors pass through unchanged. A reply with any other status becomes
    // UnexpectedResponse, naming the page, the status and the URL of the reply.
    auto page = client.get_text(url);
    if (!page) return std::move(page).error();
    if (!is_2xx(page->status)) {
        return fail(CitiusErrorCode::UnexpectedResponse, std::string(page_name) + " returned HTTP " +
                                                             std::to_string(page->status) + " at " +
                                                             page->url);
    }
    return page;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PartyContact& contact) {
    // Resetting to an empty object drops whatever j held before. "label" is written only when it
    // is set.
    j = nlohmann::ordered_json::object();
    j["type"] = contact.type;
    j["value"] = contact.value;
    if (contact.label) j["label"] = *contact.label;
}

std::string intervenientes_url(std::string_view origin, std::string_view process_id,
                               std::string_view section_id) {
    // The origin is used as given, and the path supplies the leading slash.
    std::string url(origin);
    url += "/habilus/myhabilus/i.aspx?ID=";
    url += client::percent_encode_id(process_id);
    url += "&UNO=";
    url += client::percent_encode_id(section_id);
    return url;
}

std::string party_detail_url(std::string_view origin, std::string_view party_id) {
    std::string url(origin);
    url += "/habilus/myhabilus/id.aspx?ID=";
    url += client::percent_encode_id(party_id);
    return url;
}

Result<std::vector<TreeParty>> fetch_intervenientes_tree(client::CitiusClient& client,
                                                         std::string_view process_id,
                                                         std::string_view section_id) {
    auto page = fetch_page(client, intervenientes_url(client.origin(), process_id, section_id), "i.aspx");
    if (!page) return std::move(page).error();
    // Parsing cannot fail: a page without the list gives an empty vector, not an error.
    return parse_intervenientes_tree(page->body);
}

Result<PartyDetail> fetch_party_detail(client::CitiusClient& client, std::string_view party_id) {
    auto page = fetch_page(client, party_detail_url(client.origin(), party_id), "id.aspx");
    if (!page) return std::move(page).error();
    return parse_party_detail(page->body);
}

Result<std::vector<std::string>> fetch_mandatario_emails(client::CitiusClient& client,
                                                         std::string_view process_id,
                                                         std::string_view section_id) {
    // Only the tree page can fail this call. Detail pages are fetched only for Mandatário parties.
    auto parties = fetch_intervenientes_tree(client, process_id, section_id);
    if (!parties) return std::move(parties).error();
    std::vector<std::string> addresses;
    const auto add = [&addresses](const std::string& candidate) {
        if (html::trim(candidate).empty()) return;
        for (const std::string& known : addresses) {
            if (html::ascii_iequals(known, candidate)) return;
        }
        addresses.push_back(candidate);
    };
    for (const TreeParty& party : *parties) {
        if (!is_mandatario_role(party.role)) continue;
        auto detail = fetch_party_detail(client, party.id);
        if (!detail) continue;  // an unreadable detail page only loses this party's addresses
        // The e-mail field usually repeats one of the contacts, so add is what keeps it from
        // appearing twice.
        if (detail->email) add(*detail->email);
        for (const PartyContact& contact : detail->contacts) {
            if (contact.type == "email") add(contact.value);
        }
    }
    return addresses;
}

Result<std::vector<Party>> fetch_parties(client::CitiusClient& client, std::string_view process_id,
                                         std::string_view section_id) {
    auto parties = fetch_intervenientes_tree(client, process_id, section_id);
    if (!parties) return std::move(parties).error();
    std::vector<Party> out;
    // One detail request per party, made one after another in tree order.
    out.reserve(parties->size());
    for (TreeParty& party : *parties) {
        auto fetched = fetch_party_detail(client, party.id);
        // A failed detail gives a default PartyDetail, so the party is still listed, without NIF,
        // contacts or e-mail.
        PartyDetail detail = fetched ? std::move(*fetched) : PartyDetail{};
        // party and detail are moved from because neither is read again in this iteration.
        out.push_back(Party{std::move(party.role), std::move(party.name), std::move(detail.tax_id),
                            std::move(party.id), std::move(party.parent_id),
                            std::move(detail.contacts), std::move(detail.email)});
    }
    return out;
}

std::vector<TreeParty> parse_intervenientes_tree(std::string_view html) {
    static const html::Selector interv = html::Selector::compile_or_none("ul#interv");
    std::vector<TreeParty> out;
    const auto doc = html::Document::parse(html);
    // Only the first matching list is walked; without one, out stays empty.
    if (const auto list = interv.select_first(doc)) walk_interv_list(*list, std::nullopt, out);
    return out;
}

void walk_interv_list(html::Element list, const std::optional<std::string>& parent_id,
                      std::vector<TreeParty>& out) {
    // Nested lists are walked with an explicit stack, so a deeply nested page cannot exhaust
    // the thread's stack.
    struct Frame {
        std::vector<html::Element> items;  // child elements of the list
        std::size_t next_item = 0;
        std::vector<html::Element> li_children;  // of the li being read
        std::size_t next_child = 0;
        bool in_li = false;
        std::optional<std::string> last;  // id of the last party read in this li
        std::optional<std::string> parent;
    };
    std::vector<Frame> stack;
    // The bottom frame starts outside any li, with the caller's parent_id.
    stack.push_back(Frame{list.children(), 0, {}, 0, false, std::nullopt, parent_id});
    while (!stack.empty()) {
        Frame& f = stack.back();
        // While inside an li, one child is handled per turn of the loop. f is fetched again from
        // stack.back() each turn because push_back may move the frames.
        if (f.in_li && f.next_child < f.li_children.size()) {
            const html::Element child = f.li_children[f.next_child++];
            const std::string_view tag = child.tag_name();
            if (tag == "span" && has_interv_token(child)) {
                if (auto party = parse_interv_span(child, f.parent)) {
                    f.last = party->id;
                    out.push_back(std::move(*party));
                }
            } else if (tag == "ul") {
                const auto id = child.attr("id");
                // A list whose id is "dependentes" in any ASCII case takes the id of the last
                // party read earlier in the same li, which is none if no span came before it. Any
                // other nested list keeps this frame's parent. For `<li><span id=A
                // class=interv>…</span><ul id=dependentes><li><span id=B
                // class=interv>…</span></li></ul></li>`, B gets parent A.
                std::optional<std::string> nested_parent =
                    id && html::ascii_iequals(*id, "dependentes") ? f.last : f.parent;
                stack.push_back(Frame{child.children(), 0, {}, 0, false, std::nullopt,
                                      std::move(nested_parent)});
            }
            // f is not touched after the push. When the nested frame pops, this frame resumes at
            // its next child.
            continue;
        }
        // The current li is done, or none has started yet: advance to the next li child and skip
        // other tags. last is cleared per li, so a "dependentes" list never takes a party from an
        // earlier li.
        f.in_li = false;
        while (f.next_item < f.items.size()) {
            const html::Element item = f.items[f.next_item++];
            if (item.tag_name() == "li") {
                f.li_children = item.children();
                f.next_child = 0;
                f.last.reset();
                f.in_li = true;
                break;
            }
        }
        // A frame with no li left is popped, which resumes its parent frame.
        if (!f.in_li) stack.pop_back();
    }
}

std::optional<TreeParty> parse_interv_span(html::Element span,
                                           const std::optional<std::string>& parent_id) {
    static const html::Selector label_selector = html::Selector::compile_or_none("b, strong");
    const auto raw_id = span.attr("id");
    if (!raw_id) return std::nullopt;
    // A span with no id, or one that decodes to empty, gives no party.
    std::string id = processos::decode_span_id(*raw_id);
    if (id.empty()) return std::nullopt;

    const std::string text = html::normalize_whitespace(html::element_text(span));
    std::string role;
    std::string name;
    bool labelled = false;
    // The first b or strong inside the span is the role label.
    if (const auto b = label_selector.select_first(span)) {
        const std::string raw = html::element_text(*b);
        // " Mandatário : " trims to "Mandatário :", loses its trailing colon, and is trimmed again
        // to "Mandatário".
        const std::string_view label = html::trim(strip_trailing_colons(html::trim(raw)));
        if (!label.empty()) {
            std::string rest = text;
            // The raw label text is removed once, at its first occurrence in the folded span text.
            // For "<b>Autor:</b> Nome" the text is "Autor: Nome" and the rest is " Nome".
            // Stripping white space and colons then gives the name "Nome".
            if (const auto at = rest.find(raw); at != std::string::npos) rest.erase(at, raw.size());
            name = html::normalize_whitespace(html::trim(strip_leading_colons(html::trim(rest))));
            role = std::string(label);
            labelled = true;
        }
    }
    // With no label, or an empty one, the text splits at its first colon: "Réu: Nome" gives role
    // "Réu" and name "Nome". Text without a colon becomes the name, with an empty role.
    if (!labelled) {
        if (const auto colon = text.find(':'); colon != std::string::npos) {
            role = html::normalize_whitespace(std::string_view(text).substr(0, colon));
            name = html::normalize_whitespace(std::string_view(text).substr(colon + 1));
        } else {
            name = text;
        }
    }
    if (role.empty() && name.empty()) return std::nullopt;
    return TreeParty{std::move(id), std::move(role), std::move(name), parent_id};
}

PartyDetail parse_party_detail(std::string_view html) {
    static const html::Selector rows = html::Selector::compile_or_none("table tr");
    static const html::Selector cells_selector = html::Selector::compile_or_none("td");
    static const html::Selector img_selector = html::Selector::compile_or_none("img");
    static const html::Selector link_selector = html::Selector::compile_or_none("a[href]");
    static const html::Selector mailto_selector = html::Selector::compile_or_none("a[href^='mailto:']");

    const auto doc = html::Document::parse(html);
    PartyDetail detail;
    // The NIF is searched for in the text of the whole document, not only inside the table.
    detail.tax_id = find_tax_id(doc.root().descendant_text());

    // A row counts only if it has at least two td cells and its first cell holds an img with a
    // non-empty src. The src is lowered so that contact_type can match its keywords.
    for (const html::Element row : rows.select(doc)) {
        const std::vector<html::Element> cells = cells_selector.select(row);
        if (cells.size() < 2) continue;
        const auto icon = img_selector.select_first(cells[0]);
        if (!icon) continue;
        const auto src_attr = icon->attr("src");
        if (!src_attr || src_attr->empty()) continue;
        const std::string src = html::ascii_lower(*src_attr);

        std::string value = html::element_text(cells[1]);
        // A second cell without text falls back to the text of its first link. If that is empty
        // too, it falls back to the address of a mailto href.
        if (value.empty()) {
            if (const auto link = link_selector.select_first(cells[1])) {
                value = html::element_text(*link);
                const std::string_view href = link->attr("href").value_or("");
                if (value.empty() && href.starts_with("mailto:")) value = std::string(html::trim(href.substr(7)));
            }
        }
        value = html::normalize_whitespace(value);
        if (value.empty()) continue;
        std::string type = contact_type(src, value);
        // Each e-mail row overwrites email, so the last such row wins.
        if (type == "email") detail.email = value;
        detail.contacts.push_back(PartyContact{std::move(type), std::move(value), std::nullopt});
    }

    // Used only when no row was typed "email": the first mailto link with a non-empty address
    // becomes the e-mail and is also added as a contact.
    if (!detail.email) {
        for (const html::Element a : mailto_selector.select(doc)) {
            std::string address = mailto_text(a);
            if (address.empty()) continue;
            bool known = false;
            for (const PartyContact& c : detail.contacts) known = known || (c.type == "email" && c.value == address);
            if (!known) detail.contacts.push_back(PartyContact{"email", address, std::nullopt});
            detail.email = std::move(address);
            break;
        }
    }
    return detail;
}

bool is_mandatario_role(std::string_view role) {
    std::string folded;
    folded.reserve(role.size());
    // Two-byte UTF-8 forms of a-with-accent are folded to plain a or A, so that "Mandatário" and
    // "MANDATÁRIO" both reach "mandatario" after ASCII lowering. Other bytes are copied unchanged.
    for (std::size_t i = 0; i < role.size(); ++i) {
        const auto b = static_cast<unsigned char>(role[i]);
        if (b == 0xC3 && i + 1 < role.size()) {
            const auto c = static_cast<unsigned char>(role[i + 1]);
            if (c >= 0xA0 && c <= 0xA3) {  // à á â ã
                folded.push_back('a');
                ++i;
                continue;
            }
            if (c >= 0x80 && c <= 0x83) {  // À Á Â Ã
                folded.push_back('A');
                ++i;
                continue;
            }
        }
        folded.push_back(role[i]);
    }
    // This is a prefix test after trimming, so "Mandatários" passes and so does any role that
    // merely begins with the word.
    return html::ascii_lower(html::trim(folded)).starts_with("mandatario");
}

bool looks_like_landline(std::string_view value) {
    std::size_t digits = 0;
    char first = 0;
    // Every non-digit is ignored. "21 000 00 00" has 9 digits starting with 2 and passes. "+351 21
    // 000 0000" starts with 3 and does not.
    for (char c : value) {
        if (c < '0' || c > '9') continue;
        if (digits++ == 0) first = c;
    }
    return digits >= 9 && first == '2';
}

}  // namespace citius::parties
