#pragma once
// Case pages of the portal: the history with its pager, the documents popup with its two
// post-backs and the act documents it links to, and generators for large grids.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_portal/fake_portal.h"

namespace fake_portal::case_pages {

inline constexpr std::string_view kDetailPath = "/habilus/myhabilus/dp.aspx";
inline constexpr std::string_view kHistoryPath = "/habilus/myhabilus/h.aspx";
inline constexpr std::string_view kNotificationsPath =
    "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx";
inline constexpr std::string_view kPopupPath =
    "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx";
inline constexpr std::string_view kActoPath =
    "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx";
inline constexpr std::string_view kErroPath = "/habilus/Erro.aspx";

// The portal's error page (served at kErroPath by serve_erro).
std::string erro_page();
void serve_erro(FakePortal& portal);

// ---- history ----

struct HistoryRow {
    std::string date;
    std::string reference;
    std::string name;
    std::optional<std::string> doc_w;
};

// A history page: the "dgHist" grid with its header row, the pager's hidden fields (pindex =
// page_index) and, when has_next, the next-page button.
std::string history_page(const std::vector<HistoryRow>& rows, int page_index, bool has_next);
// `count` rows with references first, first + 1, ...; every other row has a document link.
std::vector<HistoryRow> numbered_rows(int first, int count);

enum class Pager {
    Advance,  // the post of page i answers page i + 1 (past the last: an empty grid)
    Wrap,     // past the last page the pager starts again at the first
};

// GET h.aspx answers pages[0]; a next-page POST answers the page after the posted "pindex".
void serve_history(FakePortal& portal, std::vector<std::string> pages,
                   Pager pager = Pager::Advance);

// ---- documents popup ----

struct ActoDocument {
    std::string label;
    Response reply;  // what ActoProcessual.aspx answers for this document
};

struct Attachment {
    std::string label;
    std::vector<ActoDocument> documents;
};

struct Popup {
    std::vector<Attachment> attachments;
    bool attachments_select = true;  // render "lstAnexos"
    bool documents_select = true;    // render the documents select
    // Called with the 0-based number of each post-back; a response replaces the popup's own.
    std::function<std::optional<Response>(int post, const Request&)> post_hook;
};

// A PDF-looking document reply of `size` bytes whose content depends on `seed`.
Response pdf(std::size_t size, int seed);
std::string pdf_bytes(std::size_t size, int seed);

// Serves the popup (attachment 0 and its document 0 selected when first fetched), its
// post-backs, and ActoProcessual.aspx for the token "A{a}D{d}" of each document.
void serve_popup(FakePortal& portal, Popup popup);

// A response whose body breaks off after the headers: a transport failure for the client.
Response broken_reply();

// ---- notifications ----

struct Notification {
    std::string processo;
    std::string referencia;
};
// The unread grid with these rows.
std::string notifications_grid(const std::vector<Notification>& rows);
// The unread grid with `count` rows (references 100000 + i, case numbers "{i}/24.0T8LSB").
std::string notifications_grid(int count);

}  // namespace fake_portal::case_pages
