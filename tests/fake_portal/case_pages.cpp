/*
 * Generates the fake portal's case pages and registers handlers for their GETs and post-backs. The
 * pages are the error page, the paged movement history, the documents popup with its attachment
 * and document selects, PDF bodies and the notifications grid. The popup POST reads the chosen
 * attachment and document back from the option values that render_popup writes ("anx<i>",
 * "doc<a>-<j>"). The document GET decodes the "A<a>D<d>" value from the popup's link. History
 * pages are prebuilt strings, and the POST picks the next one from the posted pindex field.
 * Handlers share their data through captured shared_ptrs, including an atomic count of popup
 * POSTs.
 */
#include "fake_portal/case_pages.h"

#include <charconv>
#include <cstdio>

namespace fake_portal::case_pages {

namespace {

// Used both as the select's name and as the __EVENTTARGET the POST handler compares against, so
// rendering and parsing agree.
constexpr std::string_view kDocumentsName = "ucActoView$ucDocumentosAto$ddlDocumentos";

using fake_portal::html_escape;


// The number after `prefix` in `text`, or -1.
int number_after(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return -1;
    text.remove_prefix(prefix.size());
    int n = -1;
    // The whole remainder must parse, so "anx", "anx1x" or an empty text give -1. from_chars also
    // accepts a leading minus, which callers then reject as below 0. With an empty prefix this is
    // a plain integer parse. Example: ("doc0-1", "doc0-") gives 1.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return -1;
    return n;
}

std::string field_or_empty(const Request& r, std::string_view name) {
    // A missing field becomes an empty string, which number_after turns into -1.
    return r.field(name).value_or("");
}

std::string render_popup(const Popup& p, int a, int d) {
    // Putting "a-d" into the view state and event validation gives each popup state distinct
    // hidden values, e.g. a=1, d=0 gives "VS1-0" and "EV1-0".
    const std::string state = std::to_string(a) + "-" + std::to_string(d);
    std::string html =
        "<!DOCTYPE html><html><head><title>Documentos do acto</title></head><body>"
        "<form method=\"post\" action=\"./DocHistoricoPopup.aspx\" id=\"form1\">"
        "<input type=\"hidden\" name=\"__EVENTTARGET\" id=\"__EVENTTARGET\" value=\"\" />"
        "<input type=\"hidden\" name=\"__VIEWSTATE\" value=\"VS" + state + "\" />"
        "<input type=\"hidden\" name=\"__VIEWSTATEGENERATOR\" value=\"GEN\" />"
        "<input type=\"hidden\" name=\"__EVENTVALIDATION\" value=\"EV" + state + "\" />\n";
    if (p.attachments_select) {
        html += "<select name=\"lstAnexos\" id=\"lstAnexos\" "
                "onchange=\"__doPostBack('lstAnexos','')\">";
        for (std::size_t i = 0; i < p.attachments.size(); ++i) {
            html += "<option ";
            if (static_cast<int>(i) == a) html += "selected=\"selected\" ";
            html += "value=\"anx" + std::to_string(i) + "\">" + html_escape(p.attachments[i].label) +
                    "</option>";
        }
        html += "</select>\n";
    }
    // at throws std::out_of_range for a bad attachment index, so the initial GET, which renders
    // attachment 0, needs at least one attachment.
    const auto& docs = p.attachments.at(static_cast<std::size_t>(a)).documents;
    if (p.documents_select) {
        html += "<select name=\"" + std::string(kDocumentsName) +
                "\" id=\"ucActoView_ucDocumentosAto_ddlDocumentos\">";
        for (std::size_t j = 0; j < docs.size(); ++j) {
            html += "<option ";
            if (static_cast<int>(j) == d) html += "selected=\"selected\" ";
            html += "value=\"doc" + std::to_string(a) + "-" + std::to_string(j) + "\">" +
                    html_escape(docs[j].label) + "</option>";
        }
        html += "</select>\n";
    }
    // The lnkDoc link is written only when d names a real document, so an attachment with no
    // documents renders without it.
    if (static_cast<std::size_t>(d) < docs.size()) {
        html += "<a id=\"lnkDoc\" href=\"ActoProcessual.aspx?w=A" + std::to_string(a) + "D" +
                std::to_string(d) + "&amp;t=1\" target=\"_blank\">abrir</a>";
    }
    return html + "</form></body></html>";
}

}  // namespace

std::string erro_page() {
    return "<html><head><title>CITIUS - Erro inesperado</title></head><body>"
           "<p>Não foi possível processar o pedido.</p></body></html>";
}

void serve_erro(FakePortal& portal) {
    portal.on("GET", std::string(kErroPath), Response::html(erro_page()));
}

std::string history_page(const std::vector<HistoryRow>& rows, int page_index, bool has_next) {
    const std::string n = std::to_string(page_index);
    // page_index goes into the hidden fields and pindex so the POST knows which page it came from;
    // the visible pager label is 1-based.
    std::string html =
        "<!DOCTYPE html><html><body><form method=\"post\" action=\"h.aspx\" id=\"form1\">"
        "<input type=\"hidden\" name=\"__VIEWSTATE\" value=\"HVS" + n + "\" />"
        "<input type=\"hidden\" name=\"__VIEWSTATEGENERATOR\" value=\"HGEN\" />"
        "<input type=\"hidden\" name=\"__EVENTVALIDATION\" value=\"HEV" + n + "\" />\n"
        "<table id=\"dgHist\" class=\"grid\">\n"
        "<tr class=\"cab\"><td>Data</td><td>Refer&ecirc;ncia</td><td>Docs</td><td>Acto</td>"
        "<td>Destino</td><td>Parte</td><td>Qualidade</td></tr>\n";
    for (const HistoryRow& r : rows) {
        html += "<tr><td>" + html_escape(r.date) + "</td><td>" + html_escape(r.reference) + "</td><td>";
        if (r.doc_w) {
            html += "<a href=\"javascript:void(0)\" onclick=\"window.open('"
                    "DocHistoricoPopup.aspx?w=" + html_escape(*r.doc_w) + "&amp;o=1')\">(2)</a>";
        }
        html += "</td><td>" + html_escape(r.name) +
                "</td><td>Mandat&aacute;rio</td><td>Parte &nbsp;A</td><td>Autor</td></tr>\n";
    }
    html += "</table>"
            "<input type=\"hidden\" name=\"txtLID\" value=\"L" + n + "\" />"
            "<input type=\"hidden\" name=\"txtFID\" value=\"F" + n + "\" />"
            "<input type=\"hidden\" name=\"pindex\" value=\"" + n + "\" />";
    // The next-page button appears only when has_next is set; the POST handler refuses any post
    // without its click coordinate.
    if (has_next) {
        html += "<input type=\"image\" name=\"btnPSeguinte\" id=\"btnPSeguinte\" src=\"seg.gif\" />";
    }
    return html + "<span class=\"pager\">P&aacute;gina " + std::to_string(page_index + 1) +
           "</span></form></body></html>";
}

std::vector<HistoryRow> numbered_rows(int first, int count) {
    std::vector<HistoryRow> rows;
    for (int k = 0; k < count; ++k) {
        char date[16];
        // The day cycles 1 to 28 and the month 1 to 12: k=0 gives "01/01/2024" and k=28 gives
        // "01/02/2024".
        std::snprintf(date, sizeof date, "%02d/%02d/2024", 1 + k % 28, 1 + (k / 28) % 12);
        const std::string ref = std::to_string(first + k);
        // Only even k get a documents popup key. With first=100, k=0 has "W100" and k=1 (ref
        // "101") has none.
        rows.push_back({date, ref, "Acto " + ref,
                        k % 2 == 0 ? std::optional<std::string>("W" + ref) : std::nullopt});
    }
    return rows;
}

void serve_history(FakePortal& portal, std::vector<std::string> pages, Pager pager) {
    // One const copy of the pages is shared by both handlers; at(0) throws if no pages were given.
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(pages));
    portal.on("GET", std::string(kHistoryPath),
              [shared](const Request&) { return Response::html(shared->at(0)); });
    portal.on("POST", std::string(kHistoryPath), [shared, pager](const Request& r) {
        // An image input submits its name with ".x" and ".y", so this accepts only the next-page
        // button's post-back.
        if (!r.field("btnPSeguinte.x")) return Response::html("unexpected post", 400);
        const int index = number_after(field_or_empty(r, "pindex"), "");
        if (index < 0) return Response::html("bad pindex", 400);
        // Past the last page, Pager::Advance answers an empty page with index+1 and no next
        // button. Any other pager wraps, e.g. with 3 pages and pindex 2, next is 3, which becomes
        // 0.
        std::size_t next = static_cast<std::size_t>(index) + 1;
        if (next >= shared->size()) {
            if (pager == Pager::Advance) return Response::html(history_page({}, index + 1, false));
            next %= shared->size();
        }
        return Response::html((*shared)[next]);
    });
}

