/*
 * Checks the portal HTTP client against an in-process fake portal and against raw socket servers.
 * The tests cover request headers, form encoding, redirects, the cookie jar, proxies, network
 * faults, TLS, gzip and size limits, lossy UTF-8 text and the wiping of password copies. The
 * program replaces the global operator new and delete, so a test can measure the largest block and
 * the peak of live memory while a reply is read, and can count freed blocks that hold a marker
 * string. Each test registers canned replies by method and path, then checks the client's results
 * against the requests the portal recorded.
 */
#include "citius/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "citius/client_body.h"
#include "citius/html_text.h"
#include "citius/secrets.h"
#include "fake_portal/fake_portal.h"

#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <new>
#include <random>

// Every operator new of this test program is counted, so that a test can tell the largest
// block and the most memory held at once while a reply is read.
namespace alloc_stats {
// Bytes now held, counted with malloc_usable_size so that new and delete add and subtract the same
// amount for any given block.
std::atomic<std::size_t> live{0};
// Highest value that live has reached since the last start().
std::atomic<std::size_t> peak{0};
// Largest single requested size since start(). It records the size that was asked for, not the
// usable size of the block.
std::atomic<std::size_t> biggest{0};

// peak restarts at the current live total rather than at zero, so a test measures peak minus the
// baseline it read itself.
void start() {
    peak = live.load();
    biggest = 0;
}

// While a test thread watches, every block it frees is searched for `needle` first.
thread_local bool watching = false;
// Plain string_view, read by delete without synchronisation. It is set before watching is turned
// on.
std::string_view needle;
// Number of frees, made while watching, whose block contained the needle.
std::atomic<int> freed_with_needle{0};
}  // namespace alloc_stats

// A zero-size request still gets a distinct non-null block, as operator new requires.
void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    // live grows by the block's usable size, which can be larger than size. delete subtracts the
    // same usable size, so the total returns to its baseline.
    const std::size_t now = alloc_stats::live += malloc_usable_size(p);
    // Lock-free maximum: when compare_exchange_weak fails it reloads seen, and the loop ends once
    // peak is at least now. For example, racing updates of 10 and 12 leave 12.
    for (std::size_t seen = alloc_stats::peak; now > seen && !alloc_stats::peak.compare_exchange_weak(seen, now);) {
    }
    // The same maximum loop, but over the requested size instead of the usable size.
    for (std::size_t seen = alloc_stats::biggest; size > seen && !alloc_stats::biggest.compare_exchange_weak(seen, size);) {
    }
    return p;
}
// The array form forwards to the counted operator new, so every allocation is counted once.
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
    if (!p) return;
    // The size is measured before free, while the block still belongs to this program.
    const std::size_t size = malloc_usable_size(p);
    // The search runs only on a thread that set watching, and before free, while the block still
    // holds its old bytes.
    if (alloc_stats::watching && !alloc_stats::needle.empty() &&
        memmem(p, size, alloc_stats::needle.data(), alloc_stats::needle.size())) {
        ++alloc_stats::freed_with_needle;
    }
    alloc_stats::live -= size;
    std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
// The sized forms ignore the size they are given, because the single delete reads the usable size
// again.
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

using citius::CitiusErrorCode;
using citius::client::CitiusClient;
using citius::client::ClientSettings;
using citius::client::HttpError;
using citius::client::HttpErrorKind;
using fake_portal::FakePortal;
using fake_portal::Request;
using fake_portal::Response;

// ---- pure functions ----------------------------------------------------------------------------

TEST(StatusText, CodeAndReasonPhrase) {
    EXPECT_EQ(citius::client::status_text(200), "200 OK");
    EXPECT_EQ(citius::client::status_text(404), "404 Not Found");
    EXPECT_EQ(citius::client::status_text(503), "503 Service Unavailable");
    // A code without a known reason phrase still shows its number, followed by the fixed unknown
    // text.
    EXPECT_EQ(citius::client::status_text(599), "599 <unknown status code>");
}

TEST(MapNetwork, KindTextAndUrl) {
    // The kind chooses the wording. A non-empty URL adds the "for url (...)" suffix, and an empty
    // URL leaves it off, as the Decode case shows.
    auto e = citius::client::map_network(HttpError{HttpErrorKind::Body, "https://h/x"});
    EXPECT_EQ(e.code, CitiusErrorCode::Network);
    EXPECT_EQ(e.message, "network error: request or response body error for url (https://h/x)");
    EXPECT_EQ(citius::client::map_network(HttpError{HttpErrorKind::Decode, ""}).message,
              "network error: error decoding response body");
}

TEST(Create, ProductClientAndBadTestOrigin) {
    auto c = CitiusClient::create();
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->origin(), "https://www.citius.mj.pt");
    EXPECT_FALSE(c->logged_in());
    EXPECT_FALSE(c->has_auth_cookie());

    ClientSettings s;
    s.origin = "https://host/path";
    // An origin that has a path is refused when the client is created, not when the first request
    // is sent.
    auto bad = CitiusClient::create_for_testing(s);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, CitiusErrorCode::Network);
    // rfind with position 0 returning 0 checks that the message starts with this prefix.
    EXPECT_EQ(bad.error().message.rfind("failed to create HTTP client: ", 0), 0u);
}

// ---- requests against the fake portal --------------------------------------------------------

