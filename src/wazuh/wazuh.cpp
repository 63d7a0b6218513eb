/*
 * Holds the table of agent installer packages and the helpers the installer uses around them.
 * Verify hashes a downloaded file with OpenSSL's SHA-256 and compares it with the table's value.
 * SetManager parses the agent's XML configuration with pugixml and rewrites only the server and
 * enrollment elements, keeping whitespace nodes so the original layout survives. ClientKeysLine
 * turns the enrollment key into a client.keys line, and ParseAgentState reads the status from the
 * state file. Apart from Verify reading the path it is given, every function here works on strings
 * only.
 */
#include "wazuh/wazuh.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/text.h"

namespace merivane::wazuh {
namespace {

// One package: key is the platform key packageKey builds, path lies below kPackageHost, sha256 is
// lowercase hex and kind selects the installer.
struct Entry {
  std::string_view key, path, sha256, kind;
};

// Looked up by exact, case-sensitive key; the first matching row wins.
constexpr Entry kPackages[] = {
    {"windows/amd64", "/4.x/windows/wazuh-agent-4.14.9-1.msi",
     "e3f18109d36c98c2f861f210fc6661226d99251b79321c5d7ff27821b906ea49", "msi"},
    {"linux/amd64/deb", "/4.x/apt/pool/main/w/wazuh-agent/wazuh-agent_4.14.9-1_amd64.deb",
     "20178fe13fa8fa4742dd3db3a19efaeed15faa79749fc47f606ca61a7ccad1f4", "deb"},
    {"linux/arm64/deb", "/4.x/apt/pool/main/w/wazuh-agent/wazuh-agent_4.14.9-1_arm64.deb",
     "7a8c36c9b6d2c2c22ed27e9dd467a27cc3cb32660109f98c2db1a3c39c9f7278", "deb"},
    {"linux/amd64/rpm", "/4.x/yum/wazuh-agent-4.14.9-1.x86_64.rpm",
     "47596ab933d565c40f7263dda96a9e384495e8cb4a7a48b17694ab6daa145575", "rpm"},
    {"linux/arm64/rpm", "/4.x/yum/wazuh-agent-4.14.9-1.aarch64.rpm",
     "6c169110d8256440ab6faecd1971467d8c92975841b1bd08c9ebf197b84645da", "rpm"},
    {"darwin/amd64", "/4.x/macos/wazuh-agent-4.14.9-1.intel64.pkg",
     "f7d34f8b5f54b3efa800a02634cc548f83ca7f7d96d5ca7fa6d0552a42bd8c13", "pkg"},
    {"darwin/arm64", "/4.x/macos/wazuh-agent-4.14.9-1.arm64.pkg",
     "b16f77e5302729aad4df9e2f0d5283542a7edf571c20534ce8434bbaaf19bbc9", "pkg"},
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matches the six ASCII white-space characters without a locale, so bytes above 0x7F are never
// taken as space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// True for a text node made only of white space (the indentation between tags), including an empty
// one.
bool isBlank(const pugi::xml_node& n) {
  if (n.type() != pugi::node_pcdata) return false;
  for (const char* p = n.value(); *p; ++p) {
    if (!isSpace(*p)) return false;
  }
  return true;
}

// Elements named name, in document order.
std::vector<pugi::xml_node> elements(const pugi::xml_node& root, const char* name) {
  std::vector<pugi::xml_node> out;
  // traverse visits every descendant, so an element is found however deep it sits, not only under
  // <client>; comments are not element nodes, so tags written inside a comment never match.
  struct Walker : pugi::xml_tree_walker {
    const char* name;
    std::vector<pugi::xml_node>* out;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() == pugi::node_element && std::string_view(n.name()) == name) out->push_back(n);
      return true;
    }
  } w;
  w.name = name;
  w.out = &out;
  // traverse is not const in pugixml; the walker only reads, and xml_node is a handle, so the cast
  // changes nothing.
  const_cast<pugi::xml_node&>(root).traverse(w);
  return out;
}

// Makes e hold exactly the given child elements, each on its own line
// indented by six spaces, the closing tag indented by four.
void fill(pugi::xml_node e, std::initializer_list<std::pair<const char*, std::string>> children,
          const std::string& nl) {
  while (e.first_child()) e.remove_child(e.first_child());
  while (e.first_attribute()) e.remove_attribute(e.first_attribute());
  // With nl "\n" and two children the content becomes "\n      <address>x</address>\n
  // <port>y</port>\n    ": the indents assume e sits four spaces deep inside <client>.
  for (const auto& [name, text] : children) {
    e.append_child(pugi::node_pcdata).set_value((nl + "      ").c_str());
    e.append_child(name).append_child(pugi::node_pcdata).set_value(text.c_str());
  }
  e.append_child(pugi::node_pcdata).set_value((nl + "    ").c_str());
}

// Removes e together with the blank text (indentation) in front of it.
void removeWithIndent(pugi::xml_node e) {
  // Only the one blank node before e goes; the text after e stays, so whatever follows keeps its
  // own indentation.
  pugi::xml_node parent = e.parent();
  pugi::xml_node prev = e.previous_sibling();
  if (prev && isBlank(prev)) parent.remove_child(prev);
  parent.remove_child(e);
}

// Collects pugixml's output in a string, since save writes through an xml_writer.
struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

// The URL is kPackageHost joined with the table's path.
std::optional<Package> PackageFor(std::string_view platform) {
  for (const auto& e : kPackages) {
    if (e.key == platform) return Package{std::string(kPackageHost) + std::string(e.path), std::string(e.sha256),
                                          std::string(e.kind)};
  }
  return std::nullopt;
}

base::Status Verify(const std::string& path, std::string_view expected) {
  // The file is closed by fclose on every return path.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return base::failf("open {}: could not read the Wazuh agent download", path);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) std::abort();
  // Hashes in 64 KiB chunks so a large installer is never held whole in memory; fread returns zero
  // at end of file and on error alike, which ferror then tells apart.
  std::vector<char> buf(1 << 16);
  while (size_t n = std::fread(buf.data(), 1, buf.size(), f.get())) EVP_DigestUpdate(md.get(), buf.data(), n);
  if (std::ferror(f.get())) return base::failf("read {}: could not read the Wazuh agent download", path);
  std::array<unsigned char, 32> sum{};
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), sum.data(), &len);
  std::string got;
  // Two lowercase hex digits per byte give 64 characters; lowering expected lets hex in any letter
  // case match.
  for (unsigned char c : sum) got += fmt::format("{:02x}", c);
  if (got != lower(expected)) {
    return base::failf("the Wazuh agent download doesn't match its checksum (got {}…), so it was not installed",
                       got.substr(0, 12));
  }
  return {};
}

