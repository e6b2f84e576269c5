// Download of a movement's documents: the documents popup, its two select post-backs, the act
// document links and the files they are saved to.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "citius/client.h"
#include "citius/historico.h"
#include "citius/historico_internal.h"
#include "citius/html.h"

namespace citius::historico {

namespace {

constexpr std::string_view kPopupPath =
    "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=";
constexpr std::string_view kActoPath =
    "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=";
constexpr std::string_view kAttachmentsOptions =
    "select#lstAnexos option, select[name='lstAnexos'] option";
constexpr std::string_view kDocumentsOptions =
    "select#ucActoView_ucDocumentosAto_ddlDocumentos option, "
    "select[name='ucActoView$ucDocumentosAto$ddlDocumentos'] option";
constexpr std::string_view kDocumentsName = "ucActoView$ucDocumentosAto$ddlDocumentos";
constexpr std::string_view kDocumentsId = "ucActoView_ucDocumentosAto_ddlDocumentos";

bool is_ok_status(std::uint16_t status) { return status >= 200 && status <= 299; }

std::optional<std::string> first_nonempty_value(const html::Document& doc,
                                                const std::string& selector_text,
                                                bool first_only) {
    auto selector = html::Selector::compile(selector_text);
    if (!selector) return std::nullopt;
    for (html::Element e : selector->select(doc)) {
        auto value = e.attr("value");
        if (value && !value->empty()) return std::string(*value);
        if (first_only) break;
    }
    return std::nullopt;
}

}  // namespace

std::vector<SelectOption> parse_select_options(std::string_view page, std::string_view selector) {
    auto compiled = html::Selector::compile(selector);
    if (!compiled) return {};
    const auto doc = html::Document::parse(page);
    std::vector<SelectOption> options;
    for (html::Element e : compiled->select(doc)) {
        auto value = e.attr("value");
        if (!value || value->empty()) continue;
        options.push_back(SelectOption{std::string(*value),
                                       html::normalize_whitespace(html::element_text(e)),
                                       e.has_attr("selected")});
    }
    return options;
}

std::optional<std::string> selected_option_value(const html::Document& doc, std::string_view name,
                                                 std::string_view id) {
    const std::string n(name);
    const std::string i(id);
    // Only the first marked option counts; without a usable one, the first option with a value.
    if (auto v = first_nonempty_value(
            doc, "select[name='" + n + "'] option[selected], select#" + i + " option[selected]",
            true)) {
        return v;
    }
    return first_nonempty_value(doc, "select[name='" + n + "'] option, select#" + i + " option",
                                false);
}

std::optional<std::string> extract_acto_processual_w(std::string_view page) {
    static const internal::Regex acto(R"(ActoProcessual\.aspx\?w=([^'"&\s>]+))");
    auto groups = acto.first_match(page);
    if (!groups) return std::nullopt;
    return std::move((*groups)[0]);
}

std::string flattened_attachment_name(std::string_view label, std::string_view document_label,
                                      std::size_t attachments, std::size_t documents) {
    if (documents < 2) return std::string(label);
    if (attachments < 2) return std::string(document_label);
    return std::string(label) + " \u2014 " + std::string(document_label);
}

Result<std::string> select_popup_option(client::CitiusClient& client, std::string_view url,
                                        std::string_view page, std::string_view value,
                                        PopupSelect which) {
    const html::AspNetFields hidden = html::parse_aspnet_fields(page);
    const auto doc = html::Document::parse(page);
    std::string target;
    std::string attachment;
    std::string document;
    if (which == PopupSelect::Documents) {
        target = kDocumentsName;
        attachment = selected_option_value(doc, "lstAnexos", "lstAnexos").value_or("");
        document = value;
    } else {
        target = "lstAnexos";
        attachment = value;
        document = selected_option_value(doc, kDocumentsName, kDocumentsId).value_or("");
    }
    const client::FormFields fields{
        {"__EVENTTARGET", std::move(target)},
        {"__EVENTARGUMENT", ""},
        {"__LASTFOCUS", ""},
        {"__VIEWSTATE", hidden.viewstate},
        {"__VIEWSTATEGENERATOR", hidden.viewstate_generator},
        {"__EVENTVALIDATION", hidden.event_validation},
        {"lstAnexos", std::move(attachment)},
        {std::string(kDocumentsName), std::move(document)},
    };
    auto reply = client.post_form(url, fields);
    if (!reply) return std::move(reply).error();
    return std::move(reply->body);
}

Result<std::filesystem::path> download_acto_pdf(client::CitiusClient& client, std::string_view w,
                                                std::string_view reference,
                                                const std::filesystem::path& dir,
                                                std::uint32_t ordinal) {
    auto reply = client.get_bytes(std::string(kActoPath) + std::string(w));
    if (!reply) return std::move(reply).error();
    // The error test reads the bytes as UTF-8 text. Its phrases are valid UTF-8 that begin with
    // ASCII and hold no U+FFFD, so replacing invalid sequences can neither make nor break a
    // match: the raw bytes give the same answer without a decoded copy of every document.
    if (html::looks_like_erro_page(reply->bytes, reply->url)) {
        return fail(CitiusErrorCode::UnexpectedResponse, "ActoProcessual redirected to Erro.aspx");
    }
    if (!is_ok_status(reply->status) || reply->bytes.empty()) {
        return fail(CitiusErrorCode::UnexpectedResponse,
                    "ActoProcessual returned HTTP " + std::to_string(reply->status) + " (" +
                        std::to_string(reply->bytes.size()) + " bytes)");
    }
    return persist_bytes(reply->bytes, reference, ordinal, dir);
}