TEST(Requests, GetSendsTheClientHeadersAndReturnsAnyStatus) {
    FakePortal portal;
    portal.on("GET", "/ok", Response::html("<p>ol\xC3\xA1</p>"));
    portal.on("GET", "/missing", Response::html("no such page", 404));
    portal.on("GET", "/broken", Response::html("server error", 500));
    auto client = portal.client();

    // A 200 reply gives its body as text and its final absolute URL.
    auto ok = client.get_text("/ok");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "<p>ol\xC3\xA1</p>");
    EXPECT_EQ(ok->url, portal.origin() + "/ok");

    // Statuses such as 404 and 500 come back as successful results that carry the status; they are
    // not errors.
    for (auto [path, status, body] : {std::tuple{"/missing", 404, "no such page"},
                                      std::tuple{"/broken", 500, "server error"}}) {
        auto r = client.get_text(path);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->body, body);
    }

    const Request req = portal.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.version, "HTTP/1.1");
    EXPECT_EQ(req.header("User-Agent"), std::string(citius::client::kUserAgent));
    EXPECT_EQ(citius::client::kUserAgent.size(), 84u);
    EXPECT_EQ(req.header("Accept"), "*/*");
    EXPECT_EQ(req.header("Accept-Encoding"), "gzip");
    // A first request sends no Referer, and a GET sends no Content-Type.
    EXPECT_FALSE(req.referer);
    EXPECT_FALSE(req.header("Content-Type"));
}

TEST(Requests, GzipBodiesAreDecoded) {
    FakePortal portal;
    // Twenty thousand repeated bytes compress to a much smaller wire body, and both the text read
    // and the byte read must inflate it.
    Response r = Response::html(std::string(20000, 'x') + "fim");
    r.gzip = true;
    portal.on("GET", "/z", r);
    auto client = portal.client();
    auto text = client.get_text("/z");
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(text->body, std::string(20000, 'x') + "fim");
    auto bytes = client.get_bytes("/z");
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(bytes->bytes, std::string(20000, 'x') + "fim");
}

TEST(Requests, TextIgnoresTheDeclaredCharset) {
    FakePortal portal;
    Response r = Response::html("Jos\xE9 Concei\xE7\xE3o");  // ISO-8859-1
    r.content_type = "text/html; charset=iso-8859-1";
    portal.on("GET", "/latin1", r);
    auto client = portal.client();
    auto text = client.get_text("/latin1");
    ASSERT_TRUE(text) << text.error().message;
    // Text is decoded as UTF-8 whatever charset is declared. Each of the three high Latin-1 bytes
    // becomes one replacement sequence, while get_bytes returns the original bytes untouched.
    EXPECT_EQ(text->body, "Jos\xEF\xBF\xBD Concei\xEF\xBF\xBD\xEF\xBF\xBDo");
    auto bytes = client.get_bytes("/latin1");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->bytes, "Jos\xE9 Concei\xE7\xE3o");
}

