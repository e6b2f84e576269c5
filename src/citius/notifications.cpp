/*
 * Reads the unread-notifications page into rows. Each span whose id ends in _IdDoc starts a row;
 * the id before that suffix is the row prefix, and the other fields come from elements whose ids
 * are the prefix plus fixed suffixes, looked up in an IdIndex built once per page.
 * fetch_unread_notifications gets the page through the client, turns a non-2xx status into an
 * error and parses the body.
 */
#include "citius/notifications.h"

#include <unordered_map>

#include "citius/client.h"
#include "citius/html.h"

namespace citius::notifications {

namespace {

constexpr std::string_view kIdSuffix = "_IdDoc";

// First element of each id, in document order, with its texts: rows that share an id (or a
// page that nests its cells) read each element's text once. Ids are compared exactly, so ids
// holding quotes or backslashes find their elements too.
class IdIndex {
public:
    explicit IdIndex(const html::Document& doc) {
        static const html::Selector with_id = html::Selector::compile_or_none("[id]");
        // The [id] selector ensures attr("id") is present; try_emplace keeps the first element of
        // each id and ignores later ones.
        for (html::Element e : with_id.select(doc)) first_.try_emplace(*e.attr("id"), Entry{e, {}, {}});
    }
    // Trimmed element text of the element with this id; empty when there is none.
    const std::string& text(const std::string& id) {
        auto it = first_.find(id);
        if (it == first_.end()) return kNone;
        Entry& e = it->second;
        // Text is computed on first request and cached for repeated lookups of the same id.
        if (!e.text) e.text = html::element_text(e.element);
        return *e.text;
    }
    // The text of the first non-empty td after the td that directly holds that element.
    const std::string& processo(const std::string& id);

private:
    struct Entry {
        html::Element element;
        std::optional<std::string> text;
        std::optional<std::string> processo;
    };
    static inline const std::string kNone;
    std::unordered_map<std::string_view, Entry> first_;
};

// A linear scan for a single lookup, used where building a whole IdIndex would not pay off.
std::optional<html::Element> first_with_id(const html::Document& doc, std::string_view id) {
    static const html::Selector with_id = html::Selector::compile_or_none("[id]");
    for (html::Element e : with_id.select(doc)) {
        // An element without the attribute yields nullopt, which never equals id.
        if (e.attr("id") == id) return e;
    }
    return std::nullopt;
}

const std::string& IdIndex::processo(const std::string& id) {
    auto it = first_.find(id);
    if (it == first_.end()) return kNone;
    Entry& e = it->second;
    if (e.processo) return *e.processo;
    // The empty value is stored before searching, so a failed search is cached too and not
    // repeated.
    e.processo.emplace();
    auto cell = e.element.parent();
    // Only an element whose direct parent is a td has a processo cell.
    if (!cell || cell->tag_name() != "td") return *e.processo;
    for (const html::Node& node : cell->following_siblings()) {
        auto sibling = node.as_element();
        // Text nodes and non-td siblings are skipped; empty tds are passed over until one has
        // text.
        if (!sibling || sibling->tag_name() != "td") continue;
        std::string text = html::element_text(*sibling);
        if (!text.empty()) {
            *e.processo = std::move(text);
            break;
        }
    }
    return *e.processo;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const NotificationRow& row) {
    j = nlohmann::ordered_json::object();
    j["origem"] = row.origem;
    j["dataElaboracao"] = row.dataElaboracao;
    j["acto"] = row.acto;
    j["tribunal"] = row.tribunal;
    j["unOrg"] = row.unOrg;
    j["processo"] = row.processo;
    j["especie"] = row.especie;
    j["referencia"] = row.referencia;
}

std::optional<std::string> text_by_id(const html::Document& doc, std::string_view id) {
    auto element = first_with_id(doc, id);
    if (!element) return std::nullopt;
    return html::element_text(*element);
}

std::vector<NotificationRow> parse_notifications_grid(std::string_view page) {
    static const html::Selector spans = html::Selector::compile_or_none("span[id$='_IdDoc']");
    const auto doc = html::Document::parse(page);
    IdIndex index(doc);
    std::vector<NotificationRow> rows;
    for (html::Element span : spans.select(doc)) {
        auto id = span.attr("id");
        // The selector already matches the suffix; the check also guards the substring length
        // below.
        if (!id || !id->ends_with(kIdSuffix)) continue;
        const std::string prefix(id->substr(0, id->size() - kIdSuffix.size()));
        std::string reference = html::element_text(span);
        // A span with no text makes no row.
        if (reference.empty()) continue;

        auto text = [&](std::string_view suffix) { return index.text(prefix + std::string(suffix)); };
        NotificationRow row;
        row.origem = text("_lblOrigem");
        row.dataElaboracao = text("_DataElaboracao");
        row.acto = text("_NomeActo");
        row.tribunal = text("_NomeTribunal");
        row.unOrg = text("_DescricaoUnidadeOrganica");
        row.especie = text("_DescricaoEspecie");
        // Processo is found by position: from the td holding prefix_DescricaoUnidadeOrganica, the
        // next non-empty td, so a row lacking that element gets an empty processo.
        row.processo = html::normalize_whitespace(index.processo(prefix + "_DescricaoUnidadeOrganica"));
        row.referencia = html::normalize_whitespace(reference);
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::vector<NotificationRow>> fetch_unread_notifications(client::CitiusClient& client) {
    auto reply = client.get_text(kUnreadPath);
    if (!reply) return std::move(reply).error();
    // Any status outside 200..299, for example 302, fails with UnexpectedResponse naming the
    // status and the reply's URL.
    if (reply->status < 200 || reply->status > 299) {
        return fail(CitiusErrorCode::UnexpectedResponse,
                    "NotCitIndex.aspx returned HTTP " + std::to_string(reply->status) + " at " +
                        reply->url);
    }
    return parse_notifications_grid(reply->body);
}

}  // namespace citius::notifications
