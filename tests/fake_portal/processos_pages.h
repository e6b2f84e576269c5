#pragma once
// The Processos page with its search form, the processes tree (TreeElements.ashx), the parties
// page (i.aspx) and the party detail pages (id.aspx), built from a small description of a site.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_portal/fake_portal.h"

namespace fake_portal::processos_pages {

inline constexpr std::string_view kProcessosPath = "/habilus/myhabilus/myhabilus.aspx";
inline constexpr std::string_view kTreePath = "/habilus/Ajax/TreeElements.ashx";
inline constexpr std::string_view kPartiesPath = "/habilus/myhabilus/i.aspx";
inline constexpr std::string_view kDetailPath = "/habilus/myhabilus/id.aspx";
inline constexpr std::string_view kFormPrefix = "ctl00$ctl00$Conteudo$cpHabilus$";

// Ids are written into the span id attributes as given (HTML-escaped); the tree answers a
// posted id that equals the id or its %XX-decoded form.
struct Process {
    std::string id;
    std::string label;
};
struct Section {
    std::string id;
    std::string label;
    std::vector<Process> processes;
};
struct Court {
    std::string id;
    std::string label;
    std::vector<Section> sections;
};

// The Processos page around the court spans.
struct PageOptions {
    std::optional<std::string> viewstate = "VS1";  // none: no __VIEWSTATE input
    std::string generator = "GEN1";
    std::string validation = "EV1";
    std::string form_html;  // extra inputs of the search form
};

struct Party {
    std::string id;
    std::string role;
    std::string name;
    std::vector<Party> dependentes;
};

struct Contact {
    std::string icon;  // img src
    std::string value;
};
struct Detail {
    std::optional<std::string> nif;
    std::vector<Contact> contacts;
};

struct Site {
    std::vector<Court> courts;
    PageOptions page;
    // Parties page of each process, by process id and section id (as posted: decoded).
    std::map<std::pair<std::string, std::string>, std::vector<Party>> parties;
    std::map<std::string, Detail> details;  // by party id
    // Replies that replace the normal ones, by the same keys.
    std::map<std::pair<std::string, std::string>, Response> parties_replies;
    std::map<std::string, Response> detail_replies;
    // Called for every tree POST; a response replaces the tree's own.
    std::function<std::optional<Response>(const Request&)> tree_hook;
};

std::string processos_page(const std::vector<Court>& courts, const PageOptions& options = {});
// A fragment of spans of one class.
std::string spans(std::string_view cls, const std::vector<std::pair<std::string, std::string>>& id_label);
// "<b>Role:</b> Name" spans in ul#interv, dependentes in nested "dependentes" lists.
std::string parties_page(const std::vector<Party>& parties);
std::string detail_page(const Detail& detail);

// GET and POST myhabilus.aspx, POST TreeElements.ashx, GET i.aspx and id.aspx. The search POST
// answers the courts holding a process whose label contains the posted txtFind (trimmed, ASCII
// case folded); a tree request with chkM "True" and a text lists only the matching sections and
// processes. Unknown processes and parties answer 404.
void serve(FakePortal& portal, std::shared_ptr<const Site> site);

// A site of `processes` processes spread over 2 courts of 5 sections, each process with one
// Autor and `mandatarios` Mandatário parties, each Mandatário with a detail page of four
// contacts (two e-mails).
Site generated_site(int processes, int mandatarios);

}  // namespace fake_portal::processos_pages