TEST(Requests, PostFormSendsFieldsInOrder) {
    FakePortal portal;
    portal.on("POST", "/form", Response::html("done"));
    auto client = portal.client();
    auto r = client.post_form("/form?x=1", {{"__EVENTTARGET", ""}, {"txtUserName", "a b&c"},
                                            {"z", "1"}, {"a", "2"}, {"z", "3"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "done");
    const Request req = portal.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/form?x=1");
    // Fields keep their order and their duplicates. A space becomes '+', '&' becomes %26, and an
    // empty value leaves just "name=".
    EXPECT_EQ(req.body, "__EVENTTARGET=&txtUserName=a+b%26c&z=1&a=2&z=3");
    EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
    // The client sends no Expect header, so the body goes out without waiting for a 100 Continue
    // reply.
    EXPECT_FALSE(req.header("Expect"));
}

TEST(Requests, BytesContentTypeRule) {
    struct Case {
        std::string header;
        std::optional<std::string> expected;
    };
    // The Content-Type value of a byte read has its surrounding blanks trimmed and inner tabs
    // kept. The first of repeated headers wins whatever their case. Non-ASCII or control bytes
    // give no value, an empty header gives an empty string, and no header gives none.
    const std::vector<Case> cases = {
        {"Content-Type: application/pdf\r\n", "application/pdf"},
        {"Content-Type:  application/pdf;\tname=a \r\n", "application/pdf;\tname=a"},
        {"content-type: a/b\r\nContent-Type: c/d\r\n", "a/b"},
        {"Content-Type: application/x-caf\xC3\xA9\r\n", std::nullopt},
        {"Content-Type: a/\x7F\r\n", std::nullopt},
        {"Content-Type:\r\n", ""},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        fake_portal::RawServer server(
            "HTTP/1.1 200 OK\r\n" + c.header + "Content-Length: 8\r\nConnection: close\r\n\r\n%PDF-1.4",
            false);
        ClientSettings s;
        s.origin = server.origin();
        auto client = CitiusClient::create_for_testing(s);
        ASSERT_TRUE(client);
        auto b = client->get_bytes("/doc");
        ASSERT_TRUE(b) << b.error().message;
        EXPECT_EQ(b->content_type, c.expected) << c.header;
        EXPECT_EQ(b->bytes, "%PDF-1.4");
        EXPECT_EQ(b->status, 200);
        EXPECT_EQ(b->url, server.origin() + "/doc");
    }
}

TEST(Redirects, TenAreFollowedTheEleventhFails) {
    FakePortal portal;
    // Pages r0 to r10 each redirect to the next number. Registering /r10 again just below replaces
    // its redirect with a page, so /r0 takes ten redirects and eleven requests.
    for (int i = 0; i < 11; ++i) {
        portal.on("GET", "/r" + std::to_string(i),
                  Response::redirect("/r" + std::to_string(i + 1)));
    }
    portal.on("GET", "/r11", Response::html("end of chain"));
    portal.on("GET", "/r10", Response::html("end after ten"));
    auto client = portal.client();

    auto ten = client.get_text("/r0");
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(ten->body, "end after ten");
    EXPECT_EQ(ten->url, portal.origin() + "/r10");
    const auto reqs = portal.requests();
    ASSERT_EQ(reqs.size(), 11u);
    // Each hop sends the URL of the previous one as its Referer: request 3 is /r3, reached from
    // /r2.
    EXPECT_EQ(reqs[3].referer, portal.origin() + "/r2");

    // With /r10 redirecting again there are eleven redirects. The error names /r10, the last URL
    // that was reached.
    portal.on("GET", "/r10", Response::redirect("/r11"));
    auto eleven = client.get_text("/r0");
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().code, CitiusErrorCode::Network);
    EXPECT_EQ(eleven.error().message,
              "network error: error following redirect for url (" + portal.origin() + "/r10)");

    // Only http and https are followed.
    portal.on("GET", "/ftp", Response::redirect("ftp://127.0.0.1/x"));
    auto ftp = client.get_text("/ftp");
    ASSERT_FALSE(ftp);
    // A redirect to another scheme fails with the same redirect error instead of being fetched.
    EXPECT_EQ(ftp.error().message.rfind("network error: error following redirect", 0), 0u);
}

TEST(Redirects, PostMethodRulesAndCookiesOfEveryHop) {
    FakePortal portal;
    // Cookies set on a redirect reply go into the jar before the next hop, so /home receives both
    // of them.
    portal.on("POST", "/login",
              Response::redirect("/home").set_cookie("hop=302; path=/").set_cookie(
                  fake_portal::auth_set_cookie("abc")));
    portal.on("GET", "/home", Response::html("home"));
    // A 307 keeps the POST method and its body, while 302 and 303 turn it into a GET with no body
    // and no Content-Type.
    portal.on("POST", "/keep", Response::redirect("/target", 307));
    portal.on("POST", "/target", Response::html("kept"));
    portal.on("POST", "/other", Response::redirect("/home", 303));
    auto client = portal.client();

    auto r = client.post_form("/login", {{"a", "1"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->url, portal.origin() + "/home");
    EXPECT_EQ(r->body, "home");
    auto reqs = portal.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_FALSE(reqs[1].header("Content-Type"));
    EXPECT_EQ(reqs[1].cookie("hop"), "302");
    EXPECT_EQ(reqs[1].cookie(fake_portal::kAuthCookie), "abc");
    EXPECT_EQ(reqs[1].referer, portal.origin() + "/login");
    EXPECT_TRUE(client.has_auth_cookie());

    portal.clear_requests();
    auto kept = client.post_form("/keep", {{"b", "2"}});
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->body, "kept");
    reqs = portal.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, "b=2");

    portal.clear_requests();
    ASSERT_TRUE(client.post_form("/other", {{"c", "3"}}));
    reqs = portal.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
}

// A client whose origin uses a host name (mapped to the fake portal), so cookie domains apply.
CitiusClient named_client(const FakePortal& portal, const std::string& host) {
    ClientSettings s;
    const std::string port = std::to_string(portal.port());
    s.origin = "http://" + host + ":" + port;
    // The host:port:address entry pins the name to loopback, so no DNS lookup is made and cookie
    // Domain rules apply to a real host name.
    s.resolve = {host + ":" + port + ":127.0.0.1"};
    return portal.client(s);
}

TEST(AuthCookie, WhatTheJarWouldSendToTheRoot) {
    const std::string name(fake_portal::kAuthCookie);
    std::string lowered = name;
    // Cookie names are case-sensitive, so the lowercased name must not count as the authentication
    // cookie.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        std::string set_cookie;
        bool expected;
    };
    // The cases cover a path that does not cover the root, an expiry in the past that removes the
    // cookie, a Domain that covers the host, and a Domain narrower than the host, which the jar
    // rejects.
    const std::vector<Case> cases = {
        {name + "=x; path=/", true},
        {name + "=; path=/", true},  // the value is not looked at
        {name + "=x; path=/habilus", false},
        {name + "=x; path=/; expires=Thu, 01 Jan 1970 00:00:01 GMT", false},
        {name + "=x; path=/; Max-Age=3600", true},
        {lowered + "=x; path=/", false},
        {"other=x; path=/", false},
        {name + "=x; path=/; domain=citius.test", true},  // covering domain
        {name + "=x; path=/; domain=sub.www.citius.test", false},
    };
    FakePortal portal;
    // A fresh client for each case, so no cookie carries over from an earlier case.
    for (const auto& c : cases) {
        auto client = named_client(portal, "www.citius.test");
        portal.on("GET", "/set", Response::html("ok").set_cookie(c.set_cookie));
        ASSERT_TRUE(client.get_text("/set"));
        EXPECT_EQ(client.has_auth_cookie(), c.expected) << c.set_cookie;
        // reset clears both the jar and the logged-in state.
        client.reset();
        EXPECT_FALSE(client.has_auth_cookie());
        EXPECT_FALSE(client.logged_in());
    }
}

TEST(AuthCookie, ResetEmptiesTheJarForLaterRequests) {
    FakePortal portal;
    portal.on("GET", "/set", Response::html("ok").set_cookie("a=1; path=/habilus").set_cookie(
                                 fake_portal::auth_set_cookie()));
    portal.on("GET", "/habilus/x", Response::html("x"));
    auto client = portal.client();
    ASSERT_TRUE(client.get_text("/set"));
    ASSERT_TRUE(client.get_text("/habilus/x"));
    // Both cookies go with the request under /habilus, before reset and none after it.
    EXPECT_EQ(portal.requests().back().cookies.size(), 2u);
    client.reset();
    ASSERT_TRUE(client.get_text("/habilus/x"));
    EXPECT_TRUE(portal.requests().back().cookies.empty());
}

