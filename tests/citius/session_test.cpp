// The login and the session check against the fake portal, with credentials in the real kernel
// key store under a service name of this process.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "citius/client.h"
#include "citius/secrets.h"
#include "fake_portal/fake_portal.h"

namespace {

using citius::CitiusErrorCode;
using citius::client::CitiusClient;
using fake_portal::FakePortal;
using fake_portal::Request;
using fake_portal::Response;

// The GET and POST login handlers are registered at this bare path, yet the traces record the
// client hitting kLoginTarget with its ReturnUrl query, so the fake portal routes these requests
// by path.
constexpr char kLogin[] = "/habilus/myhabilus/login.aspx";
constexpr char kLoginTarget[] = "/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f";
constexpr char kEntrada[] = "/habilus/myhabilus/Entrada.aspx";
// The user name keeps its leading and trailing spaces and its non-ASCII bytes. The password holds
// &, =, a space and +. login_post compares both byte for byte, so any trimming or wrong form
// encoding by the client shows up as a refused login.
constexpr char kUser[] = " jo\xC3\xA3o silva ";
constexpr char kPass[] = "p&ss=w rd+";

// extra goes just before the image button, which lets cases add an error span or captcha markers.
// viewstate=false drops __VIEWSTATE. The __EVENTVALIDATION value is HTML-escaped here, and the
// login test expects it to be posted unescaped as "ev&2".
std::string login_page(const std::string& extra = "", bool viewstate = true) {
    return std::string("<html><body><form method=\"post\" action=\"login.aspx?ReturnUrl=%2fhabilus%2f\">") +
           (viewstate ? "<input type=\"hidden\" name=\"__VIEWSTATE\" value=\"vs+/=1\">" : "") +
           "<input type=\"hidden\" name=\"__VIEWSTATEGENERATOR\" value=\"C2EE9ABB\">"
           "<input type=\"hidden\" name=\"__EVENTVALIDATION\" value=\"ev&amp;2\">"
           "<input name=\"txtUserName\" type=\"text\"><input name=\"txtUserPass\" type=\"password\">" +
           extra + "<input type=\"image\" name=\"ImBtnLogin\" src=\"entrar.png\"></form></body></html>";
}

const std::string kEntradaPage = "<html><body><h1>Bem-vindo</h1><a href=\"Processos.aspx\">Processos</a></body></html>";

// A portal whose login and start page behave like the real ones unless a test replaces a handler.
struct Site {
    // The handlers are std::function members read through this at request time. A test can
    // therefore reassign login_get, login_post or entrada after the client has logged in, and the
    // next request uses the new behaviour.
    FakePortal portal;
    std::function<Response(const Request&)> login_get = [](const Request&) {
        // The ASP.NET_SessionId=s1 cookie set here is checked later, both on the POST and on a
        // reused session.
        return Response::html(login_page()).set_cookie("ASP.NET_SessionId=s1; path=/; HttpOnly");
    };
    std::function<Response(const Request&)> login_post = [](const Request& r) {
        // Only the stored credentials succeed. A redirect to the start page that carries the auth
        // cookie is the success shape.
        if (r.field("txtUserName") == kUser && r.field("txtUserPass") == kPass) {
            return Response::redirect(kEntrada).set_cookie(fake_portal::auth_set_cookie());
        }
        // A refusal serves the login page again with status 200 and an lblError span.
        return Response::html(login_page("<span id=\"lblError\">Dados errados</span>"));
    };
    std::function<Response(const Request&)> entrada = [](const Request& r) {
        if (r.cookie(fake_portal::kAuthCookie)) return Response::html(kEntradaPage);
        // This redirect goes to Login.aspx with a capital L, a different path from kLogin.
        // StartPageCheck shows the client treating a redirect there as not authenticated.
        return Response::redirect("/habilus/myhabilus/Login.aspx?ReturnUrl=%2fhabilus%2f");
    };

    // The registered lambdas capture this, so a Site must stay at one address. A copy or move
    // would keep handlers bound to the old object.
    Site() {
        portal.on("GET", kLogin, [this](const Request& r) { return login_get(r); });
        portal.on("POST", kLogin, [this](const Request& r) { return login_post(r); });
        // The capital-L login page has a fixed handler rather than a member, so a test that wants
        // other content re-registers it, as StartPageCheck does.
        portal.on("GET", "/habilus/myhabilus/Login.aspx", [](const Request&) {
            return Response::html(login_page());
        });
        portal.on("GET", kEntrada, [this](const Request& r) { return entrada(r); });
        // Home.aspx serves as an unrelated page. The client lands there after a login that issues
        // no cookie, or after a start-page redirect that does not go to the login page.
        portal.on("GET", "/habilus/myhabilus/Home.aspx", Response::html("<p>home</p>"));
    }

