// The rules of the users' trays on fixed times: when a pass opens and for
// how long, who is due, what a tray is told, and how its results enter the
// last patch report.
#include "userapps/userapps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace merivane::userapps {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Assumes the literal parses and normalises it to UTC, so the time comparisons below do not depend
// on an offset.
base::Time at(const char* s) { return base::parseRFC3339(s).value().utc(); }

// The exclude list holds one ID, which OpeningAPass expects to see copied into every pass. The
// apps flag lets cases turn apps off.
patch::PatchPolicy policy(bool apps = true) {
  patch::PatchPolicy p;
  p.enabled = true;
  p.scope = "security";
  p.apps = apps;
  p.exclude_apps = {"Zoom.Zoom"};
  // Going by the cases, the 3 is hours: a window opening at 02:00 ends at 05:00.
  p.window = proto::PatchWindow{{2, 4}, "02:00", 3};  // Tuesday and Thursday
  p.restart = "auto";
  return p;
}

// Only the trigger and the Only filter matter to openPass.
patch::RunOptions run(std::string trigger, std::string only = "") {
  patch::RunOptions o;
  o.Trigger = std::move(trigger);
  o.Only = std::move(only);
  return o;
}

// Kind and User are left empty, as a tray sends them, because merge fills both.
PatchItem item(std::string title, std::string id, std::string error = "", bool needsUser = false) {
  return PatchItem{.Title = std::move(title), .ID = std::move(id), .Error = std::move(error), .NeedsUser = needsUser};
}