std::string pdf_bytes(std::size_t size, int seed) {
    // The body starts with "%PDF-1.4", which the end-to-end handler test reads back as the first 8
    // bytes.
    std::string bytes = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    // xorshift32 from the seed makes the bytes depend only on size and seed, so tests can rebuild
    // the expected body with pdf_bytes; different seeds give different streams.
    std::uint32_t x = 2463534242u ^ static_cast<std::uint32_t>(seed);
    while (bytes.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes += static_cast<char>(x & 0xFF);
    }
    // Also truncates when size is shorter than the header: size 4 gives "%PDF".
    bytes.resize(size);
    return bytes;
}

Response pdf(std::size_t size, int seed) {
    Response r;
    r.body = pdf_bytes(size, seed);
    r.content_type = "application/pdf";
    return r;
}

Response broken_reply() {
    Response r = Response::html(std::string(256, 'x'));
    r.stall_after_bytes = 0;
    return r;
}

void serve_popup(FakePortal& portal, Popup popup) {
    auto p = std::make_shared<const Popup>(std::move(popup));
    // Counts every POST from 0, including those a post_hook replaces, and hands that index to the
    // hook.
    auto posts = std::make_shared<std::atomic<int>>(0);
    portal.on("GET", std::string(kPopupPath),
              [p](const Request&) { return Response::html(render_popup(*p, 0, 0)); });
    portal.on("POST", std::string(kPopupPath), [p, posts](const Request& r) {
        const int post = posts->fetch_add(1);
        if (p->post_hook) {
            // A hook that returns a response skips all of the normal form handling.
            if (auto replaced = p->post_hook(post, r)) return *replaced;
        }
        const std::string target = field_or_empty(r, "__EVENTTARGET");
        const std::string anexo = field_or_empty(r, "lstAnexos");
        // With no lstAnexos field, as when the popup has no attachment select, attachment 0 is
        // assumed.
        int a = anexo.empty() ? 0 : number_after(anexo, "anx");
        int d = 0;
        if (target == kDocumentsName) {
            const std::string doc = field_or_empty(r, kDocumentsName);
            // The posted document must belong to the current attachment: for a=1 only "doc1-<j>"
            // parses. Any other target except lstAnexos is refused, and an attachment change
            // resets d to 0.
            d = number_after(doc, "doc" + std::to_string(a) + "-");
        } else if (target != "lstAnexos") {
            return Response::html("unexpected post-back target", 400);
        }
        // This also catches the -1 that number_after gives for a value it cannot parse.
        if (a < 0 || static_cast<std::size_t>(a) >= p->attachments.size() || d < 0 ||
            static_cast<std::size_t>(d) >= p->attachments[static_cast<std::size_t>(a)].documents.size()) {
            return Response::html("unknown option", 400);
        }
        return Response::html(render_popup(*p, a, d));
    });
    portal.on("GET", std::string(kActoPath), [p](const Request& r) {
        // Takes the first query field whatever its name; the popup's link puts w first.
        const std::string w = r.query_fields.empty() ? "" : r.query_fields.front().second;
        int a = -1, d = -1;
        // "A0D1" gives a=0, d=1. The stored reply is returned as it stands, so a document can
        // answer with pdf() or broken_reply().
        if (std::sscanf(w.c_str(), "A%dD%d", &a, &d) != 2 || a < 0 || d < 0 ||
            static_cast<std::size_t>(a) >= p->attachments.size() ||
            static_cast<std::size_t>(d) >= p->attachments[static_cast<std::size_t>(a)].documents.size()) {
            return Response::html("no such document", 404);
        }
        return p->attachments[static_cast<std::size_t>(a)].documents[static_cast<std::size_t>(d)].reply;
    });
}

