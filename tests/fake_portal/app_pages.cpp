/*
 * Builds the fake portal's login and start pages and registers their handlers. Each GET can be
 * held at an optional Gate until the test opens it. Gate is a latch over one mutex and condition
 * variable: handlers call pass, the test calls wait_arrivals to learn that requests are parked and
 * then calls open. The login POST either redirects to the start page with the authentication
 * cookie, or for Login::Numbered re-renders the login page with a counting error.
 */
#include "fake_portal/app_pages.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace fake_portal::app_pages {

std::string login_page(bool captcha, std::string_view error) {
    std::string page =
        "<html><body><form method=\"post\" action=\"login.aspx\">"
        "<input type=\"hidden\" name=\"__VIEWSTATE\" value=\"vs/1+\">"
        "<input type=\"hidden\" name=\"__VIEWSTATEGENERATOR\" value=\"C2EE9ABB\">"
        "<input type=\"hidden\" name=\"__EVENTVALIDATION\" value=\"ev\">"
        "<input type=\"text\" name=\"txtUserName\"><input type=\"password\" name=\"txtUserPass\">";
    if (captcha) page += "<img id=\"imgCaptcha\" src=\"Captcha.aspx\">";
    if (!error.empty()) page += "<span id=\"lblError\">" + std::string(error) + "</span>";
    return page + "<input type=\"image\" name=\"ImBtnLogin\"></form></body></html>";
}

std::string entrada_page() {
    return "<html><body><h1>Bem-vindo</h1><a href=\"Processos.aspx\">Processos</a></body></html>";
}

void Gate::pass() {
    // Counting and notifying before blocking lets wait_arrivals see a held request; once open_ is
    // set it is never cleared, so every later pass returns at once.
    std::unique_lock l(mu_);
    ++arrivals_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
}

void Gate::open() {
    {
        std::lock_guard l(mu_);
        open_ = true;
    }
    // Notifying after the lock is released means woken threads need not wait for this thread to
    // drop the mutex.
    cv_.notify_all();
}

bool Gate::wait_arrivals(int count) {
    std::unique_lock l(mu_);
    // Gives false if fewer than count arrivals happen within 30 seconds.
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return arrivals_ >= count; });
}

void serve_login(FakePortal& portal, Login login, Gates gates) {
    const bool captcha = login == Login::Captcha;
    // The Gate is captured as a raw pointer, so it must outlive every request the portal serves.
    portal.on("GET", std::string(kLoginPath), [captcha, gate = gates.login](const Request&) {
        if (gate) gate->pass();
        return Response::html(login_page(captcha));
    });
    // The counter is shared, so all copies of the POST handler keep one count; the pre-increment
    // makes the first POST read "attempt 1".
    auto attempts = std::make_shared<std::atomic<int>>(0);
    portal.on("POST", std::string(kLoginPath), [login, attempts](const Request&) {
        if (login == Login::Numbered)
            return Response::html(login_page(false, "attempt " + std::to_string(++*attempts)));
        Response r = Response::redirect(std::string(kEntradaPath));
        r.set_cookie(auth_set_cookie());
        return r;
    });
    portal.on("GET", std::string(kEntradaPath), [gate = gates.entrada](const Request&) {
        if (gate) gate->pass();
        return Response::html(entrada_page());
    });
}

}  // namespace fake_portal::app_pages
