/*
 * Decides when scans and backups are due and runs the policy loop. The loop waits until the agent
 * is ready. After that, each wake from the timer or from an offered request reads the current map
 * and the stored last-run times. It then either answers the one request it took or runs, in table
 * order, every entry whose due rule passes. Agent::policyLoop builds the entries from a fixed
 * table and binds each member function to this agent.
 */
#include "agent/policy.h"

#include <fmt/format.h>

#include "agent/agent.h"
#include "proto/tasks.h"
#include "service/version.h"

namespace merivane::agent {
namespace {

// An interval of zero or less falls back to the default, and a zero last time counts as due at
// once. Example: with hours 0, fallback 6 and a last run 5 h 59 m ago, the work is not due; at
// exactly 6 h it is due, because the comparison is >=.
bool intervalPassed(base::Time last, base::Time now, int64_t hours, int64_t fallback) {
  if (hours <= 0) hours = fallback;
  if (last.isZero()) return true;
  return now.sub(last) >= std::chrono::hours(hours);
}

}  // namespace

bool scanDue(const policyCheck& c) {
  auto p = proto::decodeScanPolicy(c.map.scan);
  return p && p->enabled && intervalPassed(c.lastScan, c.now, p->interval_hours, 6);
}

bool backupDue(const policyCheck& c) {
  auto p = proto::decodeBackupPolicy(c.map.backup);
  return p && p->enabled && intervalPassed(c.lastBackup, c.now, p->interval_hours, 24);
}

void runPolicyLoop(const base::Context& ctx, const policyLoopParts& p) {
  policyRequests& rq = *p.requests;
  // The hook locks rq.mu before it notifies, so the wake cannot fall between the loop's predicate
  // check and its sleep.
  auto wake = [&rq] {
    std::lock_guard lk(rq.mu);
    rq.cv.notify_all();
  };
  uint64_t onCtx = ctx.onDone(wake);
  uint64_t onReady = p.ready.onDone(wake);
  // The done hooks capture rq by reference, so this guard removes them on every return path.
  struct Unhook {
    const base::Context& ctx;
    const base::Context& ready;
    uint64_t a, b;
    ~Unhook() {
      ctx.removeOnDone(a);
      ready.removeOnDone(b);
    }
  } unhook{ctx, p.ready, onCtx, onReady};

  {
    std::unique_lock lk(rq.mu);
    // Until ready ends, nothing takes requests, so offers made now time out and their callers get
    // null.
    rq.cv.wait(lk, [&] { return ctx.done() || p.ready.done(); });
  }
  if (ctx.done()) return;

  base::Time start = p.clock->now();
  // Both deadlines count from the moment of readiness: the one-off first check at +30 s, then
  // ticks every minute starting at +60 s.
  std::optional<base::Time> first = start.add(kFirstPolicyCheck);
  base::Time nextTick = start.add(kPolicyTick);
  for (;;) {
    std::shared_ptr<workRequest> req;
    base::Time now;
    {
      std::unique_lock lk(rq.mu);
      // The wait ends at the earlier of the pending first check and the next tick, or sooner when
      // an offer is pending.
      base::Time until = first && *first < nextTick ? *first : nextTick;
      p.clock->waitUntil(lk, rq.cv, until, [&] { return ctx.done() || rq.pendingLocked(); });
      if (ctx.done()) return;
      now = p.clock->now();
      // Taking the request under rq.mu sets its taken flag, which lets the waiting offer return
      // it.
      req = rq.takeLocked();
      if (!req) {
        if (first && now >= *first) {
          first.reset();
        } else if (now >= nextTick) {
          // Like a ticker: ticks missed while busy collapse into this one.
          while (nextTick <= now) nextTick = nextTick.add(kPolicyTick);
        } else {
          // If no request came and no deadline was reached (a spurious wake, or an offer withdrawn
          // before the loop took it), the loop waits again without running a check.
          continue;
        }
      }
    }

    // The work runs outside rq.mu. Offers made meanwhile wait for the next wait, and if that is
    // too late they are withdrawn as busy.
    std::optional<proto::NetMap> nm = p.netmap();
    if (!nm) {
      if (req) req->reply(base::fail("no network map yet"));
      continue;
    }
    base::Time lastScan, lastBackup;
    p.lastTimes(lastScan, lastBackup);
    policyCheck c{*nm, lastScan, lastBackup, now};

    if (req) {
      const policyEntry* e = nullptr;
      for (const auto& x : p.entries) {
        // The last entry whose kind matches wins; entries without a request kind never match.
        if (x.request == req->kind) e = &x;
      }
      if (!e || !e->run) {
        req->reply(base::failf("this version of Merivane ({}) can't run a {} yet", service::kVersion,
                               requestName(req->kind)));
      } else {
        req->reply(e->run(ctx, c));
      }
      continue;
    }
    for (const auto& e : p.entries) {
      if (ctx.done()) return;
      // An entry without a due rule runs at every check. The status returned by scheduled work is
      // discarded here.
      if (!e.run || (e.due && !e.due(c))) continue;
      // Each piece of work logs its own outcome.
      (void)e.run(ctx, c);
    }
  }
}

// ---- The agent's policies

namespace {

// The agent's policies in the order of a check.
struct agentPolicy {
  std::string_view name;
  std::optional<requestKind> request;
  bool (*due)(const policyCheck&);
  base::Status (Agent::*run)(const base::Context&, const policyCheck&);
};

}  // namespace

base::Status Agent::policyScan(const base::Context& ctx, const policyCheck&) { return RunScan(ctx); }

void Agent::policyLoop(const base::Context& ctx) {
  // Work that this build does not have yet is null: checks skip it and its
  // requests get an error.
  static const agentPolicy kPolicies[] = {
      {"scan", requestKind::scan, &scanDue, &Agent::policyScan},
      {"backup", requestKind::backup, &backupDue, &Agent::policyBackup},
      // Every check: the schedule and the restart rules decide inside.
      {"patch", std::nullopt, nullptr, &Agent::policyPatch},
      {"wazuh", std::nullopt, nullptr, &Agent::policyWazuh},
  };
  policyLoopParts p;
  p.ready = ready_;
  p.netmap = [this] { return currentNetmap(); };
  p.lastTimes = [this](base::Time& scan, base::Time& backup) {
    store_.read([&](const nodeState& s) {
      scan = s.lastScan;
      backup = s.lastBackup;
    });
  };
  p.clock = clock();
  p.requests = &requests_;
  p.logf = logf_;
  for (const auto& x : kPolicies) {
    policyEntry e{x.name, x.request, x.due, nullptr};
    if (x.run) {
      // The member pointer is called on this agent, and each entry's due rule is a plain function
      // pointer carried over unchanged.
      e.run = [this, run = x.run](const base::Context& c, const policyCheck& pc) { return (this->*run)(c, pc); };
    }
    p.entries.push_back(std::move(e));
  }
  runPolicyLoop(ctx, p);
}

}  // namespace merivane::agent