    // "GET /path?query" for each recorded request.
    std::vector<std::string> trace() const {
        std::vector<std::string> out;
        // Requests appear in the portal's recording order, so comparing trace() checks the exact
        // sequence, redirect hops included.
        for (const auto& r : portal.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
};

// Each test gets a fresh Site and a client built from its portal. site is declared before client,
// so the portal exists when client is initialised.
class Session : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the service name keeps key-store entries of separate test processes
        // apart.
        citius::secrets::set_service_name_for_tests("pt.orvanta.test.client-session." +
                                                    std::to_string(getpid()));
    }
    void SetUp() override {
        // Every test starts with the credentials stored; tests that need the unconfigured state
        // clear them first.
        auto saved = citius::secrets::save({kUser, kPass});
        ASSERT_TRUE(saved) << saved.error().message;
    }
    // The result of clear is discarded, so teardown does not fail when a test has already cleared
    // the entry.
    void TearDown() override { (void)citius::secrets::clear(); }

    Site site;
    CitiusClient client = site.portal.client();
};

TEST_F(Session, NothingStoredMeansNoRequest) {
    ASSERT_TRUE(citius::secrets::clear());
    using Op = citius::Result<void> (CitiusClient::*)();
    for (Op op : {Op{&CitiusClient::ensure_session}, Op{&CitiusClient::test_connection}}) {
        auto r = (client.*op)();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, CitiusErrorCode::NotConfigured);
        EXPECT_EQ(r.error().message, "CITIUS credentials are not configured");
    }
    // Both entry points must fail before any network traffic when nothing is stored.
    EXPECT_TRUE(site.portal.requests().empty());
}

TEST_F(Session, FreshLoginPostsTheNinePairs) {
    auto r = client.ensure_session();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(client.logged_in());
    EXPECT_TRUE(client.has_auth_cookie());
    // The login GET and POST; the third request is the redirect the POST answered with.
    const auto reqs = site.portal.requests();
    EXPECT_EQ(site.trace(), (std::vector<std::string>{"GET " + std::string(kLoginTarget),
                                                      "POST " + std::string(kLoginTarget),
                                                      "GET " + std::string(kEntrada)}));
    // The form holds exactly nine pairs in this order: the two empty event fields, the three
    // hidden page values, the credentials unchanged, and fixed click coordinates for the image
    // button.
    EXPECT_EQ(reqs[1].form, (fake_portal::Pairs{{"__EVENTTARGET", ""},
                                                {"__EVENTARGUMENT", ""},
                                                {"__VIEWSTATE", "vs+/=1"},
                                                {"__VIEWSTATEGENERATOR", "C2EE9ABB"},
                                                {"__EVENTVALIDATION", "ev&2"},
                                                {"txtUserName", kUser},
                                                {"txtUserPass", kPass},
                                                {"ImBtnLogin.x", "32"},
                                                {"ImBtnLogin.y", "29"}}));
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/x-www-form-urlencoded");
    // The session cookie from the GET rides on the POST, so the client keeps one cookie jar across
    // the login.
    EXPECT_EQ(reqs[1].cookie("ASP.NET_SessionId"), "s1");
    // With no argument, auth_set_cookie yields the value "token", as this expectation requires.
    EXPECT_EQ(reqs[2].cookie(fake_portal::kAuthCookie), "token");

    // test_connection on a new client: login GET, POST, then the start page once.
    site.portal.clear_requests();
    // A second client from the same portal has no session. Its test_connection logs in, follows
    // the redirect to Entrada.aspx, then loads it once more, giving two GETs of the start page.
    auto other = site.portal.client();
    auto t = other.test_connection();
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(site.trace(), (std::vector<std::string>{"GET " + std::string(kLoginTarget),
                                                      "POST " + std::string(kLoginTarget),
                                                      "GET " + std::string(kEntrada),
                                                      "GET " + std::string(kEntrada)}));
}

TEST_F(Session, ValidSessionIsReusedWithOneRequest) {
    ASSERT_TRUE(client.ensure_session());
    site.portal.clear_requests();
    auto r = client.ensure_session();
    ASSERT_TRUE(r) << r.error().message;
    // A live session costs only the start-page check. test_connection below then makes two
    // start-page GETs and no login.
    EXPECT_EQ(site.trace(), std::vector<std::string>{"GET " + std::string(kEntrada)});
    // The jar was not reset: the cookie of the login page is still sent.
    EXPECT_EQ(site.portal.requests()[0].cookie("ASP.NET_SessionId"), "s1");

    site.portal.clear_requests();
    auto t = client.test_connection();
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(site.trace(), (std::vector<std::string>{"GET " + std::string(kEntrada),
                                                      "GET " + std::string(kEntrada)}));
}

