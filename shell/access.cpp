#include "shell/access.h"

namespace shell {

Decision allow_main_window(std::string_view, const Caller& caller) {
    Decision d;
    d.verdict = caller.window == "main" ? Verdict::Granted : Verdict::Refused;
    return d;
}

}  // namespace shell
