/*
 * Table tests for URL parsing, query escaping and header lookup. Each case feeds the public
 * functions of http.h and checks their results or their exact error texts.
 */
#include "http/http.h"

#include <gtest/gtest.h>

namespace merivane::http {
namespace {

TEST(ParseURL, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    uint16_t port;
    std::string target, hostHeader, err;
  };
  // The cases cover these rules: the scheme matches in any case; a fragment is dropped; an empty
  // path before a query still targets "/"; a bracketed IPv6 host is stored bare and hostHeader
  // brackets it again; hostHeader drops the scheme's default port.
  const Case cases[] = {
      {"http://example.test", true, "example.test", 80, "/", "example.test", ""},
      {"https://example.test:8443/a/b?x=1#frag", true, "example.test", 8443, "/a/b?x=1", "example.test:8443", ""},
      {"HTTPS://127.0.0.1:443?q", true, "127.0.0.1", 443, "/?q", "127.0.0.1", ""},
      {"http://[::1]:8080/p", true, "::1", 8080, "/p", "[::1]:8080", ""},
      {"http://[::1]/", true, "::1", 80, "/", "[::1]", ""},
      {"ftp://x/", false, "", 0, "", "", "unsupported protocol scheme \"ftp\""},
      {"example.test/x", false, "", 0, "", "", "parse \"example.test/x\": missing protocol scheme"},
      {"http:///x", false, "", 0, "", "", "parse \"http:///x\": missing host"},
      {"http://::1/", false, "", 0, "", "", "parse \"http://::1/\": IPv6 addresses need brackets"},
      {"http://[::g]/", false, "", 0, "", "", "parse \"http://[::g]/\": invalid IPv6 address \"::g\""},
      {"http://h:99999/", false, "", 0, "", "", "parse \"http://h:99999/\": invalid port \"99999\""},
      {"http://h/a\r\nX: y", false, "", 0, "", "",
       "parse \"http://h/a\\r\\nX: y\": net/url: invalid control character in URL"},
      {"http://u:p@h/", false, "", 0, "", "", "parse \"http://u:p@h/\": user information in URLs is not supported"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    // ASSERT rather than EXPECT, because the checks below dereference u and would be invalid when
    // parsing failed.
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(u.error().message(), c.err) << c.in;
      continue;
    }
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->target(), c.target) << c.in;
    EXPECT_EQ(u->hostHeader(), c.hostHeader) << c.in;
  }
}

TEST(Query, EscapeAndValue) {
  EXPECT_EQ(queryEscape("10.0.0.1:3478"), "10.0.0.1%3A3478");
  EXPECT_EQ(queryEscape("a b/~"), "a+b%2F~");
  EXPECT_EQ(queryUnescape("10.0.0.1%3a3478"), "10.0.0.1:3478");
  // A cut-short escape ("%4") and non-hex digits ("%zz") both give nullopt rather than a partial
  // text.
  EXPECT_FALSE(queryUnescape("%4"));
  EXPECT_FALSE(queryUnescape("%zz"));
  EXPECT_EQ(queryValue("relay=10.0.0.1%3A3478&x=1", "relay"), "10.0.0.1:3478");
  EXPECT_EQ(queryValue("relay=1&x=a+b", "x"), "a b");
  EXPECT_EQ(queryValue("relay=1", "y"), "");
}

TEST(Header, CaseAndTokens) {
  Header h;
  h.add("Connection", "keep-alive, Upgrade");
  h.add("X-A", "1");
  h.add("x-a", "2");
  // Names differing only in case are one field: get returns the first value added.
  EXPECT_EQ(h.get("x-A"), "1");
  EXPECT_EQ(h.values("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(h.hasToken("connection", "upgrade"));
  EXPECT_FALSE(h.hasToken("connection", "close"));
  // set removes both "X-A" and "x-a" and leaves the single new value.
  h.set("X-a", "3");
  EXPECT_EQ(h.values("x-a"), (std::vector<std::string>{"3"}));
  h.del("X-A");
  EXPECT_FALSE(h.has("x-a"));
}

}  // namespace
}  // namespace merivane::http