TEST_F(Session, FailedCheckLeadsToAFreshLogin) {
    ASSERT_TRUE(client.ensure_session());
    // The portal forgets the session: the start page sends the client to the login page.
    site.entrada = [](const Request& r) {
        if (r.cookie(fake_portal::kAuthCookie) == "second") return Response::html(kEntradaPage);
        return Response::redirect("/habilus/myhabilus/Login.aspx?ReturnUrl=%2fhabilus%2f");
    };
    site.login_post = [](const Request&) {
        return Response::redirect(kEntrada).set_cookie(fake_portal::auth_set_cookie("second"));
    };
    site.portal.clear_requests();
    auto r = client.ensure_session();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(client.logged_in());
    // The failed check follows the redirect to Login.aspx, then a fresh login starts at
    // kLoginTarget.
    EXPECT_EQ(site.trace(),
              (std::vector<std::string>{"GET " + std::string(kEntrada),
                                        "GET /habilus/myhabilus/Login.aspx?ReturnUrl=%2fhabilus%2f",
                                        "GET " + std::string(kLoginTarget),
                                        "POST " + std::string(kLoginTarget),
                                        "GET " + std::string(kEntrada)}));
    // The login started from an empty jar.
    EXPECT_TRUE(site.portal.requests()[2].cookies.empty());
}

TEST_F(Session, LoggedInWithoutTheCookieLogsInAtOnce) {
    ASSERT_TRUE(client.ensure_session());
    // The past expiry date makes the client drop the auth cookie. It stays marked logged in but
    // holds no cookie.
    site.portal.on("GET", "/drop", Response::html("bye").set_cookie(
                                       std::string(fake_portal::kAuthCookie) +
                                       "=; path=/; expires=Thu, 01 Jan 1970 00:00:01 GMT"));
    ASSERT_TRUE(client.get_text("/drop"));
    ASSERT_TRUE(client.logged_in());
    ASSERT_FALSE(client.has_auth_cookie());
    site.portal.clear_requests();
    ASSERT_TRUE(client.ensure_session());
    const auto reqs = site.portal.requests();
    ASSERT_FALSE(reqs.empty());
    // With no auth cookie, ensure_session skips the start-page check and goes straight to the
    // login GET, with an emptied jar.
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET " + std::string(kLoginTarget));
    EXPECT_TRUE(reqs[0].cookies.empty());
}

TEST_F(Session, LoginFailures) {
    struct Case {
        std::string name;
        std::function<Response(const Request&)> login_get;   // null: the site's
        std::function<Response(const Request&)> login_post;  // null: the site's
        CitiusErrorCode code;
        std::string message;  // "{origin}" stands for the portal origin
        bool posted;
    };
    const auto page = [](std::string html, int status = 200) {
        return [html, status](const Request&) { return Response::html(html, status); };
    };
    const std::string captcha_msg = "CITIUS requires a CAPTCHA; automated login is not possible";
    // The cases fix an order of checks. A missing __VIEWSTATE wins over a captcha image. Captcha
    // inputs, including type written "Hidden", stop the login before any POST. After a refused
    // POST, a captcha is reported only when the returned form still parses; otherwise the result
    // is invalid credentials. Portal error text is trimmed at both ends, but inner newlines and
    // spaces are kept.
    const std::vector<Case> cases = {
        {"login page 503", page(login_page(), 503), nullptr, CitiusErrorCode::UnexpectedResponse,
         "login page returned HTTP 503 Service Unavailable", false},
        {"no viewstate", page(login_page("", false)), nullptr, CitiusErrorCode::UnexpectedResponse,
         "login page missing __VIEWSTATE", false},
        {"captcha without viewstate", page(login_page("<img src=\"Captcha.jpg\">", false)), nullptr,
         CitiusErrorCode::UnexpectedResponse, "login page missing __VIEWSTATE", false},
        {"hidden txtCaptcha", page(login_page("<input type=\"hidden\" name=\"txtCaptcha\">")),
         nullptr, CitiusErrorCode::CaptchaRequired, captcha_msg, false},
        {"type Hidden", page(login_page("<input type=\"Hidden\" name=\"xCaptchaKey\">")), nullptr,
         CitiusErrorCode::CaptchaRequired, captcha_msg, false},
        {"refused with portal text", nullptr,
         page(login_page("<span id=\"lblError\">\n  Credenciais inv\xC3\xA1lidas.\n  Tente de novo.  \n</span>")),
         CitiusErrorCode::InvalidCredentials, "Credenciais inv\xC3\xA1lidas.\n  Tente de novo.", true},
        {"refused without text", nullptr, page(login_page()), CitiusErrorCode::InvalidCredentials,
         "invalid username or password", true},
        {"refused with captcha", nullptr, page(login_page("<img id=\"imgCaptcha\" src=\"c.png\">")),
         CitiusErrorCode::CaptchaRequired, captcha_msg, true},
        {"refused, unreadable form with captcha", nullptr,
         page(login_page("<img id=\"imgCaptcha\" src=\"c.png\">", false)),
         CitiusErrorCode::InvalidCredentials, "invalid username or password", true},
        {"no auth cookie", nullptr,
         [](const Request&) { return Response::redirect("/habilus/myhabilus/Home.aspx"); },
         CitiusErrorCode::InvalidCredentials,
         "login did not issue auth cookie (HTTP 200 OK, url {origin}/habilus/myhabilus/Home.aspx)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Site and client per case keep one case's broken handler out of the next.
        Site s;
        if (c.login_get) s.login_get = c.login_get;
        if (c.login_post) s.login_post = c.login_post;
        auto cl = s.portal.client();
        auto r = cl.ensure_session();
        ASSERT_FALSE(r);
        std::string expected = c.message;
        if (auto at = expected.find("{origin}"); at != std::string::npos) {
            // Only the first "{origin}" is replaced; 8 is the length of that marker.
            expected.replace(at, 8, s.portal.origin());
        }
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, expected);
        EXPECT_FALSE(cl.logged_in());
        bool posted = false;
        // posted becomes true if any recorded request used POST, which shows whether the client
        // got past the login-page checks.
        for (const auto& req : s.portal.requests()) posted = posted || req.method == "POST";
        EXPECT_EQ(posted, c.posted);
    }
}

