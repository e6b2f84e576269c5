#include "citius/notifications.h"

#include <unordered_map>

#include "citius/client.h"
#include "citius/html.h"

namespace citius::notifications {

namespace {

constexpr std::string_view kIdSuffix = "_IdDoc";

// First element of each id, in document order. Ids are compared exactly, so ids holding quotes
// or backslashes find their elements too.
class IdIndex {
public:
    explicit IdIndex(const html::Document& doc) {
        static const html::Selector with_id = html::Selector::compile_or_none("[id]");
        for (html::Element e : with_id.select(doc)) first_.try_emplace(*e.attr("id"), e);
    }
    std::optional<html::Element> find(const std::string& id) const {
        auto it = first_.find(id);
        if (it == first_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::unordered_map<std::string_view, html::Element> first_;
};

std::optional<html::Element> first_with_id(const html::Document& doc, std::string_view id) {
    static const html::Selector with_id = html::Selector::compile_or_none("[id]");
    for (html::Element e : with_id.select(doc)) {
        if (e.attr("id") == id) return e;
    }
    return std::nullopt;
}

std::string text_or_empty(const std::optional<html::Element>& e) {
    return e ? html::element_text(*e) : std::string();
}

// First non-empty td after the td that directly holds `unorg`.
std::string processo_cell_text(const std::optional<html::Element>& unorg) {
    if (!unorg) return {};
    auto cell = unorg->parent();
    if (!cell || cell->tag_name() != "td") return {};
    for (const html::Node& node : cell->following_siblings()) {
        auto sibling = node.as_element();
        if (!sibling || sibling->tag_name() != "td") continue;
        std::string text = html::element_text(*sibling);
        if (!text.empty()) return text;
    }
    return {};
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
    const IdIndex index(doc);
    std::vector<NotificationRow> rows;
    for (html::Element span : spans.select(doc)) {
        auto id = span.attr("id");
        if (!id || !id->ends_with(kIdSuffix)) continue;
        const std::string prefix(id->substr(0, id->size() - kIdSuffix.size()));
        std::string reference = html::element_text(span);
        if (reference.empty()) continue;

        auto lookup = [&](std::string_view suffix) {
            return index.find(prefix + std::string(suffix));
        };
        NotificationRow row;
        row.origem = text_or_empty(lookup("_lblOrigem"));
        row.dataElaboracao = text_or_empty(lookup("_DataElaboracao"));
        row.acto = text_or_empty(lookup("_NomeActo"));
        row.tribunal = text_or_empty(lookup("_NomeTribunal"));
        const auto unorg = lookup("_DescricaoUnidadeOrganica");
        row.unOrg = text_or_empty(unorg);
        row.especie = text_or_empty(lookup("_DescricaoEspecie"));
        row.processo = html::normalize_whitespace(processo_cell_text(unorg));
        row.referencia = html::normalize_whitespace(reference);
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::vector<NotificationRow>> fetch_unread_notifications(client::CitiusClient& client) {
    auto reply = client.get_text(kUnreadPath);
    if (!reply) return std::move(reply).error();
    if (reply->status < 200 || reply->status > 299) {
        return fail(CitiusErrorCode::UnexpectedResponse,
                    "NotCitIndex.aspx returned HTTP " + std::to_string(reply->status) + " at " +
                        reply->url);
    }
    return parse_notifications_grid(reply->body);
}

}  // namespace citius::notifications
