/*
 * Runs page readers, the JSON record readers and command argument decoding on arbitrary input,
 * then checks the results against the rules each reader keeps: ids and references not empty, text
 * valid UTF-8, contact types from a fixed set, JSON that serialises. A broken rule ends the
 * process through expect's abort, which libFuzzer reports as a crash. A reader that simply finds
 * nothing returns false instead. The readers share only the expect helpers and first_line.
 * kReaders pairs each reader with its name so find_reader can pick one by text.
 */
#pragma once
// What each fuzz target feeds its input to: every page reader, the JSON record reader in its
// text and parsed-value forms, and the shell's argument decoding. Each returns whether the
// reader found something (a non-empty result), which the seed test asserts for every seed, and
// aborts when a result breaks what its reader promises. Shared by fuzz/reader_fuzz.cpp and
// tests/citius/html_readers_test.cpp.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "citius/detail.h"
#include "citius/historico.h"
#include "citius/html.h"
#include "citius/notifications.h"
#include "citius/parties.h"
#include "citius/processos.h"
#include "citius/secrets.h"
#include "citius/sync.h"
#include "shell/call.h"
#include "shell/core.h"
#include "shell/json_record.h"

namespace orv_fuzz {

using citius::html::is_valid_utf8;

// Aborting is how a broken rule shows: libFuzzer records an abort as a crash and keeps the input
// that caused it.
inline void expect(bool ok) {
    if (!ok) std::abort();
}

inline void expect_text(std::string_view s) { expect(is_valid_utf8(s)); }
inline void expect_text(const std::string& s) { expect(is_valid_utf8(s)); }

inline void expect_text(const std::optional<std::string>& s) {
    if (s) expect_text(*s);
}

// Takes at most 256 bytes before the first newline. With no newline, find gives npos, so a
// 1000-byte input yields its first 256 bytes.
inline std::string first_line(std::string_view input) {
    return std::string(input.substr(0, std::min(input.find('\n'), std::size_t{256})));
}

// JSON the events carry must serialise.
template <typename T>
void expect_json(const T& value) {
    // to_json is found through the value's own type. Dumping with replace turns invalid UTF-8 into
    // a replacement character instead of throwing, so bad bytes alone do not end the run.
    nlohmann::ordered_json j;
    to_json(j, value);
    (void)j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- page readers ----

inline bool processos_tree(std::string_view input) {
    std::size_t found = 0;
    // The three span classes are read one after another into a single count, and a span of any
    // class makes the input count as found.
    for (const char* cls : {"court", "section", "process"}) {
        for (const auto& span : citius::processos::parse_tree_spans(input, cls)) {
            expect(!span.id.empty());
            expect_text(span.id);
            expect_text(span.label);
            expect_text(citius::processos::court_case_number_from_label(span.label));
            ++found;
        }
    }
    // The decoder also runs on the first line, whether or not that line looks like a span id.
    expect_text(citius::processos::decode_span_id(first_line(input)));
    return found > 0;
}

inline bool parties_tree(std::string_view input) {
    const auto parties = citius::parties::parse_intervenientes_tree(input);
    for (const auto& p : parties) {
        expect(!p.id.empty());
        // A party may lack a role or a name, but not both.
        expect(!p.role.empty() || !p.name.empty());
        expect_text(p.id);
        expect_text(p.role);
        expect_text(p.name);
        (void)citius::parties::is_mandatario_role(p.role);
    }
    return !parties.empty();
}

inline bool party_detail(std::string_view input) {
    const auto d = citius::parties::parse_party_detail(input);
    for (const auto& c : d.contacts) {
        expect(!c.value.empty());
        expect_text(c.value);
        // Contact types must be one of these six strings; any other value aborts.
        expect(c.type == "email" || c.type == "address" || c.type == "mobile" ||
               c.type == "website" || c.type == "landline" || c.type == "other");
        expect_json(c);
    }
    expect_text(d.tax_id);
    expect_text(d.email);
    (void)citius::parties::looks_like_landline(first_line(input));
    // Found when there is a contact, a tax id or an email; the two optionals count by being
    // present, even when their text is empty.
    return !d.contacts.empty() || d.tax_id || d.email;
}

inline bool case_header(std::string_view input) {
    const auto outcome = citius::detail::parse_case_header(input);
    // A skip is a result too: it must carry a readable, non-empty reason, and it counts as nothing
    // found.
    if (const auto* skip = std::get_if<citius::detail::SkipReason>(&outcome)) {
        expect(!skip->reason.empty());
        expect_text(skip->reason);
        return false;
    }
    const auto& h = std::get<citius::detail::CaseHeader>(outcome);
    // All five header fields are optional text, and any one of them being present means found.
    for (const auto* f : {&h.court, &h.court_section, &h.species, &h.action_value, &h.filed_at})
        expect_text(*f);
    return h.court || h.court_section || h.species || h.action_value || h.filed_at;
}

inline bool historico_page(std::string_view input) {
    const auto page = citius::historico::parse_historico_page(input);
    for (const auto& r : page.rows) {
        expect(!r.reference.empty());
        // References must be digits only, so one holding a space, sign or letter aborts.
        for (char c : r.reference) expect(c >= '0' && c <= '9');
        expect_text(r.date);
        expect_text(r.name);
        expect_text(r.doc_w);
        expect_text(r.destination);
        expect_text(r.party_name);
        expect_text(r.quality);
    }
    (void)citius::historico::nonempty(first_line(input));
    return !page.rows.empty();
}

inline bool notifications_grid(std::string_view input) {
    const auto rows = citius::notifications::parse_notifications_grid(input);
    for (const auto& r : rows) {
        expect(!r.referencia.empty());
        expect_text(r.processo);
        expect_text(r.referencia);
        expect_json(r);
    }
    return !rows.empty();
}

inline bool documents_popup(std::string_view input) {
    using namespace citius::historico;
    const auto attachments =
        parse_select_options(input, "select#lstAnexos option, select[name='lstAnexos'] option");
    const auto documents = parse_select_options(
        input, "select#ucActoView_ucDocumentosAto_ddlDocumentos option, "
               "select[name='ucActoView$ucDocumentosAto$ddlDocumentos'] option");
    // Both option lists are held to the same rules. flattened_attachment_name gets each option's
    // text twice, the size of its list and 2.
    for (const auto* list : {&attachments, &documents})
        for (const auto& o : *list) {
            expect(!o.value.empty());
            expect_text(o.text);
            expect_text(flattened_attachment_name(o.text, o.text, list->size(), 2));
        }
    const auto doc = citius::html::Document::parse(input);
    expect_text(selected_option_value(doc, "lstAnexos", "lstAnexos"));
    expect_text(selected_option_value(doc, "ucActoView$ucDocumentosAto$ddlDocumentos",
                                      "ucActoView_ucDocumentosAto_ddlDocumentos"));
    expect_text(extract_acto_processual_w(input));
    const auto fields = citius::html::aspnet_fields(doc);
    expect_text(fields.viewstate);
    (void)citius::html::looks_like_erro_page(input, first_line(input));
    return !attachments.empty() || !documents.empty();
}

// ---- records and arguments ----

// The records the program reads from stored or sent JSON text.
inline bool json_record(std::string_view input) {
    bool read = false;
    // A record that fails to read must say why; an empty error message aborts.
    if (auto r = shell::json::read_text(citius::sync::sync_options_record(), input)) {
        read = true;
        for (const auto& c : r->cases) expect_text(c.caseId);
    } else {
        expect(!r.error().message.empty());
    }
    // Credentials and preferences are tried on the same text, and any of the three readers
    // succeeding marks the input found.
    if (auto c = citius::secrets::parse_credentials(input)) read = true;
    if (auto p = citius::secrets::parse_preferences(input)) read = true;
    return read;
}

// The same records from a value parsed by the shell's bounded parse.
inline bool json_value(std::string_view input) {
    auto parsed = shell::json::parse_bounded(input);
    // Input the bounded parse refuses counts as nothing found. Whatever it accepts must stay
    // within the depth limit.
    if (!parsed) return false;
    expect(shell::json::within_depth(*parsed));
    bool read = false;
    if (auto r = shell::json::read_value(citius::sync::sync_options_record(), *parsed)) read = true;
    if (auto r = shell::json::read_value(citius::sync::sync_case_options_record(), *parsed)) read = true;
    (void)shell::json::read_bool(*parsed);
    (void)shell::json::read_string(*parsed);
    return read;
}

// A command call's arguments read as every type the commands ask for.
inline bool call_args(std::string_view input) {
    auto parsed = shell::json::parse_bounded(input);
    if (!parsed) return false;
    // A responder with an invented command name and the parsed value as its arguments gives a
    // CommandCall to read from.
    auto responder = std::make_shared<shell::detail::Responder>();
    responder->name = "plugin:fuzz|call";
    responder->args = *parsed;
    const shell::CommandCall call(responder);
    // Besides every key of an object, two fixed keys are always asked for, so reads of absent keys
    // are checked as well.
    std::vector<std::string> keys = {"options", "missing"};
    if (parsed->is_object())
        for (const auto& [k, v] : parsed->items()) keys.push_back(k);
    std::size_t ok = 0;
    // Counts each successful read; a failed read must carry a non-empty error.
    const auto count = [&ok](const auto& r) {
        if (r) ++ok;
        else expect(!r.error().empty());
    };
    for (const std::string& key : keys) {
        count(call.arg<bool>(key));
        count(call.arg<std::string>(key));
        count(call.arg<int>(key));
        count(call.arg<std::uint32_t>(key));
        count(call.arg<std::uint64_t>(key));
        count(call.arg<std::int64_t>(key));
        count(call.arg<std::size_t>(key));
        count(call.arg<double>(key));
        count(call.arg<std::vector<std::string>>(key));
        count(call.arg<shell::Json>(key));
        // The custom reader turns a record error into a shell Error with the same message.
        count(call.arg_with<citius::sync::SyncOptions>(key, [](const shell::Json& v) -> shell::Expected<citius::sync::SyncOptions> {
            auto r = shell::json::read_value(citius::sync::sync_options_record(), v);
            if (!r) return shell::Error{r.error().message};
            return std::move(*r);
        }));
    }
    (void)shell::from_json_value<std::vector<std::string>>(*parsed);
    (void)shell::from_json_value<std::uint16_t>(*parsed);
    // Found when at least one read of any key as any type succeeded.
    return ok > 0;
}

// Pairs a name with its reader so that a reader can be chosen by text.
struct Reader {
    const char* name;
    bool (*run)(std::string_view input);
};

inline constexpr Reader kReaders[] = {
    {"processos_tree", processos_tree},
    {"parties_tree", parties_tree},
    {"party_detail", party_detail},
    {"case_header", case_header},
    {"historico_page", historico_page},
    {"notifications_grid", notifications_grid},
    {"documents_popup", documents_popup},
    {"json_record", json_record},
    {"json_value", json_value},
    {"call_args", call_args},
};

// Linear search by exact name; an unknown name gives nullptr.
inline const Reader* find_reader(std::string_view name) {
    for (const Reader& r : kReaders)
        if (name == r.name) return &r;
    return nullptr;
}

}  // namespace orv_fuzz