TEST_F(Session, CookieDecidesEvenWithAnErrorStatus) {
    // The POST answers 500 yet sets the auth cookie, and login succeeds: the cookie decides, not
    // the status.
    site.login_post = [](const Request&) {
        return Response::html("<html>erro interno</html>", 500).set_cookie(fake_portal::auth_set_cookie());
    };
    auto r = client.ensure_session();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(client.logged_in());
}

// verify_entrada is called directly on a client that never logged in, with the start page swapped
// per case. The status-500 login page at the start URL still counts as not authenticated, so the
// client recognises the login form in the body as well as a redirect URL.
TEST_F(Session, StartPageCheck) {
    struct Case {
        std::string name;
        std::function<Response(const Request&)> entrada;
        std::optional<CitiusErrorCode> code;  // none: success
        std::string message;
    };
    const std::string not_auth = "session is not authenticated (redirected to login)";
    const std::vector<Case> cases = {
        {"start page", [](const Request&) { return Response::html(kEntradaPage); }, std::nullopt, ""},
        {"redirect to Login.aspx, any body",
         [](const Request&) { return Response::redirect("/habilus/myhabilus/Login.aspx?x=1"); },
         CitiusErrorCode::InvalidCredentials, not_auth},
        {"login page at the start URL, status 500",
         [](const Request&) { return Response::html(login_page(), 500); },
         CitiusErrorCode::InvalidCredentials, not_auth},
        {"other page",
         [](const Request&) { return Response::redirect("/habilus/myhabilus/Home.aspx"); },
         CitiusErrorCode::UnexpectedResponse,
         "Entrada.aspx check failed (HTTP 200 OK, url {origin}/habilus/myhabilus/Home.aspx)"},
        {"error status",
         [](const Request&) { return Response::html(kEntradaPage, 500); },
         CitiusErrorCode::UnexpectedResponse,
         "Entrada.aspx check failed (HTTP 500 Internal Server Error, url {origin}" +
             std::string(kEntrada) + ")"},
    };
    // Login.aspx now serves a page that is not a login form, so the redirect case must be judged
    // by the final URL alone.
    site.portal.on("GET", "/habilus/myhabilus/Login.aspx", Response::html("<p>ol\xC3\xA1</p>"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site.entrada = c.entrada;
        auto r = client.verify_entrada();
        if (!c.code) {
            EXPECT_TRUE(r) << r.error().message;
            continue;
        }
        ASSERT_FALSE(r);
        std::string expected = c.message;
        if (auto at = expected.find("{origin}"); at != std::string::npos) {
            expected.replace(at, 8, site.portal.origin());
        }
        EXPECT_EQ(r.error().code, *c.code);
        EXPECT_EQ(r.error().message, expected);
    }
    // No verify_entrada result in these cases, the success included, marks the client as logged
    // in.
    EXPECT_FALSE(client.logged_in());
}

TEST_F(Session, PortalDown) {
    citius::client::ClientSettings s;
    s.origin = "http://127.0.0.1:" + std::to_string(fake_portal::closed_port());
    // The origin points at the port from closed_port().
    auto down = CitiusClient::create_for_testing(s);
    ASSERT_TRUE(down);
    auto r = down->test_connection();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, CitiusErrorCode::Network);
    // The first request, the login GET, fails, and the message names its full URL: the origin plus
    // kLoginTarget.
    EXPECT_EQ(r.error().message, "network error: error sending request for url (" + s.origin +
                                     kLoginTarget + ")");
}

}  // namespace
