/*
 * Matches glob patterns for labels and scopes, and supplies the interim authority that grants a
 * command only to the window labelled "main".
 */
#include "shell/access.h"

namespace shell {

bool glob_match(std::string_view p, std::string_view t, bool within_segment) {
    std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (pi < p.size() && (p[pi] == t[ti] || (p[pi] == '?' && !(within_segment && t[ti] == '/')))) {
            ++pi;
            ++ti;
        } else if (star != std::string_view::npos && !(within_segment && t[mark] == '/')) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

Decision allow_main_window(std::string_view, const Caller& caller) {
    Decision d;
    d.verdict = caller.window == "main" ? Verdict::Granted : Verdict::Refused;
    return d;
}

}  // namespace shell
