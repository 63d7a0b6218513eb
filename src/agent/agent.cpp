#include "agent/agent.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <climits>

#include "http/client.h"
#include "platform/hostinfo.h"
#include "routes/routes.h"
#include "wazuh/keeper.h"

namespace merivane::agent {
namespace {

constexpr std::string_view kExitKind = "exit_request";

// The coordination client's options: 60 seconds per request.
http::ClientOptions clientOptions() {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(60);
  return o;
}

std::string osHostname() {
#if defined(_WIN32)
  return platform::hostName();
#else
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
#endif
}

}  // namespace

base::Error ExitError::toError() const {
  return base::Error(Reason).withExitCode(Code).withKind(std::string(kExitKind));
}

std::optional<ExitError> ExitError::from(const base::Error& err) {
  // The ExitError itself is the last error along the chain that carries the
  // kind; the ones in front of it only wrap it.
  for (const base::Error* e = &err; e; e = e->cause()) {
    if (!e->is(kExitKind)) return std::nullopt;
    if (e->cause() && e->cause()->is(kExitKind)) continue;
    return ExitError{e->exitCode().value_or(1), e->message()};
  }
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> keyRotatePeriod(const Config& cfg) {
  if (cfg.KeyRotateEvery < std::chrono::nanoseconds::zero()) return std::nullopt;
  if (cfg.KeyRotateEvery == std::chrono::nanoseconds::zero()) {
    return std::chrono::hours(24 * 30);
  }
  return cfg.KeyRotateEvery;
}

Agent::Agent(Config cfg)
    : cfg_(std::move(cfg)),
      logf_(cfg_.Logf),
      ready_(base::Context::background().withCancel()),
      store_(cfg_.StateDir, logf_),
      life_(base::Context::background().withCancel()),
      http_(std::make_unique<http::Client>(clientOptions())) {
  exits_ = std::make_unique<routes::ExitTracker>();
}

Agent::~Agent() {
  life_.cancel();
  std::thread t;
  {
    std::lock_guard lk(loginMu_);
    t = std::move(loginThread_);
  }
  if (t.joinable()) t.join();
  if (startupReport_.joinable()) startupReport_.join();
}

std::unique_ptr<Agent> New(Config cfg) {
  if (cfg.Hostname.empty()) cfg.Hostname = osHostname();
  if (cfg.TUNName.empty()) cfg.TUNName = "Merivane";
  // The maps and the queues of the run loop join here with the run loop.
  return std::make_unique<Agent>(std::move(cfg));
}

base::Status Agent::Run(const base::Context& ctx) {
  base::Context run = ctx.withCancel();
  {
    std::lock_guard lk(mu_);
    if (ran_) return base::fail("agent: Run called twice");
    ran_ = true;
    exitCancel_ = run;
    if (exit_) run.cancel();  // an exit asked for before the run began
  }
  // Whatever way Run returns, its context ends with it.
  struct EndRun {
    Agent* a;
    base::Context run;
    ~EndRun() {
      {
        std::lock_guard lk(a->mu_);
        a->exitCancel_.reset();
      }
      run.cancel();
    }
  } endRun{this, run};

  base::Status result = runSteps(run);
  // The SIEM agent's connections are carried only while the agent runs.
  closeWazuh();
  // A run that its caller ended ends without error, whatever step it was in.
  if (!result && ctx.done()) result = {};

  // An exit that was asked for wins over whatever ended the run.
  std::lock_guard lk(mu_);
  if (exit_) return std::unexpected(exit_->toError());
  return result;
}

void Agent::requestExit(int code, std::string reason) {
  std::optional<base::Context> cancel;
  {
    std::lock_guard lk(mu_);
    exit_ = ExitError{code, std::move(reason)};
    cancel = exitCancel_;
  }
  if (cancel) cancel->cancel();
}

}  // namespace merivane::agent