TEST(Proxy, EnvironmentProxyIsUsed) {
    FakePortal proxy;
    proxy.on("GET", "http://elsewhere.test/page", Response::html("via proxy"));
    auto client = proxy.client();
    const char* saved = std::getenv("http_proxy");
    const std::string saved_value = saved ? saved : "";
    setenv("http_proxy", proxy.origin().c_str(), 1);
    // Both spellings of no_proxy are cleared, so the test host cannot bypass the proxy.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    auto r = client.get_text("http://elsewhere.test/page");
    // The environment is restored before any assertion, so a failed ASSERT cannot leave the proxy
    // set for later tests in this process.
    if (saved) {
        setenv("http_proxy", saved_value.c_str(), 1);
    } else {
        unsetenv("http_proxy");
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "via proxy");
    // Through a proxy the request target is the absolute URL, not just the path.
    EXPECT_EQ(proxy.requests().at(0).target, "http://elsewhere.test/page");
}

// ---- faults ----------------------------------------------------------------------------------

TEST(Faults, EachGivesItsNetworkErrorAndTheClientRecovers) {
    FakePortal portal;
    portal.on("GET", "/fine", Response::html("fine"));
    Response broken_gzip = Response::html("this is not gzip at all");
    broken_gzip.content_encoding = "gzip";
    portal.on("GET", "/gzip", broken_gzip);
    Response stall_head = Response::html("late");
    // The five-second stall before the headers is longer than the one-second stall bound set
    // below.
    stall_head.stall = std::chrono::seconds(5);
    portal.on("GET", "/stall-head", stall_head);
    Response stall_body = Response::html(std::string(10000, 'b'));
    // Sends 100 body bytes and then stalls, so the failure happens while the body is being read,
    // not while it is being sent.
    stall_body.stall_after_bytes = 100;
    stall_body.stall_body = std::chrono::seconds(5);
    portal.on("GET", "/stall-body", stall_body);

    // Announces 5000 bytes but sends far fewer.
    fake_portal::RawServer resetting(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\npartial body",
        true);
    // A port with no listener, so the connection is refused.
    const std::string refused = "http://127.0.0.1:" + std::to_string(fake_portal::closed_port());

    ClientSettings settings = portal.settings();
    settings.stall_timeout = std::chrono::seconds(1);
    settings.download_stall_timeout = std::chrono::seconds(1);
    auto client = portal.client(settings);

    struct Case {
        std::string url;
        bool bytes;
        std::string kind;
    };
    // Failures before the reply headers map to the send error, failures while the body is read map
    // to the body error, and a broken gzip stream maps to the decode error. Both read paths are
    // checked where they differ.
    const std::vector<Case> cases = {
        {refused + "/x", false, "error sending request"},
        {resetting.origin() + "/x", false, "request or response body error"},
        {resetting.origin() + "/x", true, "request or response body error"},
        {portal.origin() + "/gzip", false, "error decoding response body"},
        {portal.origin() + "/gzip", true, "error decoding response body"},
        {portal.origin() + "/stall-head", false, "error sending request"},
        {portal.origin() + "/stall-body", true, "request or response body error"},
    };
    for (const auto& c : cases) {
        std::optional<citius::CitiusError> e;
        if (c.bytes) {
            if (auto r = client.get_bytes(c.url); !r) e = r.error();
        } else {
            if (auto r = client.get_text(c.url); !r) e = r.error();
        }
        ASSERT_TRUE(e) << c.url;
        EXPECT_EQ(e->code, CitiusErrorCode::Network) << c.url;
        EXPECT_EQ(e->message, "network error: " + c.kind + " for url (" + c.url + ")");
        // After each failure an ordinary request must still succeed on the same client.
        auto next = client.get_text("/fine");
        ASSERT_TRUE(next) << c.url << ": " << next.error().message;
        EXPECT_EQ(next->body, "fine");
    }
}

TEST(Faults, DownloadsGetTheLongerStallBound) {
    FakePortal portal;
    Response pause = Response::html(std::string(5000, 'p'));
    pause.stall_after_bytes = 1;
    pause.stall_body = std::chrono::seconds(4);
    pause.resume = true;
    portal.on("GET", "/pause", pause);
    ClientSettings settings = portal.settings();
    settings.stall_timeout = std::chrono::seconds(1);
    settings.download_stall_timeout = std::chrono::seconds(60);
    auto client = portal.client(settings);

    // A four-second pause is longer than the one-second page bound but shorter than the
    // sixty-second download bound, so the same URL fails as text and succeeds as bytes.
    auto text = client.get_text("/pause");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message,
              "network error: request or response body error for url (" + portal.origin() + "/pause)");
    auto bytes = client.get_bytes("/pause");
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(bytes->bytes, std::string(5000, 'p'));
}

// ---- TLS -------------------------------------------------------------------------------------

TEST(Tls, CertificateCheckedAndRefererDroppedTowardsHttp) {
    FakePortal plain;
    plain.on("GET", "/landing", Response::html("plain landing"));
    FakePortal secure(fake_portal::Options{.https = true});
    secure.on("GET", "/habilus/myhabilus/Entrada.aspx", Response::html("secure page"));
    secure.on("GET", "/to-http", Response::redirect(plain.origin() + "/landing"));
    secure.on("GET", "/to-https", Response::redirect("/habilus/myhabilus/Entrada.aspx"));

    auto client = secure.client();
    // The secure client's origin keeps the product host name and adds the fake server's port.
    EXPECT_EQ(client.origin().rfind("https://www.citius.mj.pt:", 0), 0u);
    auto page = client.get_text("/habilus/myhabilus/Entrada.aspx");
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->body, "secure page");
    EXPECT_EQ(secure.requests().at(0).version, "HTTP/1.1");

    auto down = client.get_text("/to-http");
    ASSERT_TRUE(down) << down.error().message;
    EXPECT_EQ(down->url, plain.origin() + "/landing");
    // Going from https to http drops the Referer.
    EXPECT_FALSE(plain.requests().at(0).referer);

    auto same = client.get_text("/to-https");
    ASSERT_TRUE(same) << same.error().message;
    // Going from https to https keeps the Referer, set to the redirecting URL.
    EXPECT_EQ(secure.requests().back().referer, secure.origin() + "/to-https");

    // Without the test CA the self-signed certificate is refused.
    ClientSettings untrusted = secure.settings();
    untrusted.ca_file.clear();
    auto refused = secure.client(untrusted).get_text("/habilus/myhabilus/Entrada.aspx");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "network error: error sending request for url (" +
                                           secure.origin() + "/habilus/myhabilus/Entrada.aspx)");
}

