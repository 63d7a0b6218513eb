#include "base/context.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace merivane::base {
namespace {

using namespace std::chrono_literals;

// Long enough never to matter on a loaded machine; only a hang reaches it.
constexpr auto kGiveUp = 30s;

TEST(ContextTest, Cancel) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_EQ(bg.err(), "");
  EXPECT_FALSE(bg.deadline().has_value());

  Context c = bg.withCancel();
  EXPECT_FALSE(c.done());
  c.cancel();
  c.cancel();
  EXPECT_TRUE(c.done());
  EXPECT_EQ(c.err(), "context canceled");
  EXPECT_TRUE(c.waitFor(0ns));
  c.wait();
  EXPECT_FALSE(bg.done());  // a child never ends its parent
}

TEST(ContextTest, ChildrenEndWithParent) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withTimeout(1h);
  Context sibling = parent.withCancel();
  child.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());
  parent.cancel();
  EXPECT_TRUE(sibling.done());
  EXPECT_EQ(sibling.err(), "context canceled");
  // A child of an ended context is ended from the start.
  Context late = parent.withCancel();
  EXPECT_TRUE(late.done());
  EXPECT_EQ(late.err(), "context canceled");
}

TEST(ContextTest, WaitFromAnotherThread) {
  Context c = Context::background().withCancel();
  std::thread t([c] { c.cancel(); });
  EXPECT_TRUE(c.waitFor(kGiveUp));
  t.join();
}

TEST(ContextTest, Deadline) {
  auto past = Context::Clock::now() - 1s;
  Context expired = Context::background().withDeadline(past);
  EXPECT_TRUE(expired.done());
  EXPECT_EQ(expired.err(), "context deadline exceeded");

  Context soon = Context::background().withTimeout(1ms);
  ASSERT_TRUE(soon.waitFor(kGiveUp));
  EXPECT_EQ(soon.err(), "context deadline exceeded");
  // Cancelling afterwards does not change the reason.
  soon.cancel();
  EXPECT_EQ(soon.err(), "context deadline exceeded");
}

// Many long deadlines of contexts that are already gone, then later and
// earlier ones: each still ends at its own time.
TEST(ContextTest, DeadlinesAmongManyDroppedOnes) {
  for (int i = 0; i < 5000; i++) (void)Context::background().withTimeout(1h);
  std::vector<Context> kept;
  for (int i = 0; i < 300; i++) kept.push_back(Context::background().withTimeout(1h + std::chrono::seconds(i)));
  Context later = Context::background().withTimeout(50ms);
  Context sooner = Context::background().withTimeout(5ms);
  ASSERT_TRUE(sooner.waitFor(kGiveUp));
  EXPECT_FALSE(kept.front().done());
  ASSERT_TRUE(later.waitFor(kGiveUp));
  EXPECT_EQ(later.err(), "context deadline exceeded");
  EXPECT_FALSE(kept.back().done());
}

TEST(ContextTest, ChildrenInheritDeadline) {
  Context parent = Context::background().withTimeout(1ms);
  Context child = parent.withCancel();
  Context later = parent.withTimeout(1h);  // cannot outlive the parent's deadline
  EXPECT_EQ(child.deadline(), parent.deadline());
  EXPECT_EQ(later.deadline(), parent.deadline());
  ASSERT_TRUE(child.waitFor(kGiveUp));
  EXPECT_EQ(child.err(), "context deadline exceeded");
  ASSERT_TRUE(later.waitFor(kGiveUp));
  EXPECT_EQ(later.err(), "context deadline exceeded");

  // The deadline holds even when nothing but the child keeps the parent.
  Context orphan = Context::background().withTimeout(1ms).withCancel();
  ASSERT_TRUE(orphan.waitFor(kGiveUp));
  EXPECT_EQ(orphan.err(), "context deadline exceeded");

  Context bounded = Context::background().withTimeout(1h);
  Context shorter = bounded.withTimeout(1min);
  EXPECT_LT(*shorter.deadline(), *bounded.deadline());
}

TEST(ContextTest, OnDone) {
  Context c = Context::background().withCancel();
  int runs = 0, removedRuns = 0;
  c.onDone([&] { runs++; });
  uint64_t id = c.onDone([&] { removedRuns++; });
  EXPECT_NE(id, 0u);
  c.removeOnDone(id);
  EXPECT_EQ(runs, 0);
  c.cancel();
  c.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removedRuns, 0);
  // Already ended: runs at once, on this thread.
  bool atOnce = false;
  EXPECT_EQ(c.onDone([&] { atOnce = true; }), 0u);
  EXPECT_TRUE(atOnce);
  c.removeOnDone(0);

  // Through a parent, and through a deadline on the watcher thread.
  Context parent = Context::background().withCancel();
  std::atomic<int> childRuns{0};
  parent.withCancel().onDone([&] { childRuns++; });  // the child handle is gone at once
  Context kept = parent.withCancel();
  kept.onDone([&] { childRuns++; });
  parent.cancel();
  EXPECT_EQ(childRuns.load(), 1);

  std::atomic<bool> fired{false};
  Context t = Context::background().withTimeout(1ms);
  t.onDone([&] { fired = true; });
  ASSERT_TRUE(t.waitFor(kGiveUp));
  // onDone callbacks run before waiters are released or just after; wait for it.
  for (int i = 0; i < 3000 && !fired; i++) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace merivane::base
