#pragma once
// The unread notifications grid (NotCitIndex.aspx?Lidas=0).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "citius/error.h"

namespace citius::client {
class CitiusClient;
}

namespace citius::html {
class Document;
}

namespace citius::notifications {

inline constexpr std::string_view kUnreadPath =
    "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0";

// One unread notification; every field present, possibly empty.
struct NotificationRow {
    std::string origem;
    std::string dataElaboracao;
    std::string acto;
    std::string tribunal;
    std::string unOrg;
    std::string processo;
    std::string especie;
    std::string referencia;

    bool operator==(const NotificationRow&) const = default;
};

// {"origem", "dataElaboracao", "acto", "tribunal", "unOrg", "processo", "especie", "referencia"}
void to_json(nlohmann::ordered_json& j, const NotificationRow& row);

Result<std::vector<NotificationRow>> fetch_unread_notifications(client::CitiusClient& client);

std::vector<NotificationRow> parse_notifications_grid(std::string_view html);

// Trimmed text of the first element whose id attribute equals id exactly; none when there is
// none. An element without text gives the empty text.
std::optional<std::string> text_by_id(const html::Document& doc, std::string_view id);

}  // namespace citius::notifications