// ---- bodies ----------------------------------------------------------------------------------

// A gzip stream of n zero bytes, made without holding them.
std::string gzip_zeros(std::size_t n) {
    z_stream z{};
    // A windowBits of 16 + MAX_WBITS makes zlib write a gzip wrapper instead of a zlib one.
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // One megabyte of '0' characters is fed again and again, so memory stays bounded whatever n
    // is.
    const std::string zeros(1 << 20, '0');
    std::string out;
    char buf[1 << 16];
    for (std::size_t left = n;;) {
        const std::size_t take = std::min(left, zeros.size());
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(take);
        left -= take;
        // Z_FINISH goes only with the last chunk. When n is 0, the first pass has take 0 and
        // finishes at once, giving an empty gzip stream.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        // Output is drained until deflate leaves room in buf, which means it has consumed this
        // chunk's input.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            rc = deflate(&z, flush);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
        // The stream ends only after the Z_FINISH pass. Otherwise the next chunk of zeros is fed.
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return out;
}

// A reply of exactly `body` bytes with a gzip Content-Encoding.
Response gzip_bytes(std::string body) {
    // The body is sent exactly as given and only labelled as gzip, unlike setting gzip to true.
    Response r = Response::html(std::move(body));
    r.content_encoding = "gzip";
    return r;
}

TEST(Bodies, CutGzipStreamsAndShortBodiesAreErrors) {
    const std::string page = "<html><body>" + std::string(30000, 'x') + "</body></html>";
    FakePortal portal;
    portal.on("GET", "/fine", Response::html("fine"));
    struct Case {
        std::string what;
        Response reply;
        std::string kind;
    };
    std::vector<Case> cases;
    for (auto [what, cut] : fake_portal::kGzipCuts) {
        Response r = Response::html(page);
        r.gzip = true;
        r.gzip_cut = cut;
        cases.push_back({what, r, "error decoding response body"});
    }
    cases.push_back({"bad CRC", gzip_bytes([&] {
                         std::string z = fake_portal::gzip(page);
                         // The gzip trailer is a 4-byte CRC followed by a 4-byte size, so the
                         // sixth byte from the end lies inside the CRC.
                         z[z.size() - 6] ^= 1;
                         return z;
                     }()),
                     "error decoding response body"});
    // A whole valid stream followed by bytes that are not a gzip member is rejected, not cut
    // short.
    cases.push_back({"garbage after the stream", gzip_bytes(fake_portal::gzip(page) + "junk"),
                     "error decoding response body"});
    Response short_plain = Response::html(page);
    // Only 1000 bytes of the page are sent before the connection stops, which is fewer than its
    // Content-Length.
    short_plain.stall_after_bytes = 1000;
    cases.push_back({"plain body shorter than its Content-Length", short_plain,
                     "request or response body error"});
    Response short_gzip = Response::html(page);
    short_gzip.gzip = true;
    // Only 20 bytes of the compressed body are sent, so the body error wins over the decode error.
    short_gzip.stall_after_bytes = 20;
    cases.push_back({"gzip body shorter than its Content-Length", short_gzip,
                     "request or response body error"});

    auto client = portal.client();
    for (const auto& c : cases) {
        // The same reply is registered for GET and POST, so text, form and byte reads all meet it.
        portal.on("GET", "/cut", c.reply);
        portal.on("POST", "/cut", c.reply);
        const std::string expected =
            "network error: " + c.kind + " for url (" + portal.origin() + "/cut)";
        auto text = client.get_text("/cut");
        ASSERT_FALSE(text) << c.what;
        EXPECT_EQ(text.error().code, CitiusErrorCode::Network) << c.what;
        EXPECT_EQ(text.error().message, expected) << c.what;
        auto form = client.post_form("/cut", {{"a", "1"}});
        ASSERT_FALSE(form) << c.what;
        EXPECT_EQ(form.error().message, expected) << c.what;
        auto bytes = client.get_bytes("/cut");
        ASSERT_FALSE(bytes) << c.what;
        EXPECT_EQ(bytes.error().message, expected) << c.what;
        // The client works for the next request.
        auto next = client.get_text("/fine");
        ASSERT_TRUE(next) << c.what << ": " << next.error().message;
        EXPECT_EQ(next->body, "fine");
    }
}

TEST(Bodies, WholeGzipShapesAreRead) {
    const std::string page = "ol\xC3\xA1 " + std::string(100000, 'y');
    FakePortal portal;
    // Two gzip members one after the other are one body (RFC 1952).
    portal.on("GET", "/members", gzip_bytes(fake_portal::gzip("first ") + fake_portal::gzip("second")));
    // An empty body is empty whatever its encoding.
    portal.on("GET", "/empty", gzip_bytes(""));
    // A handler builds the reply at request time and changes the coding to upper case, which must
    // still be recognised as gzip.
    portal.on("GET", "/x-gzip", [&](const Request&) {
        Response r = gzip_bytes(fake_portal::gzip(page));
        r.content_encoding = "X-GZIP";
        return r;
    });
    // A coding the client did not announce is passed on unchanged.
    Response br = Response::html("raw bytes");
    // A coding the client did not announce is passed through as raw bytes.
    br.content_encoding = "br";
    portal.on("GET", "/br", br);
    auto client = portal.client();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/members", "first second"}, {"/empty", ""}, {"/x-gzip", page}, {"/br", "raw bytes"}};
    for (const auto& [path, body] : cases) {
        auto text = client.get_text(path);
        ASSERT_TRUE(text) << path << ": " << text.error().message;
        EXPECT_EQ(text->body, body) << path;
        auto bytes = client.get_bytes(path);
        ASSERT_TRUE(bytes) << path << ": " << bytes.error().message;
        EXPECT_EQ(bytes->bytes, body) << path;
    }
}

TEST(Bodies, ProductLimits) {
    const ClientSettings s;
    // 32 MiB for pages and 1 GiB for documents.
    EXPECT_EQ(s.page_limit, std::size_t{32} << 20);
    EXPECT_EQ(s.document_limit, std::size_t{1} << 30);
}

// A gzip reply that inflates to 256 MiB: the page stops at 32 MiB with the body error, and the
// client never holds a block larger than the limit (the whole run never more than 1.5 times it:
// the body's last growth from half the limit to the limit).
TEST(Bodies, PageLimitStopsAGzipBombWithoutHoldingIt) {
    const std::size_t limit = citius::client::kPageLimit;
    FakePortal portal;
    portal.on("GET", "/bomb", gzip_bytes(gzip_zeros(std::size_t{256} << 20)));
    // Exactly 32 MiB inflated succeeds, and one byte more fails with the body error.
    portal.on("GET", "/at-limit", gzip_bytes(gzip_zeros(limit)));
    portal.on("GET", "/past-limit", gzip_bytes(gzip_zeros(limit + 1)));
    auto client = portal.client();

    alloc_stats::start();
    // The baseline is read after start(), so peak minus before counts only what the request itself
    // held.
    const std::size_t before = alloc_stats::live;
    auto bomb = client.get_text("/bomb");
    const std::size_t peak = alloc_stats::peak - before;
    const std::size_t biggest = alloc_stats::biggest;
    ASSERT_FALSE(bomb);
    EXPECT_EQ(bomb.error().message, "network error: request or response body error for url (" +
                                        portal.origin() + "/bomb)");
    // No single block was larger than the page limit plus one byte, so the 256 MiB was never held
    // at once.
    EXPECT_LE(biggest, limit + 1);
    // limit plus limit / 2 is the 48 MiB of the final growth described above, with a fixed 4 MiB
    // margin added.
    EXPECT_LT(peak, limit + limit / 2 + (4 << 20));
    std::printf("gzip bomb of 256 MiB: largest block %zu bytes, peak %zu bytes\n", biggest, peak);

    auto at = client.get_text("/at-limit");
    ASSERT_TRUE(at) << at.error().message;
    EXPECT_EQ(at->body.size(), limit);
    auto past = client.get_text("/past-limit");
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message.rfind("network error: request or response body error", 0), 0u);
}