TEST(UserApps, OpeningAPass) {
  struct Case {
    const char* name;
    const char* now;  // 2026-12-15 is a Tuesday
    patch::RunOptions opts;
    bool apps;
    // An empty until means no pass should open. The case at 05:00 shows that the window's end is
    // exclusive, and the manual and overdue cases show now plus 24 hours.
    std::optional<base::Time> until;
  } cases[] = {
      {"scheduled run in a 3-hour window", "2026-12-15T02:00:00Z", run("window"), true, at("2026-12-15T05:00:00Z")},
      {"late in the window", "2026-12-15T04:59:00Z", run("window"), true, at("2026-12-15T05:00:00Z")},
      {"scheduled run that ends after its window", "2026-12-15T05:00:00Z", run("window"), true, std::nullopt},
      {"manual run outside any window", "2026-12-16T14:00:00Z", run("now"), true, at("2026-12-17T14:00:00Z")},
      {"overdue run", "2026-12-16T14:00:00Z", run("overdue"), true, at("2026-12-17T14:00:00Z")},
      {"run with Only", "2026-12-15T02:00:00Z", run("now", "firefox"), true, std::nullopt},
      {"policy without apps", "2026-12-15T02:00:00Z", run("window"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = openPass(at(c.now), policy(c.apps), c.opts, patch::utcZone());
    // Presence is checked first, so *c.until is read only when a time is expected.
    ASSERT_EQ(s.has_value(), c.until.has_value());
    if (!s) continue;
    EXPECT_EQ(s->DueUntil, *c.until);
    // The run's exclude list is copied into the pass, and the Done map starts empty.
    EXPECT_THAT(s->ExcludeApps, ElementsAre("Zoom.Zoom"));
    EXPECT_THAT(s->Done, IsEmpty());
  }
}

TEST(UserApps, PeriodAndStateRecord) {
  userAppsState s;
  EXPECT_EQ(period(s), "");
  s.DueUntil = at("2026-12-15T05:00:00.123456789Z");
  std::string p = period(s);
  EXPECT_EQ(p.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << p;
  // strtoull in base 36 reads the name back. The expected value is that instant's Unix seconds
  // times 1e9 plus the 123456789 fraction, which fits in 64 bits.
  EXPECT_EQ(std::strtoull(p.c_str(), nullptr, 36), uint64_t{1797310800} * 1'000'000'000 + 123456789);
  // One nanosecond later is another pass.
  userAppsState t = s;
  t.DueUntil = s.DueUntil.add(1ns);
  EXPECT_NE(period(t), p);

  // Empty lists and maps are left out; the time is always written.
  EXPECT_EQ(base::rec::toJSON(userAppsState{}), R"({"due_until":"0001-01-01T00:00:00Z"})");
  s.ExcludeApps = {"Zoom.Zoom"};
  s.Done["1/ann"] = at("2026-12-15T03:00:00Z");
  // A round trip through JSON keeps the exclude list and the Done map.
  auto back = base::rec::fromJSON<userAppsState>(base::rec::toJSON(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

TEST(UserApps, WhoIsDueAndWhatTheTrayIsTold) {
  userAppsState s;
  s.DueUntil = at("2026-12-15T05:00:00Z");
  s.ExcludeApps = {"Zoom.Zoom", "Mozilla.Firefox"};
  // Ann is finished in session 1 only, stored under a lower-cased key.
  s.Done[doneKey("1", "Ann")] = at("2026-12-15T03:00:00Z");
  // There are three map policies: on, which is enabled with apps; noApps, which is enabled with
  // apps off; and off, which is disabled and so allows apps.
  patch::PatchPolicy on = policy(), noApps = policy(false), off = policy(false);
  off.enabled = false;
  // "zoom.zoom" duplicates the pass's entry in another letter case, and Spotify is new. This
  // exercises excludeList's folding.
  on.exclude_apps = {"zoom.zoom", "Spotify.Spotify"};
  struct Case {
    const char* name;
    const char* session;
    const char* user;
    const char* now;
    const patch::PatchPolicy* map;
    bool due;
  } cases[] = {
      {"inside the pass", "2", "bob", "2026-12-15T04:00:00Z", &on, true},
      {"no map yet", "2", "bob", "2026-12-15T04:00:00Z", nullptr, true},
      {"at its end", "2", "bob", "2026-12-15T05:00:00Z", &on, false},
      {"done, in any letter case", "1", "ANN", "2026-12-15T04:00:00Z", &on, false},
      {"same user, other session", "3", "ann", "2026-12-15T04:00:00Z", &on, true},
      {"apps turned off by the map's policy", "2", "bob", "2026-12-15T04:00:00Z", &noApps, false},
      {"the map's policy off: allowed", "2", "bob", "2026-12-15T04:00:00Z", &off, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(due(s, c.map, c.session, c.user, at(c.now)), c.due);
  }

  // This path belongs to ann, yet jobFor sends the whole pip queue to whichever user asks.
  std::vector<PipJob> pip{{"pillow", "C:\\Users\\ann\\Py\\Lib\\site-packages\\pillow-9.0.dist-info\\METADATA", "10.3"}};
  // The first job was done by "ANN", so ann is not sent it again. The second job was done only by
  // bob.
  std::vector<PyLineJob> lines{{"3.11", "3.12", "Python 3.11.4", {"ANN"}}, {"3.10", "3.12", "", {"bob"}}};
  UserAppsJob j = jobFor(s, &on, pip, lines, "2", "ann", at("2026-12-15T04:00:00Z"));
  EXPECT_TRUE(j.Due);
  EXPECT_EQ(j.Period, period(s));
  // The map's "zoom.zoom" is dropped because the pass already has "Zoom.Zoom", and Spotify is
  // appended at the end.
  EXPECT_THAT(j.ExcludeApps, ElementsAre("Zoom.Zoom", "Mozilla.Firefox", "Spotify.Spotify"));
  EXPECT_EQ(j.Pip, pip);
  // Only the job ann has not done remains, with its DoneUsers emptied.
  EXPECT_THAT(j.PyLine, ElementsAre(PyLineJob{"3.10", "3.12", "", {}}));
  // The empty summary and DoneUsers of the Python-line job are left out of the JSON.
  EXPECT_EQ(base::rec::toJSON(j),
            R"({"due":true,"period":")" + period(s) +
                R"(","exclude_apps":["Zoom.Zoom","Mozilla.Firefox","Spotify.Spotify"],"idle_minutes":15,)"
                R"("per_app_minutes":10,"pip":[{"name":"pillow","path":"C:\\Users\\ann\\Py\\Lib\\site-packages\\)"
                R"(pillow-9.0.dist-info\\METADATA","fixed":"10.3"}],"py_line":[{"old":"3.10","new":"3.12"}]})");
  // No pass at all: not due, no period.
  EXPECT_EQ(base::rec::toJSON(jobFor(userAppsState{}, nullptr, {}, {}, "1", "ann", at("2026-12-15T04:00:00Z"))),
            R"({"due":false,"idle_minutes":15,"per_app_minutes":10})");
}

// now lies inside the pass. The report holds one service item for Slack with an empty User, which
// merge should replace.
struct MergeFixture {
  base::Time now = at("2026-12-15T04:00:00Z");
  userAppsState s;
  std::optional<PatchReport> last = PatchReport{};
  patch::PatchPolicy map = policy();
  MergeFixture() {
    s.DueUntil = at("2026-12-15T05:00:00Z");
    s.ExcludeApps = {"Zoom.Zoom"};
    // The service found Slack installed for one user only.
    last->NeedsUser.push_back(PatchItem{"Slack 4.36 -> 4.38", "SlackTechnologies.Slack", "app",
                                        "installed for one user only", "", true});
  }
  // The result carries the current period, so merge accepts it unless a case changes something.
  UserAppsResult result(std::vector<PatchItem> items, bool done = false, std::string error = "") {
    return UserAppsResult{"1", "ann", period(s), std::move(items), std::move(error), done};
  }
  base::Status merge(const UserAppsResult& r) { return userapps::merge(last, s, &map, now, r); }
};

TEST(UserApps, MergingATraysResult) {
  MergeFixture f;
  // The items cover every branch of merge: a plain install, a failure, a needs-user outcome, an
  // excluded ID in another letter case, two invalid IDs, an empty item and an error-only item.
  ASSERT_TRUE(f.merge(f.result({
                          item("Slack 4.36 -> 4.38", "SlackTechnologies.Slack"),
                          item("Notion 3.1", "Notion.Notion", "installer exit code 1603"),
                          item("Discord", "Discord.Discord", "close Discord first", true),
                          item("Zoom 6.0", "zoom.ZOOM"),                  // excluded
                          item("Bad", "-starts-badly"),                   // not a package ID
                          item("Bad", "has space"),                       // not a package ID
                          item("Nothing to say", ""),                     // neither ID nor error
                          item("Telegram", "", "winget: source unavailable"),  // error without ID
                      }))
                  .has_value());
  const PatchReport& rep = *f.last;
  ASSERT_EQ(rep.Installed.size(), 1u);
  // merge filled in Kind as app and User as ann, and cleared the error.
  EXPECT_EQ(rep.Installed[0], (PatchItem{"Slack 4.36 -> 4.38", "SlackTechnologies.Slack", "app", "", "ann", false}));
  // Slack's "installed for one user only" is gone: the user's result stands.
  ASSERT_EQ(rep.NeedsUser.size(), 1u);
  // The posted needs_user flag chose the list, but the stored flag is false.
  EXPECT_EQ(rep.NeedsUser[0], (PatchItem{"Discord", "Discord.Discord", "app", "close Discord first", "ann", false}));
  ASSERT_EQ(rep.Failed.size(), 2u);
  EXPECT_EQ(rep.Failed[0].ID, "Notion.Notion");
  // The error-only item is kept even though it has no ID.
  EXPECT_EQ(rep.Failed[1], (PatchItem{"Telegram", "", "app", "winget: source unavailable", "ann", false}));
  // done was false, so the user is not marked finished.
  EXPECT_THAT(f.s.Done, IsEmpty());

  // A second post for the same app replaces the first item (ID without
  // case); the tray's own error becomes an item, and done closes the pass.
  ASSERT_TRUE(f.merge(f.result({item("Notion 3.2", "notion.notion")}, true, "winget is missing")).has_value());
  // Notion moves from Failed to Installed. Failed stays at two because the tray error item takes
  // the removed Notion item's place.
  EXPECT_EQ(rep.Installed.size(), 2u);
  EXPECT_EQ(rep.Installed[1].Title, "Notion 3.2");
  ASSERT_EQ(rep.Failed.size(), 2u);
  EXPECT_EQ(rep.Failed[1], (PatchItem{std::string(kTrayErrorTitle), "", "app", "winget is missing", "ann", false}));
  // Done is keyed by session and lower-cased user, and records the merge time.
  EXPECT_EQ(f.s.Done.at("1/ann"), f.now);

  // Now finished for this user: refused, nothing changes.
  PatchReport before = rep;
  // After done, due is false, so even a fresh item is refused.
  EXPECT_EQ(f.merge(f.result({item("Git", "Git.Git")})).error().message(), kNotDueError);
  EXPECT_EQ(rep, before);
}

TEST(UserApps, MergeRefusals) {
  struct Case {
    const char* name;
    std::function<void(MergeFixture&, UserAppsResult&)> change;
  } cases[] = {
      {"stale period", [](MergeFixture&, UserAppsResult& r) { r.Period = "abc"; }},
      {"empty period", [](MergeFixture&, UserAppsResult& r) { r.Period.clear(); }},
      {"no last report", [](MergeFixture& f, UserAppsResult&) { f.last.reset(); }},
      {"pass over", [](MergeFixture& f, UserAppsResult&) { f.now = f.s.DueUntil; }},
      {"apps off in the map", [](MergeFixture& f, UserAppsResult&) { f.map.apps = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeFixture f;
    UserAppsResult r = f.result({item("Git", "Git.Git")}, true);
    // Each case changes one thing on a fresh fixture. "pass over" sets now to exactly DueUntil,
    // where due turns false.
    c.change(f, r);
    auto last = f.last;
    auto s = f.s;
    EXPECT_EQ(f.merge(r).error().message(), kNotDueError);
    // A refusal must leave both the report and the pass state exactly as they were.
    EXPECT_EQ(f.last, last);
    EXPECT_EQ(f.s, s);
  }
}

TEST(UserApps, PerUserItemsAreCappedAndTextsCut) {
  MergeFixture f;
  // 50 items of other users already in the report.
  for (int i = 0; i < 50; i++) {
    f.last->Installed.push_back(PatchItem{"App " + std::to_string(i), "Vendor.App" + std::to_string(i), "app", "",
                                          "user" + std::to_string(i % 3), false});
  }
  ASSERT_TRUE(f.merge(f.result({item("Git", "Git.Git")})).has_value());
  // Git for ann is new and the cap is reached, so it is skipped while the merge still succeeds.
  EXPECT_EQ(f.last->Installed.size(), 50u);  // the 51st is dropped
  // One that replaces an item of the same user still goes in.
  auto r = f.result({item("App 4 again", "vendor.app4")});
  // USER1 matches user1 without letter case, and vendor.app4 matches App 4, whose user is user1
  // because 4 % 3 is 1.
  r.User = "USER1";
  ASSERT_TRUE(f.merge(r).has_value());
  EXPECT_EQ(f.last->Installed.back().Title, "App 4 again");
  // The replacement removed one item and added one, so the count stays at 50 and the new item sits
  // at the end.
  EXPECT_EQ(f.last->Installed.size(), 50u);

  // User 64 bytes, title 200, error 300, never inside a UTF-8 sequence.
  MergeFixture g;
  // The é is two bytes, so the cut at 64 lands on its continuation byte and backs off to the 63
  // u's.
  std::string user = std::string(63, 'u') + "é";  // 65 bytes
  // The € is three bytes, so the cut at 200 falls inside it and leaves the 199 t's.
  std::string title = std::string(199, 't') + "€";  // 202 bytes
  // This text is plain ASCII, so the error is cut to exactly 300 bytes.
  std::string error = std::string(300, 'e') + "x";
  auto long_ = g.result({item(title, "Git.Git", error)});
  long_.User = user;
  ASSERT_TRUE(g.merge(long_).has_value());
  // The item has an error, so it lands in Failed.
  const PatchItem& it = g.last->Failed.at(0);
  EXPECT_EQ(it.User, std::string(63, 'u'));
  EXPECT_EQ(it.Title, std::string(199, 't'));
  EXPECT_EQ(it.Error, std::string(300, 'e'));
}

TEST(UserApps, CutUTF8) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"short", 64, "short"},
      {"abcdef", 3, "abc"},
      {"ab\xc3\xa9", 3, "ab"},                // é is two bytes: not split
      {"ab\xe2\x82\xac", 4, "ab"},            // € is three
      {"ab\xf0\x9f\x98\x80z", 6, "ab\xf0\x9f\x98\x80"},  // a whole emoji fits
      {"\xc3\xa9", 1, ""},
  };
  // In the last case, n 1 hits the continuation byte, so cut falls to 0 and the result is empty.
  // In the emoji case, n 6 equals the end of the four-byte sequence, so it stays whole.
  for (const auto& c : cases) EXPECT_EQ(cutUTF8(c.in, c.n), c.want) << c.in;
}

TEST(UserApps, TrayPipAndPythonLineResults) {
  std::vector<PipJob> queue{{"Pillow", "C:\\Users\\ann\\py\\a\\METADATA", "10.3"},
                            {"requests", "C:\\Users\\bob\\py\\b\\METADATA", ""}};
  std::optional<PatchReport> last = PatchReport{};
  // The names match without letter case, but the directory differs, so no job is found.
  EXPECT_EQ(pipDone(queue, last, PipResult{"ann", "pillow", "C:\\USERS\\ann\\py\\x\\METADATA"}).error().message(),
            kPipNotWaiting);
  // The path matches without letter case, so the job is taken off the queue.
  auto ok = pipDone(queue, last, PipResult{"ann", "pillow", "c:\\users\\ann\\py\\a\\metadata"});
  ASSERT_TRUE(ok.has_value());
  // The title and ID take the queue's "Pillow" and its Fixed version, and Kind is pypi.
  EXPECT_EQ(*ok, (PatchItem{"Python library Pillow -> 10.3", "Pillow", "pypi", "", "ann", false}));
  EXPECT_THAT(last->Installed, ElementsAre(*ok));
  EXPECT_EQ(queue.size(), 1u);
  // An empty Fixed drops the arrow from the title. The error together with needs_user files the
  // item in NeedsUser.
  auto needs = pipDone(queue, last, PipResult{"bob", "requests", queue[0].Path, "pip --user needs bob", true});
  ASSERT_TRUE(needs.has_value());
  EXPECT_EQ(needs->Title, "Python library requests");
  EXPECT_THAT(last->NeedsUser, ElementsAre(*needs));
  EXPECT_THAT(queue, IsEmpty());
  // With the queue empty, every report is refused.
  EXPECT_EQ(pipDone(queue, last, PipResult{"bob", "requests", "x"}).error().message(), kPipNotWaiting);

  std::vector<PyLineJob> lines{{"3.11", "3.12", "Python 3.11.4", {}}};
  // New must match exactly, and 3.13 is not queued.
  EXPECT_EQ(pyLineDone(lines, last, PyLineDone{"ann", "3.11", "3.13", "x"}).error().message(), kPyLineNotWaiting);
  // The outcome is neither removed nor failed, so it goes to NeedsUser with the summary as its
  // error.
  auto kept = pyLineDone(lines, last, PyLineDone{"ann", "3.11", "3.12", "Python 3.12 installed; 3.11 kept"});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, (PatchItem{"Python 3.11 -> 3.12", "Python.Python.3.12", "app", "Python 3.12 installed; 3.11 kept",
                              "ann", false}));
  EXPECT_EQ(last->NeedsUser.back(), *kept);
  // ANN is ann without letter case, so the second report is refused.
  EXPECT_EQ(pyLineDone(lines, last, PyLineDone{"ANN", "3.11", "3.12", "again"}).error().message(), kPyLineAlreadyDone);
  // Removed sends the item to Installed and clears the summary from its error.
  auto removed = pyLineDone(lines, last, PyLineDone{"bob", "3.11", "3.12", "Python 3.11 removed", true});
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->Error, "");
  EXPECT_EQ(last->Installed.back(), *removed);
  // Failed without Removed sends the item to Failed.
  auto failed = pyLineDone(lines, last, PyLineDone{"cy", "3.11", "3.12", "moving failed", false, true});
  EXPECT_EQ(last->Failed.back(), *failed);
  // The users are recorded in the order they reported, as posted.
  EXPECT_THAT(lines[0].DoneUsers, ElementsAre("ann", "bob", "cy"));
  // The job stays queued for those who have not done it.
  EXPECT_THAT(pyLineFor(lines, "dan"), ElementsAre(PyLineJob{"3.11", "3.12", "Python 3.11.4", {}}));
  EXPECT_THAT(pyLineFor(lines, "Bob"), IsEmpty());
}