Result<void> DownloadCtx::push_ficheiros_or_single(std::string_view label,
                                                   std::size_t attachment_count) {
    auto save = [&](std::string_view w, std::string name) {
        // A document that cannot be saved is passed over; its ordinal goes to the next file.
        auto path = download_acto_pdf(client, w, reference, dir, ordinal);
        if (!path) return;
        attachments.push_back(DownloadedAttachment{std::move(name), std::move(*path), ordinal});
        ++ordinal;
    };

    const std::vector<SelectOption> documents =
        parse_select_options(page_html, kDocumentsOptions);
    if (documents.empty()) {
        if (auto w = extract_acto_processual_w(page_html)) save(*w, std::string(label));
        return {};
    }
    for (const SelectOption& document : documents) {
        if (!document.selected) {
            auto body = select_popup_option(client, page_url, page_html, document.value,
                                            PopupSelect::Documents);
            if (!body) return std::move(body).error();
            page_html = std::move(*body);
            if (html::looks_like_erro_page(page_html, page_url)) return {};
        }
        auto w = extract_acto_processual_w(page_html);
        if (!w) continue;
        save(*w, flattened_attachment_name(label, document.text, attachment_count,
                                           documents.size()));
    }
    return {};
}

Result<std::vector<DownloadedAttachment>> download_attachments(client::CitiusClient& client,
                                                               std::string_view w,
                                                               const std::string& reference,
                                                               const std::filesystem::path& dir) {
    auto reply = client.get_text(std::string(kPopupPath) + std::string(w));
    if (!reply) return std::move(reply).error();
    if (html::looks_like_erro_page(reply->body, reply->url)) {
        return std::vector<DownloadedAttachment>{};
    }
    if (!is_ok_status(reply->status)) {
        return fail(CitiusErrorCode::UnexpectedResponse,
                    "DocHistoricoPopup returned HTTP " + std::to_string(reply->status) + " at " +
                        reply->url);
    }
    const std::string page_url = std::move(reply->url);
    DownloadCtx ctx{client, page_url, std::move(reply->body), reference, dir, 0, {}};

    const std::vector<SelectOption> options = parse_select_options(ctx.page_html,
                                                                   kAttachmentsOptions);
    if (options.empty()) {
        if (auto done = ctx.push_ficheiros_or_single("Documento", 1); !done) {
            return std::move(done).error();
        }
        return std::move(ctx.attachments);
    }
    for (const SelectOption& option : options) {
        if (!option.selected) {
            auto body = select_popup_option(client, page_url, ctx.page_html, option.value,
                                            PopupSelect::Attachments);
            if (!body) return std::move(body).error();
            ctx.page_html = std::move(*body);
            if (html::looks_like_erro_page(ctx.page_html, page_url)) break;
        }
        if (auto done = ctx.push_ficheiros_or_single(option.text, options.size()); !done) {
            return std::move(done).error();
        }
    }
    return std::move(ctx.attachments);
}

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Names are drawn again on a clash; this many clashes in a row means something else is wrong.
constexpr int kNameAttempts = 100;

std::string errno_text(int err) { return std::generic_category().message(err); }

// Six characters from the 62 letters and digits, uniformly, from the kernel's random source.
std::optional<std::string> random_suffix(std::string& error) {
    std::string out;
    unsigned char buf[32];
    while (out.size() < 6) {
        ssize_t n = ::getrandom(buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno_text(errno);
            return std::nullopt;
        }
        for (ssize_t i = 0; i < n && out.size() < 6; ++i) {
            // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
            if (buf[i] < 248) out += kAlphabet[buf[i] % 62];
        }
    }
    return out;
}

bool write_all(int fd, std::string_view bytes, int& err) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Result<std::filesystem::path> persist_bytes(std::string_view bytes, std::string_view reference,
                                            std::uint32_t ordinal,
                                            const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return fail(CitiusErrorCode::UnexpectedResponse,
                    "failed to create attachments dir: " + ec.message());
    }
    // The reference names the file: a separator or NUL in it would place the file elsewhere.
    if (reference.find('/') != std::string_view::npos ||
        reference.find('\0') != std::string_view::npos) {
        return fail(CitiusErrorCode::UnexpectedResponse,
                    "failed to create temp file: reference is not a valid file name part");
    }
    const std::string prefix =
        "citius-" + std::string(reference) + "-" + std::to_string(ordinal) + "-";
    std::filesystem::path path;
    int fd = -1;
    int last_err = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        std::string rand_error;
        auto suffix = random_suffix(rand_error);
        if (!suffix) {
            return fail(CitiusErrorCode::UnexpectedResponse,
                        "failed to create temp file: " + rand_error);
        }
        path = dir / (prefix + *suffix + ".pdf");
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            last_err = errno;
            if (last_err == EINTR) continue;
            if (last_err != EEXIST) break;
        }
    }
    if (fd < 0) {
        return fail(CitiusErrorCode::UnexpectedResponse,
                    "failed to create temp file: " + errno_text(last_err));
    }
    int err = 0;
    bool ok = write_all(fd, bytes, err);
    // close() can be where a deferred write error shows up (network file systems): a file that
    // did not close cleanly is not kept.
    if (::close(fd) != 0 && errno != EINTR && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(path.c_str());
        return fail(CitiusErrorCode::UnexpectedResponse,
                    "failed to write temp file: " + errno_text(err));
    }
    return path;
}

}  // namespace citius::historico