TEST(Bodies, DocumentLimitCountsInflatedBytes) {
    FakePortal portal;
    const std::string doc(100000, 'd');
    portal.on("GET", "/plain", Response::html(doc));
    Response z = Response::html(doc);
    z.gzip = true;
    portal.on("GET", "/gzip", z);
    portal.on("GET", "/fine", Response::html("fine"));
    ClientSettings settings = portal.settings();
    // A limit equal to the document size passes and one byte less fails, for the plain body and
    // the gzip body alike. Because the gzip wire body is much smaller, this shows the count is of
    // inflated bytes.
    for (std::size_t limit : {doc.size(), doc.size() - 1}) {
        settings.document_limit = limit;
        auto client = portal.client(settings);
        for (const char* path : {"/plain", "/gzip"}) {
            auto r = client.get_bytes(path);
            if (limit >= doc.size()) {
                ASSERT_TRUE(r) << path << ": " << r.error().message;
                EXPECT_EQ(r->bytes, doc);
            } else {
                ASSERT_FALSE(r) << path;
                EXPECT_EQ(r.error().message, "network error: request or response body error for url (" +
                                                 portal.origin() + path + ")");
                ASSERT_TRUE(client.get_bytes("/fine"));
            }
            // Pages have their own limit.
            auto page = client.get_text(path);
            ASSERT_TRUE(page) << path << ": " << page.error().message;
        }
    }
}

// A reply with a Content-Length is read into one block of that size, which becomes the
// response: a document or a valid UTF-8 page is held once, never grown or copied.
TEST(Bodies, AnnouncedBodiesAreHeldOnce) {
    const std::size_t size = std::size_t{8} << 20;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: " +
                        std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    reply += std::string(size, 'p');
    fake_portal::RawServer server(std::move(reply), false);
    ClientSettings s;
    s.origin = server.origin();
    auto client = CitiusClient::create_for_testing(s);
    ASSERT_TRUE(client);
    for (bool bytes : {true, false}) {
        alloc_stats::start();
        const std::size_t before = alloc_stats::live;
        std::size_t got = 0;
        if (bytes) {
            auto r = client->get_bytes("/doc");
            ASSERT_TRUE(r) << r.error().message;
            got = r->bytes.size();
        } else {
            auto r = client->get_text("/doc");
            ASSERT_TRUE(r) << r.error().message;
            got = r->body.size();
        }
        EXPECT_EQ(got, size);
        // One block of about 8 MiB at most, so the body was not grown step by step.
        EXPECT_LE(alloc_stats::biggest, size + 1) << (bytes ? "get_bytes" : "get_text");
        // The peak stays under one copy plus 1 MiB, so the body was never held twice.
        EXPECT_LT(alloc_stats::peak - before, size + (1 << 20)) << (bytes ? "get_bytes" : "get_text");
    }
}