TEST(UserApps, TrayBodies) {
  // The body builds 51 items, one over kMaxPostedItems, which decodes but is refused.
  const std::string items51 = [] {
    std::string s = R"({"session":"1","user":"ann","items":[)";
    for (int i = 0; i < 51; i++) s += std::string(i ? "," : "") + R"({"title":"a","id":"A.B"})";
    return s + "]}";
  }();
  struct Case {
    std::string body;
    bool ok;
  } apps[] = {
      {R"({"session":"1","user":"ann","period":"x","items":[{"title":"Git","id":"Git.Git","needs_user":true}],"done":true})", true},
      {R"({"session":"1","user":"ann"})", true},
      {R"({"user":"ann"})", false},
      {R"({"session":"1","user":""})", false},
      {R"({"session":"1","user":"ann","items":{}})", false},
      {R"({"session":"1","user":"ann","done":"yes"})", false},
      {"not json", false},
      {"", false},
      {items51, false},
      {R"({"session":"1","user":"ann","error":")" + std::string(kAppsBodyLimit, 'x') + "\"}", false},
  };
  // Every refused body, whether too large, malformed, missing a session or user, or with too many
  // items, gets the same usage text.
  for (const auto& c : apps) {
    auto r = decodeUserAppsResult(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body.substr(0, 100);
    if (!r) {
      EXPECT_EQ(r.error().message(), kAppsUsage);
    }
  }
  // The first body has the period "x": decoding does not check periods, and merge does.
  auto r = decodeUserAppsResult(apps[0].body);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Done);
  EXPECT_TRUE(r->Items.at(0).NeedsUser);

  // Bodies without a path or without a user are refused, and so is one over kJobBodyLimit.
  Case pips[] = {
      {R"({"user":"ann","name":"pillow","path":"C:\\x\\METADATA","needs_user":true})", true},
      {R"({"user":"ann","name":"pillow"})", false},
      {R"({"name":"pillow","path":"p"})", false},
      {R"({"user":"ann","path":")" + std::string(kJobBodyLimit, 'p') + "\"}", false},
  };
  for (const auto& c : pips) {
    auto p = decodePipResult(c.body);
    EXPECT_EQ(p.has_value(), c.ok) << c.body.substr(0, 100);
    if (!p) {
      EXPECT_EQ(p.error().message(), kPipUsage);
    }
  }
  // A body missing old or user is refused, and a JSON array does not decode as a record.
  Case pylines[] = {
      {R"({"user":"ann","old":"3.11","new":"3.12","summary":"s","removed":true})", true},
      {R"({"user":"ann","new":"3.12"})", false},
      {R"({"old":"3.11"})", false},
      {"[]", false},
  };
  for (const auto& c : pylines) {
    auto p = decodePyLineDone(c.body);
    EXPECT_EQ(p.has_value(), c.ok) << c.body;
    if (!p) {
      EXPECT_EQ(p.error().message(), kPyLineUsage);
    }
  }
}

}  // namespace
}  // namespace merivane::userapps
