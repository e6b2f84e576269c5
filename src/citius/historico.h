#pragma once
// History of movements of one process (h.aspx and its pager) and the download of a movement's
// documents (DocHistoricoPopup.aspx, ActoProcessual.aspx) into files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "citius/error.h"

namespace citius::client {
class CitiusClient;
struct TextResponse;
}  // namespace citius::client

namespace citius::html {
class Document;
}  // namespace citius::html

namespace citius::historico {

// One movement of the history grid.
struct HistoricoRow {
    std::string date;       // as shown: day/month/year
    std::string reference;  // ASCII digits only, never empty
    std::string name;       // may be empty
    std::optional<std::string> occurred_at;
    std::optional<std::string> destination;
    std::optional<std::string> party_name;
    std::optional<std::string> quality;
    std::optional<std::string> doc_w;  // token of the documents popup; present = has documents

    bool operator==(const HistoricoRow&) const = default;
};

struct HistoricoPage {
    std::vector<HistoricoRow> rows;
    bool has_next = false;
};

// Walks stop with an error past this many pages: a pager that never ends is a portal fault.
inline constexpr std::size_t kMaxHistoricoPages = 5000;

HistoricoPage parse_historico_page(std::string_view html);

// Rows of every page, first page first, up to (not including) the first known reference. A
// reference already taken is passed over; a next page that adds no new row ends the walk.
Result<std::vector<HistoricoRow>> walk_historico(client::CitiusClient& client, std::string_view id,
                                                 std::string_view uno,
                                                 const std::unordered_set<std::string>& known);

Result<client::TextResponse> post_next_page(client::CitiusClient& client, std::string_view url,
                                            std::string_view html);

// Trimmed text, or none when absent or blank.
std::optional<std::string> nonempty(std::optional<std::string_view> text);

// ---- document download ----

struct SelectOption {
    std::string value;  // never empty
    std::string text;   // folded label
    bool selected = false;

    bool operator==(const SelectOption&) const = default;
};

struct DownloadedAttachment {
    std::string name;
    std::filesystem::path path;
    std::uint32_t ordinal = 0;
};

enum class PopupSelect { Documents, Attachments };

struct DownloadCtx {
    client::CitiusClient& client;
    const std::string& page_url;
    std::string page_html;
    const std::string& reference;
    const std::filesystem::path& dir;
    std::uint32_t ordinal = 0;
    std::vector<DownloadedAttachment> attachments;

    // Saves the documents the popup currently shows for one attachment.
    Result<void> push_ficheiros_or_single(std::string_view label, std::size_t attachment_count);
};

Result<std::vector<DownloadedAttachment>> download_attachments(client::CitiusClient& client,
                                                               std::string_view w,
                                                               const std::string& reference,
                                                               const std::filesystem::path& dir);

// The popup post-back that changes one select; the reply's body.
Result<std::string> select_popup_option(client::CitiusClient& client, std::string_view url,
                                        std::string_view html, std::string_view value,
                                        PopupSelect which);

Result<std::filesystem::path> download_acto_pdf(client::CitiusClient& client, std::string_view w,
                                                std::string_view reference,
                                                const std::filesystem::path& dir,
                                                std::uint32_t ordinal);

// Writes a new file citius-{reference}-{ordinal}-XXXXXX.pdf (mode 0600, its name taken
// exclusively), which appears under that name only once all its bytes are written.
Result<std::filesystem::path> persist_bytes(std::string_view bytes, std::string_view reference,
                                            std::uint32_t ordinal,
                                            const std::filesystem::path& dir);

std::vector<SelectOption> parse_select_options(std::string_view html, std::string_view selector);
std::optional<std::string> selected_option_value(const html::Document& doc, std::string_view name,
                                                 std::string_view id);
std::optional<std::string> extract_acto_processual_w(std::string_view html);
std::string flattened_attachment_name(std::string_view label, std::string_view document_label,
                                      std::size_t attachments, std::size_t documents);

}  // namespace citius::historico
