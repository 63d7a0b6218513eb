/*
 * Implements the rules for the per-user tray work: a pass opened after a full patch run, the job a
 * tray fetches, and the merging of what trays post back into the last patch report. openPass
 * creates the userAppsState. due, excludeList and period read that state to build a tray's
 * UserAppsJob in jobFor, and merge checks the posted period against period(s) before it touches
 * the report. merge, pipDone and pyLineDone put items into the report's Installed, Failed and
 * NeedsUser lists, and the decode functions bound and check the bodies the local API reads. merge
 * records finished users in the state's Done map, which due then consults.
 */
#include "userapps/userapps.h"

#include <algorithm>

#include "base/text.h"

namespace merivane::userapps {
namespace {

// Membership without letter case, through base::equalFold; used for exclude lists and for
// DoneUsers.
bool containsFold(const std::vector<std::string>& list, std::string_view s) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return base::equalFold(x, s); });
}

// A winget package ID: ^[A-Za-z0-9][A-Za-z0-9.+_-]{0,127}$.
bool validPackageID(std::string_view id) {
  // Empty IDs and IDs over 128 bytes are rejected before the per-character checks, so id[0] below
  // is always in range.
  if (id.empty() || id.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '+' || c == '_' || c == '-'; });
}

// Counts only items that carry a User, that is, the ones trays posted, across all three lists. The
// service's own items have an empty User and do not count toward kMaxUserItems.
size_t userItems(const PatchReport& rep) {
  size_t n = 0;
  for (const auto* list : {&rep.Installed, &rep.Failed, &rep.NeedsUser}) {
    n += std::count_if(list->begin(), list->end(), [](const PatchItem& it) { return !it.User.empty(); });
  }
  return n;
}

// Puts a tray's item into the list its outcome belongs to.
void file(PatchReport& rep, PatchItem it, bool needsUser) {
  // A missing error wins over needsUser: an item without an error goes to Installed even when the
  // tray flagged it as needing the user.
  if (it.Error.empty()) {
    rep.Installed.push_back(std::move(it));
  } else if (needsUser) {
    rep.NeedsUser.push_back(std::move(it));
  } else {
    rep.Failed.push_back(std::move(it));
  }
}

template <class T>
base::Result<T> decodeBody(std::string_view body, size_t limit, std::string_view usage) {
  // The size check comes first, so an oversized body is never parsed. Every refusal carries the
  // same usage text, so callers cannot tell the causes apart.
  if (body.size() > limit) return base::fail(std::string(usage));
  auto v = base::rec::fromJSON<T>(body);
  if (!v) return base::fail(std::string(usage));
  return v;
}

}  // namespace