std::string notifications_grid(const std::vector<Notification>& rows) {
    std::string html =
        "<!DOCTYPE html><html><body><form id=\"form1\"><table id=\"gvNotCit\">"
        "<tr><th>Origem</th><th>Data</th><th>Acto</th><th>Tribunal</th><th>Unidade</th>"
        "<th>Processo</th><th>Esp&eacute;cie</th><th>Ref.</th></tr>\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Row IDs start at ctl2: i=0 gives "gvNotCit_ctl2_lblOrigem".
        const std::string p = "gvNotCit_ctl" + std::to_string(i + 2);
        html += "<tr><td><span id=\"" + p + "_lblOrigem\">Tribunal</span></td>"
                "<td><span id=\"" + p + "_DataElaboracao\">12-03-2024</span></td>"
                "<td><span id=\"" + p + "_NomeActo\">Notifica&ccedil;&atilde;o</span></td>"
                "<td><span id=\"" + p + "_NomeTribunal\">Comarca de Lisboa</span></td>"
                "<td><span id=\"" + p + "_DescricaoUnidadeOrganica\">Ju&iacute;zo Local</span></td>"
                "<td> " + html_escape(rows[i].processo) + " </td>"
                "<td><span id=\"" + p + "_DescricaoEspecie\">A&ccedil;&atilde;o Comum</span></td>"
                "<td><span id=\"" + p + "_IdDoc\">" + html_escape(rows[i].referencia) + "</span></td></tr>\n";
    }
    return html + "</table></form></body></html>";
}

std::string notifications_grid(int count) {
    std::vector<Notification> rows;
    // count 2 gives processos "0/24.0T8LSB" and "1/24.0T8LSB" with references "100000" and
    // "100001"; count 0 gives only the header row.
    for (int i = 0; i < count; ++i) rows.push_back({std::to_string(i) + "/24.0T8LSB", std::to_string(100000 + i)});
    return notifications_grid(rows);
}

}  // namespace fake_portal::case_pages