base::Result<std::string> SetManager(std::string_view conf, uint16_t port) {
  // The text is kept as written: no line-end or entity conversion on the
  // way in, no escaping on the way out, white space and comments kept.
  constexpr unsigned kParse = (pugi::parse_full | pugi::parse_ws_pcdata | pugi::parse_fragment) & ~(pugi::parse_eol | pugi::parse_escapes |
                                                                            pugi::parse_wconv_attribute);
  // format_raw keeps pugixml from adding indentation, so the kept whitespace nodes alone set the
  // layout; format_no_escapes matches parse_escapes being off, since an entity such as &lt; is
  // stored as written and would otherwise be written back as &amp;lt;.
  constexpr unsigned kSave = pugi::format_raw | pugi::format_no_declaration | pugi::format_no_escapes;
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(conf.data(), conf.size(), kParse, pugi::encoding_utf8);
  // Empty input parses as an empty fragment, so it is refused below for having no <client>, not
  // here.
  if (!r) {
    return base::failf("this isn't a Wazuh agent configuration (not XML: {} at byte {})", r.description(),
                       r.offset);
  }
  auto clients = elements(doc, "client");
  if (clients.empty()) return base::fail("this isn't a Wazuh agent configuration (no <client> section)");
  // With several <client> elements, only the first is edited.
  pugi::xml_node client = clients.front();
  // One CRLF anywhere makes every inserted line break CRLF.
  const std::string nl = conf.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  // A <server> anywhere in the document counts; the first is kept and rewritten, each later one is
  // removed with its indentation.
  auto servers = elements(doc, "server");
  pugi::xml_node server;
  if (!servers.empty()) {
    server = servers.front();
    for (size_t i = 1; i < servers.size(); ++i) removeWithIndent(servers[i]);
  } else {
    // Right after "<client>", on a line of its own; what followed the tag
    // (the next line's indentation) stays behind the block.
    pugi::xml_node lead = client.prepend_child(pugi::node_pcdata);
    lead.set_value((nl + "    ").c_str());
    // Placed right after the new indentation node, so the whitespace that followed "<client>" now
    // follows "</server>".
    server = client.insert_child_after("server", lead);
  }
  // Rewriting drops any other child or attribute the server had, such as a second address.
  fill(server,
       {{"address", "127.0.0.1"}, {"port", std::to_string(port)}, {"protocol", "tcp"}},
       nl);

  auto enrollments = elements(doc, "enrollment");
  if (enrollments.empty()) {
    // Before "</client>": two spaces, the block, a line break, two spaces.
    pugi::xml_node last = client.last_child();
    // Example: if </client> is preceded by "\n  ", that node becomes "\n    ", so <enrollment>
    // sits four spaces deep, and the appended "\n  " puts </client> back at two.
    if (last && isBlank(last)) {
      last.set_value((std::string(last.value()) + "  ").c_str());
    } else {
      client.append_child(pugi::node_pcdata).set_value("  ");
    }
    enrollments.push_back(client.append_child("enrollment"));
    client.append_child(pugi::node_pcdata).set_value((nl + "  ").c_str());
  }
  // Every enrollment found is reduced to enabled "no"; children such as manager_address and any
  // attributes are dropped.
  for (auto& e : enrollments) fill(e, {{"enabled", "no"}}, nl);

  StringWriter w;
  unsigned save = kSave;
  // Input that begins with a UTF-8 byte-order mark gets one written back.
  if (conf.starts_with("\xEF\xBB\xBF")) save |= pugi::format_write_bom;
  doc.save(w, "", save, pugi::encoding_utf8);
  return std::move(w.out);
}