std::string period(const userAppsState& s) {
  if (s.DueUntil.isZero()) return "";
  // The arithmetic is 128-bit, so seconds times 1e9 plus nanoseconds cannot overflow. A
  // one-nanosecond change in DueUntil gives a different name.
  __int128 ns = static_cast<__int128>(s.DueUntil.unix) * 1'000'000'000 + s.DueUntil.nsec;
  bool neg = ns < 0;
  if (neg) ns = -ns;
  std::string out;
  do {
    // Digits come out least significant first. For example, 72 yields '0' and then '2', and the
    // reverse below makes "20". The sign is pushed last so that the reverse puts it in front.
    int d = static_cast<int>(ns % 36);
    out.push_back(static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
    ns /= 36;
  } while (ns > 0);
  if (neg) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

std::string cutUTF8(std::string_view s, size_t n) {
  // When s is longer than n, s[n] exists and is the first byte left out, which is the byte the
  // loop below inspects.
  if (s.size() <= n) return std::string(s);
  size_t cut = n;
  // Back off to the start of the sequence the limit falls into.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  // Example: "ab\xc3\xa9" with n 3 has the continuation byte 0xa9 at index 3, so cut drops to 2
  // and the result is "ab". A string that is all continuation bytes backs off to an empty result.
  return std::string(s.substr(0, cut));
}

std::string doneKey(std::string_view session, std::string_view user) {
  // Only the user is lower-cased, so "1/Ann" and "1/ANN" share a key, while sessions must match
  // exactly.
  return std::string(session) + "/" + base::toLower(user);
}

std::optional<userAppsState> openPass(base::Time now, const patch::PatchPolicy& policy, const patch::RunOptions& opts,
                                      const patch::Zone& zone) {
  if (!policy.apps || !opts.Only.empty()) return std::nullopt;
  userAppsState s;
  if (opts.Trigger == patch::kTriggerWindow) {
    patch::Window w = patch::CurrentWindow(policy.window, now, zone);
    // A window run outside its window opens nothing. Inside the window, the pass ends with the
    // window rather than after kPassLength.
    if (!w.inside) return std::nullopt;
    s.DueUntil = w.end;
  } else {
    s.DueUntil = now.add(kPassLength);
  }
  // The run's exclude list is stored in the pass. The map's list is added later by excludeList, on
  // each call.
  s.ExcludeApps = policy.exclude_apps;
  return s;
}

// A null map or a disabled policy allows apps. Only an enabled policy with apps off refuses.
bool appsAllowed(const patch::PatchPolicy* mapPolicy) { return !mapPolicy || !mapPolicy->enabled || mapPolicy->apps; }

bool due(const userAppsState& s, const patch::PatchPolicy* mapPolicy, std::string_view session, std::string_view user,
         base::Time now) {
  // The comparison is strict, so the pass is over at exactly DueUntil.
  return now < s.DueUntil && !s.Done.contains(doneKey(session, user)) && appsAllowed(mapPolicy);
}

std::vector<std::string> excludeList(const userAppsState& s, const patch::PatchPolicy* mapPolicy) {
  std::vector<std::string> out;
  auto add = [&](const std::vector<std::string>& list) {
    for (const auto& id : list) {
      // The first spelling seen is kept, so the pass's entry wins over a map entry that differs
      // only in letter case.
      if (!containsFold(out, id)) out.push_back(id);
    }
  };
  add(s.ExcludeApps);
  if (mapPolicy) add(mapPolicy->exclude_apps);
  return out;
}

std::vector<PyLineJob> pyLineFor(const std::vector<PyLineJob>& jobs, std::string_view user) {
  // The user is cut to kUserBytes, the same form in which pyLineDone stores names in DoneUsers, so
  // the comparison matches.
  std::string u = cutUTF8(user, kUserBytes);
  std::vector<PyLineJob> out;
  for (const auto& j : jobs) {
    if (containsFold(j.DoneUsers, u)) continue;
    PyLineJob sent = j;
    // DoneUsers is cleared in the copy, so a tray is never sent other users' names.
    sent.DoneUsers.clear();
    out.push_back(std::move(sent));
  }
  return out;
}

UserAppsJob jobFor(const userAppsState& s, const patch::PatchPolicy* mapPolicy, const std::vector<PipJob>& pip,
                   const std::vector<PyLineJob>& pyLine, std::string_view session, std::string_view user,
                   base::Time now) {
  UserAppsJob j;
  j.Due = due(s, mapPolicy, session, user, now);
  j.Period = period(s);
  j.ExcludeApps = excludeList(s, mapPolicy);
  // The pip queue is passed through as given, without filtering by user.
  j.Pip = pip;
  j.PyLine = pyLineFor(pyLine, user);
  return j;
}

base::Status merge(std::optional<PatchReport>& last, userAppsState& s, const patch::PatchPolicy* mapPolicy,
                   base::Time now, const UserAppsResult& r) {
  // Every refusal returns before anything changes, so a stale or finished tray leaves both the
  // report and Done untouched.
  if (!last || r.Period.empty() || r.Period != period(s) || !due(s, mapPolicy, r.Session, r.User, now)) {
    return base::fail(std::string(kNotDueError));
  }
  PatchReport& rep = *last;
  const std::string user = cutUTF8(r.User, kUserBytes);
  std::vector<PatchItem> items = r.Items;
  // A tray-level error becomes an item without an ID, and because it has an error, file puts it in
  // Failed.
  if (!r.Error.empty()) items.push_back(PatchItem{.Title = std::string(kTrayErrorTitle), .Error = r.Error});
  const std::vector<std::string> excluded = excludeList(s, mapPolicy);

  for (const auto& in : items) {
    if (in.ID.empty() && in.Error.empty()) continue;
    // Items with an ID must pass validation and the exclusion check. Items with only an error skip
    // both checks and are kept.
    if (!in.ID.empty() && (!validPackageID(in.ID) || containsFold(excluded, in.ID))) continue;
    // Kind is forced to app and the texts are cut to their limits. The tray's NeedsUser flag only
    // picks the list and is not stored.
    PatchItem it{.Title = cutUTF8(in.Title, kTitleBytes),
                 .ID = in.ID,
                 .Kind = std::string(patch::kKindApp),
                 .Error = cutUTF8(in.Error, kErrorBytes),
                 .User = user,
                 .NeedsUser = false};

    // A later result for the same app of the same user replaces the earlier.
    auto same = [&](const PatchItem& x) {
      if (x.User.empty() || !base::equalFold(x.User, user)) return false;
      // Items without an ID are matched by exact title, and the others by ID without letter case,
      // but always only against the same user's items.
      return it.ID.empty() ? x.Title == it.Title : base::equalFold(x.ID, it.ID);
    };
    size_t removed = 0;
    for (auto* list : {&rep.Installed, &rep.Failed, &rep.NeedsUser}) {
      removed += std::erase_if(*list, same);
    }
    // The cap applies only to new items. A replacement always goes in, because it has just freed a
    // slot.
    if (removed == 0 && userItems(rep) >= kMaxUserItems) continue;
    // The user's own result supersedes the service's "installed for one
    // user only".
    if (!it.ID.empty()) {
      // Drops the service's own user-less entry for this app from NeedsUser, whatever the tray's
      // outcome.
      std::erase_if(rep.NeedsUser, [&](const PatchItem& x) {
        return x.Kind == patch::kKindApp && x.User.empty() && base::equalFold(x.ID, it.ID);
      });
    }
    file(rep, std::move(it), in.NeedsUser);
  }
  // The user is marked done only after every item is merged. From then on, due is false for this
  // key, so later posts are refused.
  if (r.Done) s.Done[doneKey(r.Session, r.User)] = now;
  return {};
}

base::Result<PatchItem> pipDone(std::vector<PipJob>& queue, std::optional<PatchReport>& last, const PipResult& r) {
  // The search runs from the back, so the latest matching job is taken. Path and name are compared
  // without letter case.
  auto it = std::find_if(queue.rbegin(), queue.rend(), [&](const PipJob& j) {
    return base::equalFold(j.Path, r.Path) && base::equalFold(j.Name, r.Name);
  });
  if (it == queue.rend()) return base::fail(std::string(kPipNotWaiting));
  PipJob job = *it;
  // std::next(it).base() is the forward iterator to the same element the reverse iterator points
  // at.
  queue.erase(std::next(it).base());
  // The item uses the queue's spelling of Name and its Fixed version, not the tray's values. An
  // empty Fixed leaves the arrow out.
  PatchItem item{.Title = "Python library " + job.Name + (job.Fixed.empty() ? "" : " -> " + job.Fixed),
                 .ID = job.Name,
                 .Kind = "pypi",
                 .Error = cutUTF8(r.Error, kErrorBytes),
                 .User = cutUTF8(r.User, kUserBytes)};
  // Unlike merge, no period, cap or exclusion check applies here.
  if (last) file(*last, item, r.NeedsUser);
  return item;
}

base::Result<PatchItem> pyLineDone(std::vector<PyLineJob>& queue, std::optional<PatchReport>& last,
                                   const PyLineDone& d) {
  // Old and New must match exactly, unlike the other checks, which ignore letter case.
  auto job = std::find_if(queue.begin(), queue.end(),
                          [&](const PyLineJob& j) { return j.Old == d.Old && j.New == d.New; });
  if (job == queue.end()) return base::fail(std::string(kPyLineNotWaiting));
  const std::string user = cutUTF8(d.User, kUserBytes);
  // A second report from the same user, compared without letter case after the cut, is refused and
  // leaves the job unchanged.
  if (containsFold(job->DoneUsers, user)) return base::fail(std::string(kPyLineAlreadyDone));
  job->DoneUsers.push_back(user);
  PatchItem item{.Title = "Python " + d.Old + " -> " + d.New,
                 .ID = "Python.Python." + d.New,
                 .Kind = std::string(patch::kKindApp),
                 .Error = d.Removed ? "" : cutUTF8(d.Summary, kErrorBytes),
                 .User = user};
  if (last) {
    // Removed wins over Failed. An outcome that is neither goes to NeedsUser with its summary as
    // the error.
    if (d.Removed) {
      last->Installed.push_back(item);
    } else if (d.Failed) {
      last->Failed.push_back(item);
    } else {
      last->NeedsUser.push_back(item);
    }
  }
  return item;
}

base::Result<UserAppsResult> decodeUserAppsResult(std::string_view body) {
  auto r = decodeBody<UserAppsResult>(body, kAppsBodyLimit, kAppsUsage);
  if (!r) return r;
  // Beyond the decode itself, a body needs both a session and a user and at most kMaxPostedItems
  // items.
  if (r->Session.empty() || r->User.empty() || r->Items.size() > kMaxPostedItems) {
    return base::fail(std::string(kAppsUsage));
  }
  return r;
}

base::Result<PipResult> decodePipResult(std::string_view body) {
  auto r = decodeBody<PipResult>(body, kJobBodyLimit, kPipUsage);
  // Only User and Path are required here. An empty Name still decodes.
  if (r && (r->User.empty() || r->Path.empty())) return base::fail(std::string(kPipUsage));
  return r;
}

base::Result<PyLineDone> decodePyLineDone(std::string_view body) {
  auto r = decodeBody<PyLineDone>(body, kJobBodyLimit, kPyLineUsage);
  // Only User and Old are required. New is not checked.
  if (r && (r->User.empty() || r->Old.empty())) return base::fail(std::string(kPyLineUsage));
  return r;
}

}  // namespace merivane::userapps