// The body read as it arrives equals the whole body decoded at once, wherever the pieces are cut.
TEST(Bodies, LossyUtf8AcrossPieces) {
    const std::vector<std::string> texts = {
        "plain ascii only",
        "ol\xC3\xA1 \xE2\x82\xAC \xF0\x9F\x98\x80 done",
        "\xFF\xFE\xC3\x28\xE2\x82\x28\xF0\x9F\x98\xE0\x80\xAF\xED\xA0\x80\xF4\x90\x80\x80\xC3",
        "\xE2\x82",
        "a\xF0\x9F\x98",
        std::string("nul\0byte", 8),
    };
    // A fixed seed, so the 200 random strings are the same on every run.
    std::mt19937 rng(7);
    std::vector<std::string> all = texts;
    for (int k = 0; k < 200; ++k) {
        std::string t;
        const int len = static_cast<int>(rng() % 24);
        for (int i = 0; i < len; ++i) {
            // Lead, continuation and invalid bytes near the UTF-8 range edges, mixed with ASCII.
            static const unsigned char pool[] = {'a', 0x80, 0xBF, 0xC2, 0xC3, 0xE0, 0xED, 0xEF,
                                                 0xF0, 0xF4, 0xF5, 0x9F, 0xA0, 0x90, 0x8F, 0xFF};
            t += static_cast<char>(pool[rng() % sizeof pool]);
        }
        all.push_back(t);
    }
    for (const auto& t : all) {
        const std::string expected = citius::html::decode_utf8_lossy(t);
        // The step runs from 1, which feeds one byte at a time, up to size + 1, which feeds one
        // piece. For example, the two-byte string is fed as two pieces and then as one.
        for (std::size_t step = 1; step <= t.size() + 1; ++step) {
            citius::client::BodyReader reader(citius::client::BodyReader::Mode::Text, 1 << 20);
            reader.begin(false, std::nullopt);
            for (std::size_t at = 0; at < t.size(); at += step) {
                ASSERT_TRUE(reader.feed(t.data() + at, std::min(step, t.size() - at)));
            }
            ASSERT_TRUE(reader.finish());
            EXPECT_EQ(reader.take(), expected) << "step " << step;
        }
    }
}

// ---- redirect targets -----------------------------------------------------------------------

TEST(Redirects, RawLocationsAreResolvedByTheUrlLayer) {
    FakePortal portal;
    const std::string port = std::to_string(portal.port());
    const std::string origin = "http://www.citius.test:" + port;
    struct Case {
        std::string what;
        std::string location;
        std::string final_url;
        std::string target;  // what the portal received
    };
    const std::vector<Case> cases = {
        {"blank, tab, upper-case host, UTF-8 path",
         "http://WWW.Citius.TEST:" + port + "/land/a b/\tcaf\xC3\xA9?q=\xC3\xA9 x#p\xC3\xA1rt",
         origin + "/land/a%20b/caf%C3%A9?q=%C3%A9%20x#p%C3%A1rt",
         "/land/a%20b/caf%C3%A9?q=%C3%A9%20x"},
        {"blanks around the value", "  /land/x  ", origin + "/land/x", "/land/x"},
        {"relative to the hop, not the origin", "next?a=1", origin + "/hop/next?a=1",
         "/hop/next?a=1"},
        {"dot segments", "../land/./y/../z", origin + "/land/z", "/land/z"},
        {"raw 0xFF byte", "/land/\xFF", origin + "/land/%FF", "/land/%FF"},
        {"backslashes", "\\land\\w", origin + "/land/w", "/land/w"},
        {"scheme-relative", "//WWW.CITIUS.TEST:" + port + "/land/s", origin + "/land/s", "/land/s"},
    };
    auto client = named_client(portal, "www.citius.test");
    for (const auto& c : cases) {
        portal.on("GET", "/hop/start", Response::redirect(c.location));
        // The landing page is registered without its query, because the portal matches on path.
        portal.on("GET", c.target.substr(0, c.target.find('?')), Response::html("landed"));
        portal.clear_requests();
        auto r = client.get_text("/hop/start");
        ASSERT_TRUE(r) << c.what << ": " << r.error().message;
        EXPECT_EQ(r->url, c.final_url) << c.what;
        EXPECT_EQ(r->body, "landed") << c.what;
        const auto reqs = portal.requests();
        ASSERT_EQ(reqs.size(), 2u) << c.what;
        EXPECT_EQ(reqs[1].target, c.target) << c.what;
        // The Referer is the hop that redirected, not the origin.
        EXPECT_EQ(reqs[1].referer, origin + "/hop/start") << c.what;
    }

    // A Location that does not parse, or names another scheme, is not followed.
    for (const std::string location : {"http://exa mple.test/", "http://[::1/", "ftp://h/x",
                                       "http://\xEF\xB7\x90.test/"}) {
        // Each of these Locations must stop the request with the redirect error, naming the URL
        // that redirected.
        portal.on("GET", "/hop/start", Response::redirect(location));
        auto r = client.get_text("/hop/start");
        ASSERT_FALSE(r) << location;
        EXPECT_EQ(r.error().message,
                  "network error: error following redirect for url (" + origin + "/hop/start)");
    }
}