// Whitespace around the Base64 text and around the decoded text is trimmed first, so a trailing
// line feed in either is accepted, while a line break left inside is refused.
base::Result<std::string> ClientKeysLine(std::string_view key) {
  auto raw = base::base64Decode(trim(key));
  if (!raw) return base::fail("the Wazuh agent key isn't valid base64");
  std::string text(reinterpret_cast<const char*>(raw->data()), raw->size());
  std::string_view t = trim(text);
  if (t.find_first_of("\r\n") != std::string_view::npos) {
    return base::fail("the Wazuh agent key has more than one line");
  }
  int fields = 0;
  // Counts runs of non-space characters: "001  pc1 any s" has four fields despite the double
  // space, which stays in the returned line as written.
  for (size_t i = 0; i < t.size();) {
    while (i < t.size() && isSpace(t[i])) ++i;
    if (i == t.size()) break;
    ++fields;
    while (i < t.size() && !isSpace(t[i])) ++i;
  }
  if (fields != 4) return base::fail("the Wazuh agent key doesn't have the form <id> <name> <ip> <secret>");
  return std::string(t) + "\n";
}

// Lines are split on '\n' and trimmed, which also drops a '\r'. The prefix test comes after
// trimming, so leading spaces are allowed but "status = x" does not match. The first matching line
// wins; quotes are stripped from each end separately.
std::string ParseAgentState(std::string_view state) {
  while (!state.empty()) {
    size_t nl = state.find('\n');
    std::string_view line = trim(state.substr(0, nl));
    // With no further '\n' the last line is taken and state becomes empty, ending the loop.
    state = nl == std::string_view::npos ? std::string_view() : state.substr(nl + 1);
    if (!line.starts_with("status=")) continue;
    std::string_view v = trim(line.substr(7));
    while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.remove_suffix(1);
    return std::string(v);
  }
  return {};
}

}  // namespace merivane::wazuh
