// For the admin package's tests: a recording HTTP server on loopback that
// answers every request with a fixed reply, and a runner that executes a
// sub-command in this process with captured output and a private state
// folder.
#pragma once

#include <unistd.h>

#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/admin.h"
#include "http/server.h"

namespace merivane::admin::testing {

// target is the full request target as sent, while routes are matched on the path alone.
struct Recorded {
  std::string method;
  std::string target;
  std::string authorization;
  std::string contentType;
  std::string body;
};

// Defaults to an empty 200 reply with a JSON content type.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class Recorder {
 public:
  Recorder() {
    // The handler is registered for every request and holds mu_ throughout, including while
    // onRequest_ runs. A callback that calls a locking Recorder method would deadlock, because
    // std::mutex is not recursive.
    srv_.handle("", "/", [this](const http::ServerRequest& r) {
      std::lock_guard lk(mu_);
      seen_.push_back(Recorded{r.method, r.target, r.header.get("Authorization"), r.header.get("Content-Type"), r.body});
      if (onRequest_) onRequest_(r.method + " " + r.path);
      // Starts from the default answer and replaces it with a "METHOD path" match. Because the key
      // is the path, query strings do not affect matching, and a later answer() for the same route
      // replaces the earlier one.
      Answer a = answer_;
      if (auto it = byRoute_.find(r.method + " " + r.path); it != byRoute_.end()) a = it->second;
      http::Response resp;
      resp.status = a.status;
      resp.header.set("Content-Type", a.contentType);
      resp.body = a.body;
      return resp;
    });
    // Port 0 lets the system pick a free port, and addr() reports the one chosen. EXPECT is used
    // because a constructor cannot ASSERT.
    EXPECT_TRUE(srv_.listen("127.0.0.1:0").has_value());
    url_ = "http://" + srv_.addr();
  }
  ~Recorder() { srv_.stop(); }

  // Called with "METHOD path" of every request, before it is answered.
  void onRequest(std::function<void(const std::string&)> fn) {
    std::lock_guard lk(mu_);
    onRequest_ = std::move(fn);
  }

  const std::string& url() const { return url_; }
  void answer(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  // The reply to one method and path ("GET /api/v1/x").
  void answer(const std::string& route, Answer a) {
    std::lock_guard lk(mu_);
    byRoute_[route] = std::move(a);
  }
  // Moves the recorded requests out and then clears the vector, which leaves it in a known empty
  // state for the next run.
  std::vector<Recorded> take() {
    std::lock_guard lk(mu_);
    auto out = std::move(seen_);
    seen_.clear();
    return out;
  }

 private:
  http::Server srv_;
  std::string url_;
  std::mutex mu_;
  std::vector<Recorded> seen_;
  Answer answer_;
  std::map<std::string, Answer> byRoute_;
  std::function<void(const std::string&)> onRequest_;
};

// error holds the message of a failed Execute or a flag-parse failure. out and err collect
// everything written to the two streams.
struct Outcome {
  bool ok = false;
  std::string error;
  std::string out;
  std::string err;
};

// Runs sub-commands with a state folder of its own, an environment of its
// own and scripted standard input.
class Runner {
 public:
  // The folder name joins the process ID with a per-process counter, so runners in one process and
  // in parallel test processes never share a folder. remove_all clears anything left under the
  // same name by an earlier process.
  Runner() {
    dir_ = std::filesystem::temp_directory_path() /
           ("admin-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // Deletes the folder and everything the command wrote into it, target folders included.
  ~Runner() { std::filesystem::remove_all(dir_); }

  std::map<std::string, std::string> env;
  std::deque<std::string> lines;    // standard input, line by line
  std::deque<std::string> secrets;  // answers to the no-echo reads
  bool stdinTerminal = true;
  bool errTerminal = false;
  OrgLogin orgLogin;
  base::Time now = base::Time::fromUnix(1700000000);
  size_t maxAnswer = 1u << 20;
  base::Context ctx = base::Context::background();

  std::filesystem::path stateDir() const { return dir_ / "state"; }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  // Finds the command, parses the flags with env as the lookup for environment values, connects IO
  // to the captured strings and queues, then executes. An unknown command or bad flags return
  // without executing anything.
  Outcome run(std::vector<std::string> args) {
    Outcome o;
    const Command* c = findCommand(args.at(0));
    if (!c) {
      o.error = "no command " + args[0];
      return o;
    }
    Flags f([this](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(std::string(n));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    std::string text;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (f.parse(rest, text) != base::FlagSet::Outcome::kOk) {
      o.error = "flags: " + text;
      return o;
    }
    IO io;
    // The writers capture o by reference. That is sound only because io is used just during the
    // Execute call in this function.
    io.out = [&](std::string_view s) { o.out += s; };
    io.err = [&](std::string_view s) { o.err += s; };
    // Both readers return an "EOF" error once their queue is empty, which is how a test scripts
    // running out of input.
    io.readLine = [this]() -> base::Result<std::string> {
      if (lines.empty()) return base::fail("EOF");
      std::string s = lines.front();
      lines.pop_front();
      return s;
    };
    io.readSecret = [this]() -> base::Result<std::string> {
      if (secrets.empty()) return base::fail("EOF");
      std::string s = secrets.front();
      secrets.pop_front();
      return s;
    };
    io.stdinTerminal = stdinTerminal;
    io.errTerminal = errTerminal;
    io.env = [this](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(std::string(n));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    io.stateDir = stateDir().string();
    // Log lines go to the captured stderr, each with a newline added.
    io.logf = base::Logf([&](std::string_view s) { o.err += std::string(s) + "\n"; });
    io.orgLogin = orgLogin;
    io.now = [this] { return now; };
    io.maxAnswer = maxAnswer;
    io.ctx = ctx;
    auto st = Execute(*c, f, io);
    o.ok = st.has_value();
    if (!st) o.error = st.error().message();
    return o;
  }

 private:
  // The function-local static gives each new Runner in this process a different number.
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
};

}  // namespace merivane::admin::testing
