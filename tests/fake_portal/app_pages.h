#pragma once
// Portal pages for the application's own tests: a login that works, one that demands a
// CAPTCHA, one that refuses with a numbered error, and a gate that holds the start page.

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "fake_portal/fake_portal.h"

namespace fake_portal::app_pages {

inline constexpr std::string_view kLoginPath = "/habilus/myhabilus/login.aspx";
inline constexpr std::string_view kEntradaPath = "/habilus/myhabilus/Entrada.aspx";

// The login page: the ASP.NET fields and the two text boxes; `captcha` adds a CAPTCHA image;
// `error` (when not empty) is the portal's error span.
std::string login_page(bool captcha = false, std::string_view error = {});
std::string entrada_page();

// Holds requests until opened; tells how many are held or have passed.
class Gate {
public:
    void pass();  // called by a handler: waits until open
    void open();
    // Waits until `count` requests have reached the gate (false after 30 s).
    bool wait_arrivals(int count);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int arrivals_ = 0;
};

enum class Login {
    Works,     // POST sets the authentication cookie and redirects to the start page
    Captcha,   // the login page shows a CAPTCHA
    Numbered,  // the n-th POST answers the login page with the error "attempt n"
};

struct Gates {
    Gate* login = nullptr;    // every login-page GET waits here first
    Gate* entrada = nullptr;  // every start-page GET waits here first
};

// Serves the login page, its POST and the start page.
void serve_login(FakePortal& portal, Login login, Gates gates = {});

}  // namespace fake_portal::app_pages
