/*
 * Runs the admin command-line commands against the coordination server. Execute dispatches on the
 * command's special kind: login and logout manage the saved credentials file themselves, while
 * every other command first checks its required flags, resolves a session from --coord/--token or
 * saved credentials, and fills secret flags from standard input or the environment. Restore, ACL
 * edits and uploads then take their own paths; the rest build a URL path and JSON body from the
 * command's table with requestPath and requestBody and send them through Api. Any reply is
 * rendered by the printers and written to the output.
 */
#include "admin/admin.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "admin/client.h"
#include "admin/printers.h"
#include "admin/restore.h"
#include "base/file.h"
#include "base/text.h"
#include "http/http.h"
#include "proto/endpoints.h"

namespace merivane::admin {
namespace {

namespace json = boost::json;

// Every request body sent from here is serialized with the record module's writer.
std::string toJSONText(const json::value& v) {
  std::string out;
  base::rec::detail::writeValue(out, v);
  return out;
}

// "--x" must not be empty.
base::Status checkNeeds(const Command& c, const Flags& f) {
  // Stops at the first required flag that is not filled, in the order the command lists them.
  for (auto n : c.needs) {
    if (!f.filled(n)) return base::failf("--{} is required", n);
  }
  return {};
}

// The flags the command reads: its body, needs and options.
std::vector<std::string_view> flagsOf(const Command& c) {
  // Required flags come first, then the body's flags (entries without a flag are skipped), then
  // the options; duplicates are not removed.
  std::vector<std::string_view> out(c.needs.begin(), c.needs.end());
  for (const auto& b : c.body) {
    if (!b.flag.empty()) out.push_back(b.flag);
  }
  out.insert(out.end(), c.options.begin(), c.options.end());
  return out;
}

// Reads a secret from standard input, with the prompt on a terminal.
base::Result<std::string> readFromStdin(IO& io, std::string_view prompt, std::string_view what) {
  // The prompt and the closing newline go to the error stream only when standard input is a
  // terminal, so piped input adds nothing there.
  if (io.stdinTerminal) io.err(prompt);
  auto s = io.readSecret();
  if (io.stdinTerminal) io.err("\n");
  if (!s) return base::failf("read {}: {}", what, s.error().message());
  return *s;
}

// A secret flag's value: "-" reads it from standard input; empty takes the
// environment variable that stands for the flag.
base::Status resolveSecrets(const Command& c, Flags& f, IO& io) {
  for (auto name : flagsOf(c)) {
    const FlagSpec* def = findFlag(name);
    // Only flags whose spec has a prompt count as secret.
    if (!def || def->prompt.empty()) continue;
    // Drops the prompt's last two characters and lowercases the rest for error messages, so a
    // prompt such as "Password: " gives "password".
    std::string what = base::toLower(def->prompt.substr(0, def->prompt.size() - 2));
    if (f.text(name) == "-") {
      auto s = readFromStdin(io, def->prompt, what);
      if (!s) return std::unexpected(s.error());
      f.setText(name, std::move(*s));
    } else if (f.text(name).empty() && !def->secretEnv.empty() && io.env) {
      f.setText(name, io.env(def->secretEnv).value_or(""));
    }
  }
  return {};
}

// The administrator's own password: --password ("-": standard input), else
// MERIVANE_ADMIN_PASSWORD, else asked without echo (twice for a new one).
base::Result<std::string> adminPassword(const Flags& f, IO& io, const std::string& newFor) {
  const std::string& flag = f.text("password");
  if (flag == "-") return readFromStdin(io, "Password: ", "password");
  if (!flag.empty()) return flag;
  // An empty MERIVANE_ADMIN_PASSWORD counts as unset and falls through to the prompt.
  if (io.env) {
    if (auto v = io.env("MERIVANE_ADMIN_PASSWORD"); v && !v->empty()) return *v;
  }
  auto ask = [&](std::string_view prompt) -> base::Result<std::string> {
    io.err(prompt);
    auto s = io.readSecret();
    io.err("\n");
    if (!s) return base::failf("read password: {}", s.error().message());
    return *s;
  };
  // An empty newFor means signing in, so one prompt is enough; otherwise the new password is asked
  // twice and a mismatch fails without asking again.
  if (newFor.empty()) return ask("Password: ");
  auto first = ask(fmt::format("New password for {} (at least 10 characters): ", newFor));
  if (!first) return first;
  auto second = ask("Same again: ");
  if (!second) return second;
  if (*first != *second) return base::fail("the two passwords don't match");
  return first;
}

// Puts v at the dotted key inside body, making the objects on the way.
void setAt(json::object& body, std::string_view key, json::value v) {
  // For key "a.b.c" it walks or creates body["a"] and then ["b"], and sets ["c"] to v; an existing
  // non-object on the way is replaced by an empty object.
  json::object* o = &body;
  size_t dot;
  while ((dot = key.find('.')) != std::string_view::npos) {
    json::value& inner = (*o)[key.substr(0, dot)];
    if (!inner.is_object()) inner = json::object();
    o = &inner.as_object();
    key = key.substr(dot + 1);
  }
  (*o)[key] = std::move(v);
}

json::array strings(const std::vector<std::string>& list) {
  json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// Go's strconv.Atoi: optional sign and decimal digits.
int64_t atoiOrZero(std::string_view s) {
  // std::from_chars accepts a leading '-' but not '+', hence the strip; an empty string, any
  // trailing text or an out-of-range value gives 0, so "+42" is 42 and "4x" is 0.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return v;
}

base::Result<std::string> login(Flags& f, IO& io) {
  std::string coord = f.text("coord");
  std::string credsPath = adminCredsPath(io.stateDir);
  // A non-empty --org selects sign-in through io.orgLogin; the username and password path below is
  // used only without it.
  if (!f.text("org").empty()) {
    if (coord.empty()) return base::fail("--coord and --org are required");
    if (!io.orgLogin) return base::fail("sign-in through the browser is not available here");
    proto::LoginStartRequest req;
    req.network = f.text("org");
    req.purpose = "cli";
    auto res = io.orgLogin(io.ctx, coord, req);
    if (!res) return std::unexpected(res.error());
    if (res->api_token.empty()) return base::fail("sign-in: the server sent no API token");
    // The coordinator address is saved as typed here, together with the API token and the user the
    // server returned.
    if (auto st = saveCreds(credsPath, {coord, res->api_token, res->user}); !st) return std::unexpected(st.error());
    return fmt::format("Signed in as {} ({}). Admin commands will use this session for 30 days.\n", res->user,
                       res->role);
  }
  if (coord.empty()) {
    return base::fail("--coord is required, e.g. merivane admin login --coord https://coord.example.com");
  }
  std::string user = f.text("username");
  if (user.empty()) {
    io.err("Username: ");
    auto line = io.readLine();
    if (!line) return base::failf("read username: {}", line.error().message());
    user = std::string(base::trimSpace(*line));
  }
  auto pass = adminPassword(f, io, "");
  if (!pass) return std::unexpected(pass.error());

  struct LoginReply {
    std::string token, username, error;
    static constexpr auto fields() {
      using base::rec::field;
      return std::make_tuple(field("token", &LoginReply::token), field("username", &LoginReply::username),
                             field("error", &LoginReply::error));
    }
  };
  json::object body;
  body["username"] = user;
  body["password"] = *pass;
  http::Request req;
  req.method = "POST";
  req.url = trimSlash(coord) + "/api/v1/operator/login";
  req.header.set("Content-Type", "application/json");
  req.body = toJSONText(body);
  http::Client client(clientOptions(std::chrono::nanoseconds(0), io.maxAnswer));
  auto r = client.send(req, io.ctx);
  if (!r) return std::unexpected(r.error());
  // The reply is parsed before the status check so that a failure can show the server's error
  // field, falling back to the trimmed raw body.
  auto reply = base::rec::fromJSON<LoginReply>(r->body);
  if (r->status != 200) {
    std::string why = reply && !reply->error.empty() ? reply->error : std::string(base::trimSpace(r->body));
    return base::failf("sign-in failed: {}", why);
  }
  if (!reply || reply->token.empty()) return base::fail("sign-in failed: the server sent no token");
  // The username the server returns wins over the one typed.
  std::string name = reply->username.empty() ? user : reply->username;
  if (auto st = saveCreds(credsPath, {trimSlash(coord), reply->token, name}); !st) return std::unexpected(st.error());
  return fmt::format("Signed in as {} (server administrator). Admin commands use this session for 12 hours.\n",
                     name);
}

// The server logout is attempted only when credentials load; the file is removed either way, and
// std::filesystem::remove reports no error for a missing file, so signing out twice still
// succeeds.
base::Result<std::string> logout(IO& io) {
  std::string path = adminCredsPath(io.stateDir);
  if (auto c = loadCreds(path)) {
    http::Request req;
    req.method = "POST";
    req.url = trimSlash(c->coord) + "/api/v1/operator/logout";
    req.header.set("Authorization", "Bearer " + c->token);
    http::Client client(clientOptions(std::chrono::seconds(30), 1 << 20));
    (void)client.send(req, io.ctx);  // the session is forgotten here whatever the server says
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return base::failf("remove {}: {}", path, ec.message());
  return std::string("Signed out.\n");
}

// acl-remove and acl-mode: the whole access object, changed and put back.
base::Result<std::string> aclEdit(const Command& c, const Flags& f, Api& api) {
  // Reads the whole access object, edits it in memory, and PUTs all of it back to the same path,
  // so fields this code does not touch are sent back as they came.
  std::string path = requestPath(c, f);
  auto got = api.call("GET", path, std::nullopt);
  if (!got) return std::unexpected(got.error());
  auto v = decodeReply(*got);
  if (!v) return std::unexpected(v.error());
  json::object* acl = v->if_object();
  if (!acl) return base::fail("unexpected answer from the server: want the access object");
  if (c.name == "acl-mode") {
    (*acl)["mode"] = f.text("mode");
  } else {
    json::array kept;
    size_t before = 0;
    if (json::value* rules = acl->if_contains("rules"); rules && rules->is_array()) {
      before = rules->get_array().size();
      for (auto& r : rules->get_array()) {
        // Rules that are not objects or lack a string id are always kept; every rule whose id
        // matches is dropped.
        const json::value* id = r.is_object() ? r.get_object().if_contains("id") : nullptr;
        if (!(id && id->is_string() && id->get_string() == f.text("rule"))) kept.push_back(r);
      }
    }
    // An unchanged count means nothing matched, which includes a missing or non-array "rules".
    if (kept.size() == before) return base::failf("no rule {}", f.text("rule"));
    (*acl)["rules"] = std::move(kept);
  }
  return api.call("PUT", path, toJSONText(*v));
}

// The file's raw bytes go as an octet-stream to the releases endpoint with a 600-second client,
// outside requestPath and requestBody.
base::Result<std::string> upload(const Flags& f, Api& api) {
  auto data = base::readFile(f.text("file"));
  if (!data) return std::unexpected(data.error());
  http::Request req;
  req.method = "POST";
  req.url = api.session().coord + "/api/v1/releases";
  req.header.set("Content-Type", "application/octet-stream");
  req.body = std::move(*data);
  http::Client client(clientOptions(std::chrono::seconds(600), api.maxAnswer()));
  return api.send(std::move(req), client);
}

}  // namespace

// Each "{name}" in the command's path is replaced by that flag's text, or by the command name for
// "{command}". Placeholders after the '?' are query-escaped and the rest path-escaped; with no
// '?', q is npos and every placeholder is path-escaped.
std::string requestPath(const Command& c, const Flags& f) {
  std::string out;
  std::string_view p = c.path;
  size_t q = p.find('?');
  for (size_t i = 0; i < p.size();) {
    size_t open = p.find('{', i);
    if (open == std::string_view::npos) {
      out.append(p.substr(i));
      break;
    }
    out.append(p.substr(i, open - i));
    size_t close = p.find('}', open);
    std::string_view name = p.substr(open + 1, close - open - 1);
    std::string v = name == "command" ? std::string(c.name) : f.text(name);
    out += open > q ? http::queryEscape(v) : proto::escapePathSegment(v);
    i = close + 1;
  }
  // The command's optional query flag is appended only when filled.
  if (!c.query.empty() && f.filled(c.query)) {
    out += "?" + std::string(c.query) + "=" + http::queryEscape(f.text(c.query));
  }
  return out;
}

base::Result<std::optional<std::string>> requestBody(const Command& c, const Flags& f) {
  // No body entries gives an empty optional, so no body is sent, as opposed to an empty JSON
  // object.
  if (c.body.empty()) return std::optional<std::string>();
  json::object body;
  for (const auto& b : c.body) {
    const FlagSpec* def = b.flag.empty() ? nullptr : findFlag(b.flag);
    // An entry is skipped when its flag is empty, not given, or negative, according to its omit
    // rule; kNever always includes it.
    switch (b.omit) {
      case Omit::kNever: break;
      case Omit::kEmpty:
        if (!f.filled(b.flag)) continue;
        break;
      case Omit::kNotGiven:
        if (!f.given(b.flag)) continue;
        break;
      case Omit::kNegative:
        if (f.real(b.flag) < 0) continue;
        break;
    }
    json::value v;
    switch (b.conv) {
      case Conv::kFlag:
        switch (def->type) {
          case FlagType::kText: v = json::string(f.text(b.flag)); break;
          case FlagType::kBool: v = f.on(b.flag); break;
          case FlagType::kInt: v = f.integer(b.flag); break;
          case FlagType::kReal: v = f.real(b.flag); break;
          case FlagType::kList: v = strings(f.list(b.flag)); break;
        }
        break;
      case Conv::kConst:
        v = json::string(b.value);
        break;
      case Conv::kIfOn:
        if (!f.on(b.flag)) continue;
        v = json::string(b.value);
        break;
      case Conv::kInts: {
        json::array a;
        for (auto s : f.list(b.flag)) {
          // A trailing '%' is dropped, so "80%" gives 80; anything unparsable becomes 0.
          if (s.ends_with('%')) s.pop_back();
          a.emplace_back(atoiOrZero(s));
        }
        v = std::move(a);
        break;
      }
      case Conv::kGrants: {
        json::array a;
        for (const auto& g : f.list(b.flag)) {
          size_t eq = g.find('=');
          // Each grant splits at its first '=': "ops=write" gives {"who":"ops","access":"write"},
          // and "a=b=c" gives access "b=c".
          if (eq == std::string::npos) return base::failf("grant {}: use WHO=read or WHO=write", base::quote(g));
          json::object o;
          o["who"] = g.substr(0, eq);
          o["access"] = g.substr(eq + 1);
          a.emplace_back(std::move(o));
        }
        v = std::move(a);
        break;
      }
      case Conv::kGiBBytes:
        // Converts GiB to bytes, truncating toward zero: 1.5 gives 1610612736.
        v = static_cast<int64_t>(f.real(b.flag) * 1073741824.0);
        break;
      case Conv::kOffEmpty:
        // The literal "off" is sent as an empty string; any other text is sent unchanged.
        v = json::string(f.text(b.flag) == "off" ? "" : f.text(b.flag));
        break;
    }
    // Dotted keys nest through setAt; a later entry with the same key overwrites an earlier one.
    setAt(body, b.key, std::move(v));
  }
  return std::optional<std::string>(toJSONText(body));
}

// Login and logout skip the needs check, session resolution and rendering; their text is printed
// as is.
base::Status Execute(const Command& c, Flags& f, IO& io) {
  base::Result<std::string> out;
  if (c.special == Special::kLogin) {
    out = login(f, io);
  } else if (c.special == Special::kLogout) {
    out = logout(io);
  } else {
    if (auto st = checkNeeds(c, f); !st) return st;
    auto s = resolveSession(f.text("coord"), f.text("token"), adminCredsPath(io.stateDir));
    if (!s) return std::unexpected(s.error());
    // Needs are checked before secrets are filled, so a required secret flag must be given on the
    // command line, possibly as "-", since the environment fallback only applies to empty flags.
    if (auto st = resolveSecrets(c, f, io); !st) return st;
    Api api(*s, io.ctx, io.maxAnswer);
    // Restore does its own output and returns without rendering.
    if (c.special == Special::kRestore) return restore(c, f, io, api);
    if (c.special == Special::kPassword) {
      // The password command defaults --username to the session's user and stores the new password
      // in the "password" flag so the command's body can send it.
      if (f.text("username").empty()) f.setText("username", s->user);
      if (f.text("username").empty()) return base::fail("--username is required");
      auto pass = adminPassword(f, io, f.text("username"));
      if (!pass) return std::unexpected(pass.error());
      f.setText("password", std::move(*pass));
    }
    base::Result<std::string> reply;
    if (c.special == Special::kAclEdit) {
      reply = aclEdit(c, f, api);
    } else if (c.special == Special::kUpload) {
      reply = upload(f, api);
    } else {
      auto body = requestBody(c, f);
      if (!body) return std::unexpected(body.error());
      reply = api.call(c.method, requestPath(c, f), *body);
    }
    if (!reply) return std::unexpected(reply.error());
    // Rendering gets the command, flags, coordinator, raw reply and current time; empty rendered
    // text prints nothing.
    out = render(PrintInput{c, f, s->coord, *reply, io.now()});
  }
  if (!out) return std::unexpected(out.error());
  if (!out->empty()) io.out(*out);
  return {};
}

}  // namespace merivane::admin