TEST(Redirects, NoFormRepeatedOverPlainHttpAfterHttps) {
    FakePortal plain;
    plain.on("POST", "/landing", Response::html("plain landing"));
    plain.on("GET", "/landing", Response::html("plain landing"));
    FakePortal secure(fake_portal::Options{.https = true});
    secure.on("POST", "/login307", Response::redirect(plain.origin() + "/landing", 307));
    secure.on("POST", "/login308", Response::redirect(plain.origin() + "/landing", 308));
    secure.on("POST", "/login302", Response::redirect(plain.origin() + "/landing", 302));
    secure.on("POST", "/stay307", Response::redirect("/secure-landing", 307));
    secure.on("POST", "/secure-landing", Response::html("secure landing"));
    auto client = secure.client();
    const citius::client::FormFields form = {{"txtUserName", "u"}, {"txtUserPass", "secret"}};

    // A form redirected by 307 or 308 from https to plain http is refused, and the plain server
    // receives nothing.
    for (const char* path : {"/login307", "/login308"}) {
        auto r = client.post_form(path, form);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().code, CitiusErrorCode::Network);
        EXPECT_EQ(r.error().message, "network error: error following redirect for url (" +
                                         secure.origin() + path + ")");
    }
    EXPECT_TRUE(plain.requests().empty());

    // A 302 turns the POST into a GET without body: followed.
    auto get = client.post_form("/login302", form);
    // The 302 reaches the plain server as one GET with an empty body, so the password is not sent
    // over http.
    ASSERT_TRUE(get) << get.error().message;
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(plain.requests()[0].method, "GET");
    EXPECT_EQ(plain.requests()[0].body, "");

    // A 307 that stays on https repeats the form.
    secure.clear_requests();
    // A 307 to another https path repeats the form, and the password arrives as the second
    // request's field.
    auto kept = client.post_form("/stay307", form);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->body, "secure landing");
    ASSERT_EQ(secure.requests().size(), 2u);
    EXPECT_EQ(secure.requests()[1].field("txtUserPass"), "secret");
}

// ---- the authentication cookie and the jar --------------------------------------------------

// has_auth_cookie says what the jar does: the cookie is held for "/" exactly when the portal
// receives it with the next GET of "/".
TEST(AuthCookie, PathAttributeAgreesWithWhatTheJarSends) {
    struct Case {
        std::optional<std::string> path;  // none: no Path attribute
        std::string request;              // the path whose reply sets the cookie
        bool sent;                        // what the jar does (libcurl 7.88)
    };
    const std::vector<Case> cases = {
        {std::nullopt, "/", true},
        {std::nullopt, "/set", true},
        {std::nullopt, "/habilus/set", false},
        {std::nullopt, "/habilus/myhabilus/set", false},
        {"", "/", true},
        {"", "/habilus/set", true},
        {"", "/habilus/myhabilus/set", true},
        {"/", "/habilus/set", true},
        {"/", "/set", true},
        {"//", "/", true},
        {"//", "/habilus/set", true},
        {"/habilus", "/", false},
        {"/habilus", "/habilus/set", false},
        {"/habilus/", "/habilus/set", false},
        {"/habilus/", "/habilus/myhabilus/set", false},
    };
    FakePortal portal;
    portal.on("GET", "/", Response::html("root"));
    for (const auto& c : cases) {
        const std::string what =
            "Path " + (c.path ? "\"" + *c.path + "\"" : std::string("absent")) + " set by " + c.request;
        std::string cookie = std::string(fake_portal::kAuthCookie) + "=v";
        if (c.path) cookie += "; Path=" + *c.path;
        auto client = named_client(portal, "www.citius.test");
        portal.on("GET", c.request == "/" ? "/" : c.request, Response::html("set").set_cookie(cookie));
        ASSERT_TRUE(client.get_text(c.request)) << what;
        const bool held = client.has_auth_cookie();
        // Registering the root page again means that when the case's own request is "/", the check
        // below does not receive a new cookie.
        portal.on("GET", "/", Response::html("root"));
        portal.clear_requests();
        ASSERT_TRUE(client.get_text("/")) << what;
        // Whether the root GET carried the cookie is what the jar actually did. It must agree both
        // with has_auth_cookie and with the expected value.
        const bool sent = portal.requests().at(0).cookie(fake_portal::kAuthCookie).has_value();
        EXPECT_EQ(held, sent) << what;
        EXPECT_EQ(sent, c.sent) << what;
    }
}

// The login's copies of the password (the form field, the encoded body) are wiped before the
// client frees them.
TEST(Wipe, LoginFreesNoCopyOfThePassword) {
    FakePortal portal;
    const std::string path = "/habilus/myhabilus/login.aspx";
    portal.on("GET", path, Response::html("<form><input name=\"__VIEWSTATE\" value=\"vs\">"
                                          "<input name=\"txtUserName\"><input name=\"txtUserPass\"></form>"));
    portal.on("POST", path, Response::redirect("/home").set_cookie(fake_portal::auth_set_cookie()));
    portal.on("GET", "/home", Response::html("home"));
    auto client = portal.client();
    // The password is long enough that its copies are heap blocks which the counting delete sees.
    const citius::secrets::CitiusCredentials credentials{"user", "Pw-long-enough-to-live-on-the-heap"};
    // A substring of the password, so any freed block that still holds the password matches.
    alloc_stats::needle = "long-enough-to-live";
    alloc_stats::freed_with_needle = 0;
    alloc_stats::watching = true;
    auto login = client.login(credentials);
    // Watching stops before the assertions, because their own copies of the password are freed
    // after it stops and must not count.
    alloc_stats::watching = false;
    ASSERT_TRUE(login) << login.error().message;
    EXPECT_EQ(portal.requests().at(1).field("txtUserPass"), credentials.password);
    EXPECT_EQ(alloc_stats::freed_with_needle, 0);
}

TEST(Wipe, SecretBuffersAreOverwritten) {
    std::string secret = "p4ssw0rd-and-more-than-the-small-buffer";
    const char* data = secret.data();
    const std::size_t size = secret.size();
    citius::client::wipe(secret);
    EXPECT_TRUE(secret.empty());
    // wipe zeroes the buffer in place and empties the string without releasing the buffer, so
    // data() still points to it.
    EXPECT_EQ(secret.data(), data);  // same buffer, now zeros
    // Reading through the old pointer is valid only because the buffer is still the string's own.
    EXPECT_EQ(std::string(data, size), std::string(size, '\0'));
}

}  // namespace
