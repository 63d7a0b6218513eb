// The Linux collector: the same facts the Windows script gathers, from the
// sources a Linux machine has. Firewall from nftables (or iptables), disk
// encryption from the block devices, the SSH server's effective settings,
// pending updates from apt, listening sockets from the kernel. Everything is
// read only; a source that is missing or fails leaves its fact unknown.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "base/text.h"
#include "posture/linux.h"
#include "posture/posture.h"

#ifndef _WIN32
#include "platform/hostinfo.h"
#endif

namespace merivane::posture {
namespace {

namespace fs = std::filesystem;

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// The root prefix lets tests point at a directory tree. relative_path drops the leading "/", so
// "/etc/os-release" with root "/tmp/x" opens "/tmp/x/etc/os-release". A file that cannot be opened
// gives nullopt.
std::optional<std::string> readText(const std::string& root, std::string_view path) {
  fs::path p = fs::path(root) / fs::path(path).relative_path();
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits only on spaces and tabs. Runs of separators produce no empty words, so "a \t b" gives two
// words.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

const boost::json::value* member(const boost::json::object& o, std::string_view k) { return o.if_contains(k); }

// Returns "" both for a missing key and for a non-string value, so callers cannot tell these apart
// from an empty string.
std::string str(const boost::json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Whether an nftables rule expression list ends traffic: a "drop" or
// "reject" verdict anywhere in it.
bool dropsTraffic(const boost::json::value& v) {
  // Keys are checked at every depth, so a "drop" or "reject" key nested anywhere inside a rule's
  // expression counts as a verdict.
  if (const auto* o = v.if_object()) {
    if (o->contains("drop") || o->contains("reject")) return true;
    for (const auto& kv : *o) {
      if (dropsTraffic(kv.value())) return true;
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& x : *a) {
      if (dropsTraffic(x)) return true;
    }
  }
  return false;
}

}  // namespace

// Returns nullopt only for invalid JSON or a missing "nftables" array; otherwise it always returns
// a state. Only chains hooked on input count, and only when their type is filter or absent. Each
// is keyed as "family table name", and a rule is credited to a chain only when that chain appeared
// earlier in the list. The firewall counts as on when any such chain has policy drop or at least
// one dropping rule.
std::optional<FirewallState> parseNftRuleset(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value jv = boost::json::parse(json, ec);
  if (ec || !jv.is_object()) return std::nullopt;
  const auto* list = member(jv.as_object(), "nftables");
  if (!list || !list->is_array()) return std::nullopt;

  struct chain {
    std::string label;  // "inet filter input"
    std::string policy;
    bool drops = false;
  };
  std::vector<chain> inputs;
  std::map<std::string, size_t> byKey;
  for (const auto& item : list->as_array()) {
    const auto* o = item.if_object();
    if (!o) continue;
    if (const auto* c = o->if_contains("chain"); c && c->is_object()) {
      const auto& co = c->as_object();
      if (str(co, "hook") != "input" || (co.contains("type") && str(co, "type") != "filter")) continue;
      std::string key = str(co, "family") + " " + str(co, "table") + " " + str(co, "name");
      // A repeated chain key is repointed to the newest entry, so later rules mark that entry and
      // the earlier one keeps only its own state.
      byKey[key] = inputs.size();
      inputs.push_back(chain{key, str(co, "policy"), false});
    } else if (const auto* r = o->if_contains("rule"); r && r->is_object()) {
      const auto& ro = r->as_object();
      std::string key = str(ro, "family") + " " + str(ro, "table") + " " + str(ro, "chain");
      auto it = byKey.find(key);
      if (it == byKey.end()) continue;
      if (const auto* e = ro.if_contains("expr"); e && dropsTraffic(*e)) inputs[it->second].drops = true;
    }
  }
  FirewallState st;
  std::vector<std::string> filtering;
  for (const auto& c : inputs) {
    if (c.policy == "drop") {
      filtering.push_back(c.label + " (policy drop)");
    } else if (c.drops) {
      filtering.push_back(c.label + " (drop rules)");
    }
  }
  st.on = !filtering.empty();
  if (st.on) {
    st.detail = "nftables filters incoming traffic: " + join(filtering, ", ");
  } else if (inputs.empty()) {
    st.detail = "nftables has no input chain: all incoming traffic is accepted";
  } else {
    st.detail = "nftables input chains accept all incoming traffic";
  }
  return st;
}

// "*table" lines start a section, and only lines inside "*filter" are read. The ":INPUT" line
// gives the policy; if it repeats, the last one wins. An "-A INPUT" rule jumping to DROP or REJECT
// marks drops. Jumps to other chains are not followed.
std::optional<FirewallState> parseIptablesSave(std::string_view text) {
  bool inFilter = false, sawFilter = false;
  std::string policy;
  bool drops = false;
  for (const auto& raw : base::split(text, '\n')) {
    std::string_view line = base::trimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '*') {
      inFilter = line == "*filter";
      sawFilter = sawFilter || inFilter;
      continue;
    }
    if (!inFilter) continue;
    auto w = words(line);
    if (w.size() >= 2 && w[0] == ":INPUT") policy = w[1];
    if (w.size() >= 2 && w[0] == "-A" && w[1] == "INPUT") {
      for (size_t i = 2; i + 1 < w.size(); i++) {
        if ((w[i] == "-j" || w[i] == "--jump") && (w[i + 1] == "DROP" || w[i + 1] == "REJECT")) drops = true;
      }
    }
  }
  // Without any filter table, nothing filters input, so this is reported as off rather than
  // unknown.
  if (!sawFilter) return FirewallState{false, "iptables has no filter table: all incoming traffic is accepted"};
  FirewallState st;
  if (policy == "DROP") {
    st = {true, "iptables INPUT policy DROP"};
  } else if (drops) {
    st = {true, "iptables INPUT chain drops traffic"};
  } else {
    st = {false, "iptables INPUT chain accepts all incoming traffic"};
  }
  return st;
}

// Walks the device tree depth-first, keeping the chain of ancestors from the disk down. It stops
// at the first device mounted on "/" and calls the root file system encrypted when any device on
// that chain is a crypt mapping or a LUKS container. Example: sda, then sda3 (crypto_LUKS), then
// its mapping (crypt, mounted /) is encrypted. Returns nullopt when no device is mounted on "/".
std::optional<DiskState> parseLsblk(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value jv = boost::json::parse(json, ec);
  if (ec || !jv.is_object()) return std::nullopt;
  const auto* devs = member(jv.as_object(), "blockdevices");
  if (!devs || !devs->is_array()) return std::nullopt;

  // Depth-first, keeping the chain of devices from the disk down.
  std::vector<const boost::json::object*> path;
  std::optional<DiskState> found;
  std::function<void(const boost::json::array&)> walk = [&](const boost::json::array& a) {
    for (const auto& d : a) {
      // Once the root device is found, every remaining sibling loop at each level exits here. The
      // pop_back calls still run on the way out, so path stays balanced.
      if (found) return;
      const auto* o = d.if_object();
      if (!o) continue;
      path.push_back(o);
      // Both the single "mountpoint" field and the "mountpoints" array are checked, so either
      // output form is recognised.
      bool root = str(*o, "mountpoint") == "/";
      if (const auto* mps = o->if_contains("mountpoints"); mps && mps->is_array()) {
        for (const auto& m : mps->as_array()) root = root || (m.is_string() && m.as_string() == "/");
      }
      if (root) {
        DiskState st;
        std::string name = str(*o, "name");
        for (const auto* p : path) {
          if (str(*p, "type") == "crypt" || str(*p, "fstype") == "crypto_LUKS") st.encrypted = true;
        }
        st.detail = st.encrypted ? fmt::format("root file system on {} is encrypted (dm-crypt)", name)
                                 : fmt::format("root file system on {} is not encrypted", name);
        found = st;
      } else if (const auto* ch = o->if_contains("children"); ch && ch->is_array()) {
        walk(ch->as_array());
      }
      path.pop_back();
    }
  };
  walk(devs->as_array());
  return found;
}

// Reads "key value" lines from the effective-settings dump. Keys and values are lowercased, and a
// key that appears twice takes its last value.
SSHSettings parseSshdT(std::string_view text) {
  SSHSettings s;
  for (const auto& line : base::split(text, '\n')) {
    auto w = words(line);
    if (w.size() < 2) continue;
    std::string k = base::toLower(w[0]);
    if (k == "permitrootlogin") s.permitRootLogin = base::toLower(w[1]);
    if (k == "passwordauthentication") s.passwordAuth = base::toLower(w[1]);
  }
  return s;
}

// Reads the configuration as sshd would, where the first value set for a key wins. That includes
// values that come from an Include placed earlier in the file. Nesting deeper than 8 includes
// yields empty settings, which stops include loops. A missing file also gives empty settings.
SSHSettings parseSshdConfig(const std::string& root, std::string_view path, int depth) {
  SSHSettings s;
  auto text = readText(root, path);
  if (!text || depth > 8) return s;
  for (const auto& raw : base::split(*text, '\n')) {
    std::string_view line = base::trimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    // "Key value" or "Key=value".
    std::string l(line);
    // Turns "Key=value" into "Key value" only when '=' comes before the first space or tab. For
    // example, "PermitRootLogin=no" becomes two words, while an '=' inside a later value is left
    // alone.
    if (size_t eq = l.find('='); eq != std::string::npos && eq < l.find_first_of(" \t")) l[eq] = ' ';
    auto w = words(l);
    if (w.size() < 2) continue;
    std::string k = base::toLower(w[0]);
    if (k == "match") break;  // what follows applies to some connections only
    if (k == "include") {
      for (size_t i = 1; i < w.size(); i++) {
        std::string inc = w[i];
        if (inc.empty()) continue;
        // Relative include paths are taken from /etc/ssh/.
        if (inc[0] != '/') inc = "/etc/ssh/" + inc;
        // One "*" in the last part, as the stock configuration uses it.
        fs::path incPath(inc);
        std::string pattern = incPath.filename().string();
        std::vector<std::string> files;
        size_t star = pattern.find('*');
        if (star == std::string::npos) {
          files.push_back(inc);
        } else {
          std::error_code ec;
          // The directory is read under the root prefix, but the file names kept are the
          // unprefixed paths, because the recursive call adds root again.
          fs::path dir = fs::path(root) / incPath.parent_path().relative_path();
          for (const auto& e : fs::directory_iterator(dir, ec)) {
            std::string n = e.path().filename().string();
            // The length test makes sure the prefix before '*' and the suffix after it cannot
            // overlap in the name. With "*.conf", the name "a.conf" matches but ".con" does not.
            if (n.size() + 1 >= pattern.size() && base::startsWith(n, pattern.substr(0, star)) &&
                base::endsWith(n, pattern.substr(star + 1))) {
              files.push_back((incPath.parent_path() / n).string());
            }
          }
          // Sorting matches the lexical order in which the files are applied, which matters
          // because the first value found wins.
          std::sort(files.begin(), files.end());
        }
        for (const auto& f : files) {
          SSHSettings sub = parseSshdConfig(root, f, depth + 1);
          // An included file fills only settings still unset, so a value set before the Include
          // line beats one inside it.
          if (s.permitRootLogin.empty()) s.permitRootLogin = sub.permitRootLogin;
          if (s.passwordAuth.empty()) s.passwordAuth = sub.passwordAuth;
        }
      }
      continue;
    }
    // The first value given wins.
    if (k == "permitrootlogin" && s.permitRootLogin.empty()) s.permitRootLogin = base::toLower(w[1]);
    if (k == "passwordauthentication" && s.passwordAuth.empty()) s.passwordAuth = base::toLower(w[1]);
  }
  return s;
}

// Only lines with "name/suite", at least three words and the "[upgradable from: " marker count, so
// the "Listing..." header is skipped. For example, "openssl/jammy-security 3.0.2-1.15 amd64
// [upgradable from: 3.0.2-1.14]" adds one update, counts as security because a suite contains
// "-security", and gives the title "openssl 3.0.2-1.14 -> 3.0.2-1.15".
AptUpgrades parseAptUpgradable(std::string_view text) {
  AptUpgrades u;
  for (const auto& raw : base::split(text, '\n')) {
    // "name/suite[,suite...] version arch [upgradable from: old]"
    std::string_view line = base::trimSpace(raw);
    auto w = words(line);
    size_t slash = w.empty() ? std::string::npos : w[0].find('/');
    if (w.size() < 3 || slash == std::string::npos || line.find("[upgradable from: ") == std::string_view::npos) {
      continue;
    }
    std::string name = w[0].substr(0, slash);
    std::string suites = w[0].substr(slash + 1);
    // 18 is the length of "[upgradable from: ", so the old version starts right after it; the
    // closing ']' is then stripped.
    std::string from(line.substr(line.find("[upgradable from: ") + 18));
    if (!from.empty() && from.back() == ']') from.pop_back();
    u.total++;
    if (suites.find("-security") != std::string::npos) u.security++;
    u.titles.push_back(fmt::format("{} {} -> {}", name, from, w[1]));
  }
  return u;
}

// The first matching line decides. Quotes and semicolons are removed, so "1"; means on, while "0"
// or an empty value means off. When the key is absent, the result is false.
bool parseUnattended(std::string_view aptConfigDump) {
  for (const auto& raw : base::split(aptConfigDump, '\n')) {
    std::string_view line = base::trimSpace(raw);
    if (!base::startsWith(line, "APT::Periodic::Unattended-Upgrade ")) continue;
    std::string v(line.substr(std::string_view("APT::Periodic::Unattended-Upgrade ").size()));
    v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return c == '"' || c == ';'; }), v.end());
    return v != "0" && !v.empty();
  }
  return false;
}

