/*
 * Serves the processes pages of a Site: the court list, a text search, tree post-backs that expand
 * a court into sections and a section into processes, parties pages keyed by the ID and UNO query
 * values, and party detail pages keyed by ID. Every handler holds a shared_ptr to a const Site, so
 * the data outlives serve and is only read. Canned replies in parties_replies and detail_replies,
 * and a tree_hook result, take precedence over rendered pages. generated_site builds a large site
 * whose ids follow fixed patterns.
 */
#include "fake_portal/processos_pages.h"

namespace fake_portal::processos_pages {

namespace {

using fake_portal::html_escape;


// ASCII-only, so matching ignores case only for A–Z; accented letters must match in their exact
// case.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Strips only spaces and tabs, not newlines.
std::string trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// The posted id names this span id.
bool same_id(std::string_view posted, const std::string& id) {
    // Also accepts a posted value equal to the id after %XX decoding, with '+' first escaped to
    // %2B so it stays a literal plus. Example: an id "C%201" matches a posted "C 1".
    if (posted == id) return true;
    std::string raw;  // %XX-decoded, "+" kept
    for (char c : id) raw += c == '+' ? std::string("%2B") : std::string(1, c);
    const Pairs decoded = decode_form("v=" + raw);
    return !decoded.empty() && decoded[0].second == posted;
}

// An empty text matches everything; otherwise this is a case-insensitive substring test on the
// label.
bool matches(const Process& p, const std::string& text) {
    return text.empty() || lower(p.label).find(lower(text)) != std::string::npos;
}
// A section matches when any of its processes does, and a court when any of its sections does
// (below).
bool matches(const Section& s, const std::string& text) {
    if (text.empty()) return true;
    for (const Process& p : s.processes) {
        if (matches(p, text)) return true;
    }
    return false;
}
bool matches(const Court& c, const std::string& text) {
    if (text.empty()) return true;
    for (const Section& s : c.sections) {
        if (matches(s, text)) return true;
    }
    return false;
}

// Recurses for dependents, nesting a list with id "dependentes" inside the parent's li. Ids, roles
// and names are all escaped.
void render_parties(std::string& out, const std::vector<Party>& parties, const char* list_id) {
    out += std::string("<ul id=\"") + list_id + "\">";
    for (const Party& p : parties) {
        out += "<li><span class=\"interv\" id=\"" + html_escape(p.id) + "\"><b>" + html_escape(p.role) + ":</b> " +
               html_escape(p.name) + "</span>";
        if (!p.dependentes.empty()) render_parties(out, p.dependentes, "dependentes");
        out += "</li>";
    }
    out += "</ul>";
}

// A hook result replaces the whole reply. The text filter applies only when chkM is "True". For
// type "court", sections of the posted court that hold a matching process become "section" spans.
// For type "section", matching processes of the posted section become "process" spans. Any other
// type gives no spans. Example: type=court&court=C0 with no filter lists all five sections.
Response tree_reply(const Site& site, const Request& r) {
    if (site.tree_hook) {
        if (auto replaced = site.tree_hook(r)) return *replaced;
    }
    const std::string type = r.field("type").value_or("");
    const std::string court_id = r.field("court").value_or("");
    const std::string text =
        r.field("chkM").value_or("") == "True" ? trim_ascii(r.field("text").value_or("")) : std::string();
    std::vector<std::pair<std::string, std::string>> out;
    for (const Court& c : site.courts) {
        if (!same_id(court_id, c.id)) continue;
        for (const Section& s : c.sections) {
            if (!matches(s, text)) continue;
            if (type == "court") {
                out.emplace_back(s.id, s.label);
                continue;
            }
            if (type != "section" || !same_id(r.field("section").value_or(""), s.id)) continue;
            for (const Process& p : s.processes) {
                if (matches(p, text)) out.emplace_back(p.id, p.label);
            }
        }
    }
    return Response::html(spans(type == "court" ? "section" : "process", out));
}

// Keeps courts with at least one process matching the trimmed txtFind text, and returns each kept
// court whole with all its sections.
Response search_reply(const Site& site, const Request& r) {
    const std::string text = trim_ascii(r.field(std::string(kFormPrefix) + "txtFind").value_or(""));
    std::vector<Court> found;
    for (const Court& c : site.courts) {
        if (matches(c, text)) found.push_back(c);
    }
    return Response::html(processos_page(found, site.page));
}

// Gives the first value, or an empty string when the name is missing, so a missing key and an
// empty one look the same.
std::string query_value(const Request& r, std::string_view name) {
    for (const auto& [k, v] : r.query_fields) {
        if (k == name) return v;
    }
    return {};
}

}  // namespace

// Both id and label are escaped, and pairs keep their order.
std::string spans(std::string_view cls, const std::vector<std::pair<std::string, std::string>>& id_label) {
    std::string out;
    for (const auto& [id, label] : id_label) {
        out += "<span class=\"" + std::string(cls) + "\" id=\"" + html_escape(id) + "\">" + html_escape(label) + "</span>";
    }
    return out;
}

// __VIEWSTATE appears only when set; the generator and validation fields always appear. form_html
// is inserted as given, unescaped.
std::string processos_page(const std::vector<Court>& courts, const PageOptions& o) {
    std::string html =
        "<!DOCTYPE html><html><head><title>Processos</title></head><body>"
        "<form method=\"post\" action=\"./myhabilus.aspx\" id=\"aspnetForm\">";
    if (o.viewstate) {
        html += "<input type=\"hidden\" name=\"__VIEWSTATE\" id=\"__VIEWSTATE\" value=\"" + html_escape(*o.viewstate) + "\" />";
    }
    html += "<input type=\"hidden\" name=\"__VIEWSTATEGENERATOR\" value=\"" + html_escape(o.generator) + "\" />"
            "<input type=\"hidden\" name=\"__EVENTVALIDATION\" value=\"" + html_escape(o.validation) + "\" />" +
            o.form_html + "<div id=\"tree\">";
    std::vector<std::pair<std::string, std::string>> court_spans;
    for (const Court& c : courts) court_spans.emplace_back(c.id, c.label);
    html += spans("court", court_spans);
    return html + "</div></form></body></html>";
}

std::string parties_page(const std::vector<Party>& parties) {
    std::string html = "<!DOCTYPE html><html><head><title>Intervenientes</title></head><body><div>";
    render_parties(html, parties, "interv");
    return html + "</div></body></html>";
}

std::string detail_page(const Detail& d) {
    std::string html = "<!DOCTYPE html><html><head><title>Interveniente</title></head><body>";
    if (d.nif) html += "<p><span>NIF:</span> " + html_escape(*d.nif) + "</p>";
    html += "<table class=\"contactos\">";
    for (const Contact& c : d.contacts) {
        html += "<tr><td><img src=\"" + html_escape(c.icon) + "\" /></td><td>" + html_escape(c.value) + "</td></tr>";
    }
    return html + "</table></body></html>";
}

// Parties are keyed by the pair (ID, UNO) from the query, details by ID alone. Each lookup tries
// the canned reply first, then the rendered page, and otherwise gives a 404.
void serve(FakePortal& portal, std::shared_ptr<const Site> site) {
    portal.on("GET", std::string(kProcessosPath),
              [site](const Request&) { return Response::html(processos_page(site->courts, site->page)); });
    portal.on("POST", std::string(kProcessosPath), [site](const Request& r) { return search_reply(*site, r); });
    portal.on("POST", std::string(kTreePath), [site](const Request& r) { return tree_reply(*site, r); });
    portal.on("GET", std::string(kPartiesPath), [site](const Request& r) {
        const std::pair<std::string, std::string> key{query_value(r, "ID"), query_value(r, "UNO")};
        if (auto it = site->parties_replies.find(key); it != site->parties_replies.end()) return it->second;
        if (auto it = site->parties.find(key); it != site->parties.end()) return Response::html(parties_page(it->second));
        return Response::html("<html><body>not found</body></html>", 404);
    });
    portal.on("GET", std::string(kDetailPath), [site](const Request& r) {
        const std::string id = query_value(r, "ID");
        if (auto it = site->detail_replies.find(id); it != site->detail_replies.end()) return it->second;
        if (auto it = site->details.find(id); it != site->details.end()) return Response::html(detail_page(it->second));
        return Response::html("<html><body>not found</body></html>", 404);
    });
}

// Two courts with five sections each. Process i goes to court i % 2, section (i / 2) % 5: i = 7
// lands in "S1-3". Each process has one Autor party with `mandatarios` dependents. Each dependent
// gets a Detail under "P{i}-M{m}" with two e-mail contacts that differ only in case. Parties are
// keyed by (process id, section id), so a request must send the section id as UNO.
Site generated_site(int processes, int mandatarios) {
    Site site;
    constexpr int kCourts = 2;
    constexpr int kSections = 5;
    for (int c = 0; c < kCourts; ++c) {
        site.courts.push_back(Court{"C" + std::to_string(c), "Tribunal " + std::to_string(c), {}});
        for (int s = 0; s < kSections; ++s) {
            site.courts.back().sections.push_back(
                Section{"S" + std::to_string(c) + "-" + std::to_string(s), "Juízo " + std::to_string(s), {}});
        }
    }
    for (int i = 0; i < processes; ++i) {
        Section& section = site.courts[i % kCourts].sections[(i / kCourts) % kSections];
        const std::string id = "P" + std::to_string(i);
        section.processes.push_back(Process{id, std::to_string(i) + "/24.0T8LSB - Acção de processo comum"});
        std::vector<Party> parties{Party{id + "-A", "Autor", "Parte " + std::to_string(i), {}}};
        for (int m = 0; m < mandatarios; ++m) {
            const std::string pid = id + "-M" + std::to_string(m);
            parties.front().dependentes.push_back(Party{pid, "Mandatário", "Advogado " + std::to_string(m), {}});
            const std::string mail = "adv" + std::to_string(m) + "@escritorio" + std::to_string(i) + ".pt";
            site.details[pid] = Detail{"12345678" + std::to_string(m % 10),
                                       {{"/img/email.gif", mail},
                                        {"/img/morada.gif", "Rua do Ouro " + std::to_string(m) + ", Lisboa"},
                                        {"/img/phone.gif", "912 345 67" + std::to_string(m % 10)},
                                        {"/img/email.gif", "ADV" + std::to_string(m) + "@escritorio" + std::to_string(i) + ".pt"}}};
        }
        site.parties[{id, section.id}] = std::move(parties);
    }
    return site;
}

}  // namespace fake_portal::processos_pages
