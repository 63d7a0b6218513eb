/*
 * Tests the functions of wazuh.h on in-memory text; only Verify's test writes a temporary file.
 * SetManager is checked against a full sample configuration for byte-exact output, for giving the
 * same text when run on its own result, and for keeping CRLF line ends; each result is then parsed
 * again with pugixml's default flags to check its meaning. Further cases cover inserted elements,
 * a duplicate server and input that is refused.
 */
#include "wazuh/wazuh.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "base/text.h"

namespace merivane::wazuh {
namespace {

namespace fs = std::filesystem;

// Keys are exact and case-sensitive: "Windows/amd64", a Linux key without the package kind, an
// unlisted architecture and the empty key all miss.
TEST(PackageFor, TableByPlatform) {
  auto p = PackageFor("windows/amd64");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->URL, "https://packages.wazuh.com/4.x/windows/wazuh-agent-4.14.9-1.msi");
  EXPECT_EQ(p->SHA256, "e3f18109d36c98c2f861f210fc6661226d99251b79321c5d7ff27821b906ea49");
  EXPECT_EQ(p->Kind, "msi");
  auto rpm = PackageFor("linux/arm64/rpm");
  ASSERT_TRUE(rpm);
  EXPECT_EQ(rpm->URL, "https://packages.wazuh.com/4.x/yum/wazuh-agent-4.14.9-1.aarch64.rpm");
  EXPECT_EQ(rpm->Kind, "rpm");
  for (const char* k : {"darwin/arm64", "linux/amd64/deb"}) EXPECT_TRUE(PackageFor(k)) << k;
  for (const char* k : {"windows/arm64", "linux/amd64", "", "Windows/amd64"}) EXPECT_FALSE(PackageFor(k)) << k;
}

// Upper-case hex is accepted; a mismatch reports the first 12 hex digits of the file's real
// digest; a missing file fails when opening.
TEST(Verify, DigestInAnyCaseElseRefused) {
  std::string tmpl = (fs::temp_directory_path() / "mvwz-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  fs::path f = dir / "pkg.msi";
  std::ofstream(f, std::ios::binary) << "abc";
  const std::string sum = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256("abc")
  EXPECT_TRUE(Verify(f.string(), sum));
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(Verify(f.string(), upper));
  // The table's checksum serves as a wrong value, since the file holds only "abc".
  auto bad = Verify(f.string(), PackageFor("windows/amd64")->SHA256);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "the Wazuh agent download doesn't match its checksum (got ba7816bf8f01…), so it was not installed");
  EXPECT_FALSE(Verify((dir / "missing").string(), sum));
  fs::remove_all(dir);
}

TEST(ClientKeysLine, DecodesOneLineOfFourFields) {
  struct Case {
    const char* name;
    std::string key;
    std::string want;  // empty: error below
    std::string err;
  };
  // "spaces around" shows both trims: spaces and a line feed around the Base64 text, a tab and a
  // line feed around the decoded text, while the inner double space survives.
  const Case cases[] = {
      {"plain", base::base64Encode("001 pc1 any 0123abcd"), "001 pc1 any 0123abcd\n", ""},
      {"spaces around", " " + base::base64Encode("\t001  pc1 any secret \n") + "\n", "001  pc1 any secret\n", ""},
      {"not base64", "%%%", "", "the Wazuh agent key isn't valid base64"},
      {"two lines", base::base64Encode("001 pc1 any s\n002 pc2 any t"), "",
       "the Wazuh agent key has more than one line"},
      {"three fields", base::base64Encode("001 pc1 secret"), "",
       "the Wazuh agent key doesn't have the form <id> <name> <ip> <secret>"},
      {"five fields", base::base64Encode("001 pc1 any s x"), "",
       "the Wazuh agent key doesn't have the form <id> <name> <ip> <secret>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ClientKeysLine(c.key);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(ParseAgentState, FirstStatusLine) {
  struct Case {
    std::string in, want;
  };
  // The second case skips "status = ..." because the space before '=' defeats the prefix and takes
  // the next line; "statuses=" fails the prefix too; "status=''" yields an empty status.
  const Case cases[] = {
      {"# State file\nstatus='connected'\nlast_keepalive='2026-01-01'\n", "connected"},
      {"  status = \"disconnected\" \r\nstatus='connected'\n", "connected"},
      {"msg_count=3\r\n  status=\"disconnected\"\r\n", "disconnected"},
      {"status=pending", "pending"},
      {"status=''\n", ""},
      {"no status here\nstatuses='x'\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAgentState(c.in), c.want) << c.in;
}

// An agent configuration as installed, with comments that mention the
// elements being edited, other sections and an entity reference.
constexpr std::string_view kConf = R"(<!--
  Wazuh - Agent - Default configuration for Windows
  More info at: https://documentation.wazuh.com
  <client><server>commented</server></client>
-->

<ossec_config>

  <client>
    <!-- the manager: <server> below -->
    <server>
      <address>manager.example.org</address>
      <port>1514</port>
      <protocol>tcp</protocol>
    </server>
    <config-profile>windows, windows10</config-profile>
    <crypto_method>aes</crypto_method>
    <notify_time>10</notify_time>
    <enrollment>
      <enabled>yes</enabled>
      <manager_address>manager.example.org</manager_address>
    </enrollment>
  </client>

  <localfile>
    <location>Security</location>
    <log_format>eventchannel</log_format>
    <query>Event/System[EventID != 5145 and EventID &lt; 6000]</query>
  </localfile>

  <syscheck>
    <directories recursion_level="0" restrict='regedit.exe$|system.ini$'>%WINDIR%</directories>
    <ignore type="sregex">.log$|.htm$</ignore>
  </syscheck>

</ossec_config>
)";

// Differs from kConf only in the server's address and port, the enrollment cut down to enabled
// "no", and the restrict attribute's quotes; the comments and the &lt; entity are unchanged.
constexpr std::string_view kConfWant = R"(<!--
  Wazuh - Agent - Default configuration for Windows
  More info at: https://documentation.wazuh.com
  <client><server>commented</server></client>
-->

<ossec_config>

  <client>
    <!-- the manager: <server> below -->
    <server>
      <address>127.0.0.1</address>
      <port>1517</port>
      <protocol>tcp</protocol>
    </server>
    <config-profile>windows, windows10</config-profile>
    <crypto_method>aes</crypto_method>
    <notify_time>10</notify_time>
    <enrollment>
      <enabled>no</enabled>
    </enrollment>
  </client>

  <localfile>
    <location>Security</location>
    <log_format>eventchannel</log_format>
    <query>Event/System[EventID != 5145 and EventID &lt; 6000]</query>
  </localfile>

  <syscheck>
    <directories recursion_level="0" restrict="regedit.exe$|system.ini$">%WINDIR%</directories>
    <ignore type="sregex">.log$|.htm$</ignore>
  </syscheck>

</ossec_config>
)";

// Puts '\r' before every '\n'; meant for text that has no '\r' yet.
std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// What a configuration says once parsed again: the local server alone and
// enrollment off.
void expectPointsAtLocalPort(const std::string& conf, int port) {
  // Default flags decode entities and skip comments, so this checks what the result means rather
  // than its bytes: one server in the whole document, under <client>, and one enrollment holding a
  // single child element.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_buffer(conf.data(), conf.size(), pugi::parse_default | pugi::parse_fragment)) << conf;
  auto servers = doc.select_nodes("//server");
  ASSERT_EQ(servers.size(), 1u) << conf;
  pugi::xml_node s = servers.first().node();
  EXPECT_STREQ(s.parent().name(), "client");
  EXPECT_STREQ(s.child_value("address"), "127.0.0.1");
  EXPECT_EQ(s.child("port").text().as_int(), port);
  EXPECT_STREQ(s.child_value("protocol"), "tcp");
  auto enrollment = doc.select_nodes("//client/enrollment");
  ASSERT_EQ(enrollment.size(), 1u) << conf;
  EXPECT_STREQ(enrollment.first().node().child_value("enabled"), "no");
  EXPECT_EQ(doc.select_nodes("//enrollment/*").size(), 1u);
}

TEST(SetManager, EditsOnlyServerAndEnrollment) {
  auto r = SetManager(kConf, 1517);
  ASSERT_TRUE(r) << r.error().message();
  // Single-quoted attributes come back double-quoted: the one byte change
  // the XML library makes to the untouched parts.
  EXPECT_EQ(*r, kConfWant);
  expectPointsAtLocalPort(*r, 1517);
  // Running again on its own output changes nothing: no extra indentation, elements or line breaks
  // build up.
  auto again = SetManager(*r, 1517);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);

  // CRLF line ends stay CRLF, the new lines included.
  auto w = SetManager(crlf(kConf), 1517);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, crlf(kConfWant));
}

TEST(SetManager, InsertsMissingElements) {
  // No server outside the comment, no enrollment, CRLF line ends.
  const std::string conf = crlf(R"(<?xml version="1.0" encoding="UTF-8"?>
<ossec_config>
  <client>
    <!-- <server><address>old</address></server> -->
    <notify_time>10</notify_time>
  </client>
  <labels/>
</ossec_config>
<ossec_config>
  <active-response><disabled>no</disabled></active-response>
</ossec_config>
)");
  // The server goes in as the first child of <client>, ahead of the comment; enrollment is
  // appended before </client>; the XML declaration and the second top-level ossec_config, accepted
  // through parse_fragment, are kept.
  const std::string want = crlf(R"(<?xml version="1.0" encoding="UTF-8"?>
<ossec_config>
  <client>
    <server>
      <address>127.0.0.1</address>
      <port>1514</port>
      <protocol>tcp</protocol>
    </server>
    <!-- <server><address>old</address></server> -->
    <notify_time>10</notify_time>
    <enrollment>
      <enabled>no</enabled>
    </enrollment>
  </client>
  <labels/>
</ossec_config>
<ossec_config>
  <active-response><disabled>no</disabled></active-response>
</ossec_config>
)");
  auto r = SetManager(conf, 1514);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, want);
  expectPointsAtLocalPort(*r, 1514);
}

