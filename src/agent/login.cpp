/*
 * Runs a browser sign-in and the renewal of this device's sign-in against the coordination server.
 * Login posts the start request, logs the page link, can open it, and then calls waitLogin, which
 * polls until the server answers done or error, the context ends, or the start's expires_in runs
 * out. browserCommand and OpenURL start an opener without a shell, and only for http and https
 * links. Agent::StartLogin allows one renewal at a time, with loginMu_ held and a non-empty
 * loginURL_ marking a renewal in progress, and leaves the polling to a thread running
 * completeLogin. expiryNotice logs the expiry warning only when its text changes.
 */
#include "agent/login.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/coord.h"
#include "agent/state.h"
#include "base/text.h"
#include "proto/endpoints.h"

namespace merivane::agent {
namespace {

using Clock = std::chrono::steady_clock;

#if !defined(_WIN32)
// The full path of an executable named name in $PATH, or empty.
std::string lookPath(std::string_view name) {
  // Each PATH entry is tried in order and the first executable match wins; an empty entry is tried
  // as the current directory.
  const char* path = std::getenv("PATH");
  if (!path) return {};
  for (const std::string& dir : base::split(path, ':')) {
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}
#endif

bool isWebURL(std::string_view url) {
  auto hasScheme = [&](std::string_view scheme) {
    return url.size() > scheme.size() && base::equalFold(url.substr(0, scheme.size()), scheme);
  };
  return hasScheme("https://") || hasScheme("http://");
}

}  // namespace

base::Result<proto::LoginPollResponse> Login(const base::Context& ctx, std::string_view coordURL,
                                             bool openBrowser, const base::Logf& logf,
                                             const proto::LoginStartRequest& req,
                                             const LoginWaits& waits) {
  std::string base = trimTrailingSlashes(coordURL);
  proto::LoginStartResponse start;
  if (auto st = postJSON(ctx, base + std::string(proto::kLoginStartPath), req, start); !st) {
    return base::wrapErr("start sign-in", st.error());
  }
  logf("To sign in, open this link in your browser:\n\n    {}\n", start.url);
  if (openBrowser) OpenURL(start.url);
  auto res = waitLogin(ctx, base, start, waits);
  if (!res) return res;
  logf("Signed in as {}", res->user);
  return res;
}

base::Result<proto::LoginPollResponse> waitLogin(const base::Context& ctx, std::string_view coordURL,
                                                 const proto::LoginStartResponse& start,
                                                 const LoginWaits& waits) {
  const std::string url = trimTrailingSlashes(coordURL) + std::string(proto::kLoginPollPath);
  // A negative expires_in counts as 0, which puts the deadline at now: the loop never runs and the
  // result is "sign-in timed out" without a single poll.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(std::max<int64_t>(start.expires_in, 0));
  const proto::LoginPollRequest req{start.login_id, start.poll_secret};
  // Waits up to d (never past the deadline); false when the context ended.
  auto pause = [&](std::chrono::nanoseconds d) {
    auto left = deadline - Clock::now();
    // The pause is cut to what is left before the deadline; with 300 ms left and a 2 s wait it
    // sleeps 300 ms, and with nothing left it does not sleep.
    if (left < d) d = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    if (d > std::chrono::nanoseconds::zero()) ctx.waitFor(d);
    return !ctx.done();
  };
  while (Clock::now() < deadline) {
    proto::LoginPollResponse ans;
    auto st = postJSON(ctx, url, req, ans);
    // The context is checked right after each request, so a cancellation during the request wins
    // over whatever it returned and is reported with the context's own error.
    if (ctx.done()) return base::fail(base::Error(ctx.err()).withKind("context"));
    // A failed request, at the transport or with an HTTP error status, is not fatal: it is tried
    // again after afterFailure until the deadline.
    if (!st) {
      if (!pause(waits.afterFailure)) return base::fail(base::Error(ctx.err()).withKind("context"));
      continue;
    }
    if (ans.status == "done") return ans;
    if (ans.status == "error") return base::fail(ans.error.empty() ? std::string("sign-in failed") : ans.error);
    // Any other status, such as pending, waits afterPending; with expires_in 1 and 10 ms waits
    // that allows dozens of polls before the timeout.
    if (!pause(waits.afterPending)) return base::fail(base::Error(ctx.err()).withKind("context"));
  }
  return base::fail("sign-in timed out");
}

std::vector<std::string> browserCommand(std::string_view url) {
  if (!isWebURL(url)) return {};
#if defined(_WIN32)
  return {"rundll32", "url.dll,FileProtocolHandler", std::string(url)};
#else
  std::string opener = lookPath("xdg-open");
  if (opener.empty()) return {};
  return {opener, std::string(url)};
#endif
}

void OpenURL(std::string_view url) {
  std::vector<std::string> argv = browserCommand(url);
  if (argv.empty()) return;
#if defined(_WIN32)
  // A URL never holds a double quote (it would be percent-encoded), so the
  // quoted argument cannot be split.
  if (argv[2].find('"') != std::string::npos) return;
  std::string cmdline = argv[0] + " " + argv[1] + " \"" + argv[2] + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessA(nullptr, cmdline.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                     nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
#else
  std::vector<char*> args;
  // posix_spawn takes a null-terminated array of mutable char pointers; these point into argv,
  // which outlives the call, and args[0] is the full path that lookPath found, so no PATH search
  // is needed.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return;
  // Not waited for by the caller; reaped when it ends.
  std::thread([pid] {
    int status = 0;
    // waitpid is called again when a signal interrupts it, so the child is collected rather than
    // left as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
#endif
}

std::string expiryDate(const base::Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.unix);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The modulo keeps each table index in range; the day of the month is not padded, while hour and
  // minute are, so 9:05 prints as 09:05.
  return fmt::format("{} {} {} {:02}:{:02}", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12], tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

std::string expiryNoticeText(std::string_view access, const std::optional<base::Time>& keyExpiry,
                             bool hasUser, const base::Time& now) {
  const std::string hint = hasUser ? "sign in again: `merivane login` or the tray icon's Sign in again"
                                   : "ask an administrator to renew it (console: the device's page)";
  if (access == "expired") {
    return "this device's sign-in expired, so it can't reach other devices: " + hint;
  }
  // Otherwise a notice is due only for a set, non-zero expiry less than 168 hours away: 6 days
  // gives a notice and 8 days none. An expiry already past also counts, because its difference is
  // negative.
  if (keyExpiry && !keyExpiry->isZero() && keyExpiry->sub(now) < std::chrono::hours(24 * 7)) {
    return "this device's sign-in expires " + expiryDate(*keyExpiry) + ": " + hint;
  }
  return {};
}

// ---- Agent: renewal of this device's sign-in and the expiry notice

base::Result<std::string> Agent::StartLogin(const base::Context& ctx) {
  // What the start request needs is read first, so that loginMu is the only
  // lock held while it runs.
  const std::string coord = coordBase();
  proto::LoginStartRequest req;
  req.network = store_.read([](const nodeState& st) { return st.network; });
  req.purpose = "device";
  req.node_key = store_.publicKey();
  req.hostname = cfg_.Hostname;
  req.os = deviceOS();
  req.machine_token = store_.token();
  // The completion outlives this request: it ends with the run, or with the
  // agent when no run is going.
  base::Context parent = life_;
  {
    std::lock_guard lk(mu_);
    // exitCancel_ is read under mu_, and that lock is released before loginMu_ is taken, so this
    // method never holds the two locks together.
    if (exitCancel_) parent = *exitCancel_;
  }

  // loginMu_ stays held through the start request, so a second caller blocks until the first
  // finishes and then returns the first caller's URL instead of starting another renewal.
  std::lock_guard lk(loginMu_);
  if (!loginURL_.empty()) return loginURL_;  // one renewal at a time
  proto::LoginStartResponse start;
  if (auto st = postJSON(ctx, coord + std::string(proto::kLoginStartPath), req, start); !st) {
    return base::wrapErr("start sign-in", st.error());
  }
  // An empty URL is refused because an empty loginURL_ means that no renewal is running.
  if (start.url.empty()) return base::fail("start sign-in: the server sent no sign-in page");
  loginURL_ = start.url;
  logf_("keys: to sign this device in again, open {}", start.url);
  // A previous completion has already cleared loginURL and no longer needs
  // loginMu: it has ended or is about to.
  if (loginThread_.joinable()) loginThread_.join();
  // The completion's limit is expires_in plus 30 seconds, so with expires_in 60 it ends within 90
  // s; a negative expires_in counts as 0, which leaves 30 s.
  base::Context done = parent.withTimeout(std::chrono::seconds(std::max<int64_t>(start.expires_in, 0)) +
                                          std::chrono::seconds(30));
  loginThread_ = std::thread([this, coord, start, done] { completeLogin(done, coord, start); });
  return start.url;
}

void Agent::completeLogin(const base::Context& ctx, const std::string& coord,
                          const proto::LoginStartResponse& start) {
  auto res = waitLogin(ctx, coord, start);
  ctx.cancel();  // frees the time limit
  {
    std::lock_guard lk(loginMu_);
    // loginURL_ is cleared whether or not the sign-in worked, so StartLogin can begin a new
    // renewal after a failure.
    loginURL_.clear();
  }
  if (!res) {
    logf_("keys: signing in again didn't finish: {}", res.error());
    return;
  }
  const std::string myID = store_.read([](const nodeState& st) { return st.deviceID; });
  // An answer without a registration, or one for another device ID, leaves the stored token and
  // user as they are.
  if (!res->register_ || res->register_->device_id != myID) {
    logf_("keys: the sign-in didn't return this device");
    return;
  }
  store_.update([&](nodeState& st) {
    st.machineToken = res->register_->machine_token;
    st.user = res->user;
  });
  store_.setToken(res->register_->machine_token);
  logf_("keys: signed in again as {}", res->user);
}

std::string Agent::LoginURL() const {
  std::lock_guard lk(loginMu_);
  return loginURL_;
}

void Agent::expiryNotice(const proto::Peer& self) {
  bool hasUser = store_.read([](const nodeState& st) { return !st.user.empty(); });
  std::string notice = expiryNoticeText(self.access, self.key_expiry, hasUser, base::Time::now());
  // keyLog_ holds the last notice, so repeated maps with the same text log nothing. An empty
  // notice is stored but not logged, so the same warning after a quiet spell is logged again.
  if (notice == keyLog_) return;
  keyLog_ = notice;
  if (!notice.empty()) logf_("keys: {}", notice);
}

}  // namespace merivane::agent
