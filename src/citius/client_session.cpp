// The login and the session check: the portal is an ASP.NET site with forms authentication, so a
// session is usable when the authentication cookie is in the jar and the start page opens
// without a detour to the login page.

#include <string>

#include "citius/client.h"
#include "citius/client_body.h"
#include "citius/html.h"
#include "citius/html_text.h"
#include "citius/secrets.h"

namespace citius::client {

namespace {

CitiusError captcha_required() {
    return fail(CitiusErrorCode::CaptchaRequired,
                "CITIUS requires a CAPTCHA; automated login is not possible");
}

CitiusError not_authenticated() {
    return fail(CitiusErrorCode::InvalidCredentials,
                "session is not authenticated (redirected to login)");
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

Result<void> CitiusClient::ensure_session() {
    auto credentials = secrets::load();
    if (!credentials) return std::move(credentials).error();
    if (!credentials->has_value()) {
        return fail(CitiusErrorCode::NotConfigured, "CITIUS credentials are not configured");
    }
    return ensure_session_with(**credentials);
}

Result<void> CitiusClient::ensure_session_with(const secrets::CitiusCredentials& credentials) {
    if (logged_in() && has_auth_cookie()) {
        if (verify_entrada()) return {};
        // A failed check only means the session is gone: log in afresh.
        reset();
    }
    return login(credentials);
}

Result<void> CitiusClient::login(const secrets::CitiusCredentials& credentials) {
    reset();
    const std::string url = origin() + std::string(kLoginPath);

    auto page = fetch_text(url, nullptr);
    if (!page) return std::move(page).error();
    if (!is_success(page->status)) {
        return fail(CitiusErrorCode::UnexpectedResponse,
                    "login page returned HTTP " + status_text(page->status));
    }
    auto form = html::parse_login_form(page->body);
    if (!form) return std::move(form).error();
    if (form->has_captcha) return captcha_required();

    // Built in place, so that the password is copied once, into the field that is wiped below.
    FormFields fields;
    fields.reserve(9);
    fields.emplace_back("__EVENTTARGET", "");
    fields.emplace_back("__EVENTARGUMENT", "");
    fields.emplace_back("__VIEWSTATE", form->viewstate);
    fields.emplace_back("__VIEWSTATEGENERATOR", form->viewstate_generator);
    fields.emplace_back("__EVENTVALIDATION", form->event_validation);
    fields.emplace_back("txtUserName", credentials.username);
    fields.emplace_back("txtUserPass", credentials.password);
    fields.emplace_back("ImBtnLogin.x", "32");
    fields.emplace_back("ImBtnLogin.y", "29");
    auto reply = fetch_text(url, &fields);
    // The copies of the form's values (the password among them) are wiped before they are freed.
    for (auto& field : fields) wipe(field.second);
    if (!reply) return std::move(reply).error();

    if (html::looks_like_login_page(reply->body)) {
        // Refused. An unreadable form counts as no CAPTCHA.
        auto again = html::parse_login_form(reply->body);
        if (again && again->has_captcha) return captcha_required();
        auto message = html::login_error_message(reply->body);
        return fail(CitiusErrorCode::InvalidCredentials,
                    message ? std::move(*message) : "invalid username or password");
    }
    if (has_auth_cookie()) {
        mark_logged_in();
        return {};
    }
    return fail(CitiusErrorCode::InvalidCredentials,
                "login did not issue auth cookie (HTTP " + status_text(reply->status) + ", url " +
                    reply->url + ")");
}

Result<void> CitiusClient::verify_entrada() {
    auto page = fetch_text(origin() + std::string(kEntradaPath), nullptr);
    if (!page) return std::move(page).error();
    // A login page or a detour to the login URL is an authentication failure whatever the status.
    if (html::looks_like_login_page(page->body)) return not_authenticated();
    if (html::ascii_lower(page->url).find("login.aspx") != std::string::npos) {
        return not_authenticated();
    }
    if (is_success(page->status) && html::looks_like_entrada_page(page->body, page->url)) {
        return {};
    }
    return fail(CitiusErrorCode::UnexpectedResponse,
                "Entrada.aspx check failed (HTTP " + status_text(page->status) + ", url " +
                    page->url + ")");
}

Result<void> CitiusClient::test_connection() {
    if (auto session = ensure_session(); !session) return session;
    return verify_entrada();
}

}  // namespace citius::client