TEST(SetManager, SecondServerRemoved) {
  const std::string conf =
      "<ossec_config>\n  <client>\n    <server>\n      <address>a</address>\n    </server>\n"
      "    <server><address>b</address><port>1515</port></server>\n    <crypto_method>aes</crypto_method>\n"
      "  </client>\n</ossec_config>\n";
  // The one-line second server is removed together with its indentation, and the first one's
  // content is replaced by the three local values.
  auto r = SetManager(conf, 1520);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r,
            "<ossec_config>\n  <client>\n    <server>\n      <address>127.0.0.1</address>\n      <port>1520</port>\n"
            "      <protocol>tcp</protocol>\n    </server>\n    <crypto_method>aes</crypto_method>\n"
            "    <enrollment>\n      <enabled>no</enabled>\n    </enrollment>\n  </client>\n</ossec_config>\n");
  expectPointsAtLocalPort(*r, 1520);
}

TEST(SetManager, RefusesWhatIsNotAnAgentConfiguration) {
  struct Case {
    const char* name;
    std::string conf;
    std::string err;  // the start of the message
  };
  const std::string noClient = "this isn't a Wazuh agent configuration (no <client> section)";
  // Mismatched tags fail the parse; plain text parses as a fragment with no <client>; a <client>
  // inside a comment does not count.
  const Case cases[] = {
      {"client only in a comment", "<ossec_config>\n  <!-- <client></client> -->\n</ossec_config>\n", noClient},
      {"no client section", "<ossec_config><syscheck/></ossec_config>", noClient},
      {"empty", "", noClient},
      {"not XML", "<ossec_config><client><server></client></ossec_config>",
       "this isn't a Wazuh agent configuration (not XML: "},
      {"plain text", "client = manager.example.org\n", noClient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SetManager(c.conf, 1514);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
  }
}

}  // namespace
}  // namespace merivane::wazuh
