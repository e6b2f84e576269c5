// Download of a movement's documents: the documents popup, its two select post-backs, the act
// document links and the files they are saved to.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
// Documents are written in pieces of this size.
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;

std::string errno_text(int err) { return std::generic_category().message(err); }

// A descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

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

// Writes every byte and syncs them to the disk; the errno of the first failure, or 0.
int write_and_sync(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const std::size_t piece = std::min(kWriteChunk, bytes.size() - written);
        ssize_t n = ::write(fd, bytes.data() + written, piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<std::size_t>(n);
        if (internal::writer_seams.after_write) internal::writer_seams.after_write(written);
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Links the unnamed file `fd` into the folder as `name`. /proc/self/fd is the form that needs
// no privilege; the direct AT_EMPTY_PATH form is the resort where /proc is not mounted.
int link_unnamed(int fd, int dir, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return errno;
    return ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// Gives the named temporary file `from` the final name `to` unless `to` exists. Without
// RENAME_NOREPLACE in the file system, a hard link and the removal of the old name do the same.
int publish_named(int dir, const std::string& from, const std::string& to) {
    if (!internal::writer_seams.without_rename_noreplace) {
        if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    }
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
    ::unlinkat(dir, from.c_str(), 0);
    return 0;
}

Result<std::string> draw_name(std::string_view prefix, std::string_view suffix) {
    std::string error;
    auto random = random_suffix(error);
    if (!random) {
        return fail(CitiusErrorCode::UnexpectedResponse, "failed to create temp file: " + error);
    }
    return std::string(prefix) + *random + std::string(suffix);
}

// Draws names until `attempt` (one try: 0 or an errno) succeeds with one that is not taken yet.
template <typename Attempt>
Result<std::string> under_fresh_name(std::string_view prefix, std::string_view suffix,
                                     Attempt attempt) {
    int err = EEXIST;
    for (int tries = 0; tries < kNameAttempts && (err == EEXIST || err == EINTR); ++tries) {
        auto name = draw_name(prefix, suffix);
        if (!name) return std::move(name).error();
        err = attempt(*name);
        if (err == 0) return std::move(*name);
    }
    return fail(CitiusErrorCode::UnexpectedResponse, "failed to create temp file: " + errno_text(err));
}

Result<std::string> write_failure(int err) {
    return fail(CitiusErrorCode::UnexpectedResponse, "failed to write temp file: " + errno_text(err));
}

// The document in an unnamed file of the folder, linked to its final name once complete.
Result<std::string> write_unnamed(const Fd& dir, const Fd& file, std::string_view bytes,
                                  const std::string& prefix) {
    if (int err = write_and_sync(file.get(), bytes)) return write_failure(err);
    return under_fresh_name(prefix, ".pdf", [&](const std::string& name) {
        return link_unnamed(file.get(), dir.get(), name);
    });
}

// Where the file system has no unnamed files: a hidden temporary name, created exclusively and
// renamed once complete. Only a process that ends part-way leaves it behind.
Result<std::string> write_named(const Fd& dir, std::string_view bytes, const std::string& prefix) {
    int fd = -1;
    auto temp = under_fresh_name("." + prefix, ".part", [&](const std::string& name) {
        fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        return fd >= 0 ? 0 : errno;
    });
    if (!temp) return temp;
    const Fd file(fd);
    Result<std::string> name = [&]() -> Result<std::string> {
        if (int err = write_and_sync(file.get(), bytes)) return write_failure(err);
        return under_fresh_name(prefix, ".pdf", [&](const std::string& final_name) {
            return publish_named(dir.get(), *temp, final_name);
        });
    }();
    if (!name) ::unlinkat(dir.get(), temp->c_str(), 0);
    return name;
}

}  // namespace

namespace internal {
WriterSeams writer_seams;
}  // namespace internal

// The document appears under its final name only once all its bytes are on the disk: it is
// written into an unnamed file in the folder and then linked to a fresh name, so a process
// that ends part-way leaves no file behind.
Result<std::filesystem::path> persist_bytes(std::string_view bytes, std::string_view reference,
                                            std::uint32_t ordinal,
                                            const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return fail(CitiusErrorCode::UnexpectedResponse,
                    "failed to create attachments dir: " + ec.message());
    }
    // The folder is trusted by its name, which may be a link to a folder (the documents kept
    // on another disk); every file is then made beneath this descriptor.
    const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        return fail(CitiusErrorCode::UnexpectedResponse,
                    "failed to create attachments dir: " + errno_text(errno));
    }
    // The reference names the file: a separator or NUL in it would place the file elsewhere.
    if (reference.find('/') != std::string_view::npos ||
        reference.find('\0') != std::string_view::npos) {
        return fail(CitiusErrorCode::UnexpectedResponse,
                    "failed to create temp file: reference is not a valid file name part");
    }
    const std::string prefix =
        "citius-" + std::string(reference) + "-" + std::to_string(ordinal) + "-";

    Result<std::string> name = [&]() -> Result<std::string> {
        if (!internal::writer_seams.without_tmpfile) {
            const Fd file(::openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
            if (file) return write_unnamed(folder, file, bytes, prefix);
            // EISDIR: a kernel that does not know O_TMPFILE; EOPNOTSUPP: a file system without it.
            if (errno != EOPNOTSUPP && errno != EISDIR) {
                return fail(CitiusErrorCode::UnexpectedResponse,
                            "failed to create temp file: " + errno_text(errno));
            }
        }
        return write_named(folder, bytes, prefix);
    }();
    if (!name) return std::move(name).error();
    return dir / *name;
}

}  // namespace citius::historico