// Reads KEY=value lines; a later duplicate key overwrites an earlier one. Only one pair of
// matching outer quotes is removed, and the inside is kept as written.
std::map<std::string, std::string> parseOSRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const auto& raw : base::split(text, '\n')) {
    std::string_view line = base::trimSpace(raw);
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string_view::npos) continue;
    std::string v(line.substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    out[std::string(line.substr(0, eq))] = v;
  }
  return out;
}

// The socket, elevation and hostname hooks are wired only on non-Windows builds. There,
// collectLinux leaves the listening sockets unknown, the hostname empty and the scan marked not
// elevated.
LinuxSources systemLinuxSources() {
  LinuxSources s;
  s.runner = platform::systemRunner();
#ifndef _WIN32
  s.listening = []() -> base::Result<std::vector<Port>> {
    auto l = platform::listeningTCP();
    if (!l) return std::unexpected(l.error());
    std::vector<Port> out;
    for (const auto& x : *l) out.push_back(Port{x.port, x.addr, x.process});
    return out;
  };
  s.elevated = [] { return platform::runningElevated(); };
  s.hostname = [] { return platform::hostName(); };
#endif
  return s;
}

Facts collectLinux(const base::Context& ctx, const LinuxSources& src) {
  Facts f;
  f.OS = "linux";
  f.Hostname = src.hostname ? src.hostname() : "";
  f.Elevated = src.elevated ? src.elevated() : false;
  auto rel = readText(src.root, "/etc/os-release");
  if (!rel) rel = readText(src.root, "/usr/lib/os-release");
  if (rel) {
    auto kv = parseOSRelease(*rel);
    // When PRETTY_NAME is missing, NAME is used; if that is missing too, the name is empty.
    f.OSName = kv.count("PRETTY_NAME") ? kv["PRETTY_NAME"] : kv["NAME"];
    f.OSVersion = kv["VERSION_ID"];
  }

  // A command's output when it ran and exited 0; a time-out becomes a note.
  auto run = [&](std::string program, std::vector<std::string> args) -> std::optional<std::string> {
    if (ctx.done() || !src.runner) return std::nullopt;
    platform::Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    c.env = {"LC_ALL=C"};
    c.timeout = src.commandTimeout;
    if (auto d = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Context::Clock::now());
      c.timeout = std::clamp(left, std::chrono::milliseconds(1), c.timeout);
    }
    platform::CommandResult r = src.runner->run(c);
    if (r.err && r.err->is("timeout")) {
      f.Notes.push_back(fmt::format("{} did not answer within {}", platform::commandLine(c),
                                    base::formatDuration(c.timeout)));
    }
    // A failed or non-zero run gives no output, so the fact that depends on it stays unknown.
    if (!r.ok()) return std::nullopt;
    return r.output;
  };

  // Firewall.
  std::optional<FirewallState> fw;
  if (auto out = run("nft", {"-j", "list", "ruleset"})) fw = parseNftRuleset(*out);
  // iptables-save is tried only when nft did not run or its output did not parse. If neither gives
  // a state, the firewall facts stay unassigned.
  if (!fw) {
    if (auto out = run("iptables-save", {})) fw = parseIptablesSave(*out);
  }
  if (fw) {
    f.FirewallOn = fw->on;
    f.FirewallDetail = fw->detail;
  }

  // Disk encryption of the root file system.
  if (auto out = run("lsblk", {"-J", "-o", "NAME,TYPE,FSTYPE,MOUNTPOINT"})) {
    if (auto d = parseLsblk(*out)) {
      f.DiskEncrypted = d->encrypted;
      f.DiskDetail = d->detail;
    }
  }

  // The SSH server: its effective settings when it can tell them, else its
  // configuration files; nothing when there is no SSH server.
  SSHSettings ssh;
  if (auto out = run("sshd", {"-T"})) {
    ssh = parseSshdT(*out);
  } else if (readText(src.root, "/etc/ssh/sshd_config")) {
    ssh = parseSshdConfig(src.root, "/etc/ssh/sshd_config");
    // These fallbacks are the OpenSSH defaults for keys the files do not set. If sshd -T fails and
    // there is no sshd_config, both settings stay empty and neither SSH fact is assigned.
    if (ssh.permitRootLogin.empty()) ssh.permitRootLogin = "prohibit-password";
    if (ssh.passwordAuth.empty()) ssh.passwordAuth = "yes";
  }
  // Root may log in with a key ("prohibit-password"); a password is what
  // can be guessed.
  if (!ssh.permitRootLogin.empty()) f.SSHRootLogin = ssh.permitRootLogin == "yes";
  // Any value other than "yes", such as "no" or "without-password", counts as not allowed.
  if (!ssh.passwordAuth.empty()) f.SSHPasswordAuth = ssh.passwordAuth == "yes";

  // Pending updates from the package lists as they are (no refresh).
  if (auto out = run("apt", {"list", "--upgradable"})) {
    AptUpgrades u = parseAptUpgradable(*out);
    f.PendingUpdates = u.total;
    f.PendingSecurity = u.security;
    f.UpdateTitles = std::move(u.titles);
    // Automatic updates are read only where apt ran, so on other distributions that fact stays
    // unknown.
    if (auto cfg = run("apt-config", {"dump"})) f.AutoUpdates = parseUnattended(*cfg);
  }

  if (src.listening) {
    if (auto l = src.listening()) {
      f.Listening = std::move(*l);
    } else {
      // When the socket hook fails, the failure is recorded as a note and Listening stays unset,
      // so no exposed-services finding is made.
      f.Notes.push_back("listening sockets: " + l.error().message());
    }
  }

  if (!f.Elevated) f.Notes.push_back("Scanned without root rights; some checks may be incomplete.");
  return f;
}

}  // namespace merivane::posture
