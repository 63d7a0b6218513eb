/*
 * Checks two calls of the routing header: the flags and status text forwardingFor gives for this
 * device's own entry, and how exitNodeRequest turns a local API call into an HTTP status, reply
 * text and calls to its two callbacks.
 */
#include "agent/routing.h"

#include <gtest/gtest.h>

namespace merivane::agent {
namespace {

TEST(ForwardingFor, StatusTexts) {
  proto::Peer self;
  // A default peer has no approved routes, so advertising leaves forwarding off with the
  // waiting-for-approval text; not advertising gives empty text.
  auto off = forwardingFor(self, true, true);
  EXPECT_FALSE(off.on);
  EXPECT_EQ(off.text, "offering to forward; waiting for an administrator to approve it (console: the device's page)");
  EXPECT_EQ(forwardingFor(self, false, false).text, "");

  self.routes = {"10.1.0.0/16", "192.168.1.0/24"};
  self.exit_node = true;
  // Both routes, in their given order, are followed by the internet part.
  auto on = forwardingFor(self, true, true);
  EXPECT_TRUE(on.on);
  EXPECT_TRUE(on.exit);
  EXPECT_EQ(on.routes.size(), 2u);
  EXPECT_EQ(on.text, "forwarding for other devices: 10.1.0.0/16, 192.168.1.0/24, the internet (exit node)");

  self.routes.clear();
  // Approval without advertising or pumping keeps forwarding off and asks for the start flags.
  auto notStarted = forwardingFor(self, false, false);
  EXPECT_FALSE(notStarted.on);
  EXPECT_EQ(notStarted.text,
            "this device may forward the internet (exit node) but wasn't started to do so (add --advertise-routes / "
            "--advertise-exit-node)");
}

TEST(ExitNodeRequest, Cases) {
  struct Case {
    std::string header, body;
    bool userspace;
    int status;
    std::string text;
    std::string node;  // what setNode saw ("-": not called)
    int kill;          // what setKill saw (-1: not called)
  };
  // The last case shows a userspace call without kill_switch succeeds and never calls setKill; the
  // capitalized keys show names are matched regardless of case.
  const Case cases[] = {
      {"", R"({"node":"e"})", false, 403, "forbidden", "-", -1},
      {"1", "not json", false, 400, "bad request", "-", -1},
      {"1", R"({"node":7})", false, 400, "bad request", "-", -1},
      {"1", R"({"kill_switch":true})", true, 400,
       "the kill switch doesn't apply in userspace mode (internet traffic doesn't go through Merivane there)", "-", -1},
      {"1", R"({"node":"ghost"})", false, 400, "no device \"ghost\" in your network", "ghost", -1},
      {"1", R"({"node":"e","kill_switch":true})", false, 200, "ok", "e", 1},
      {"1", R"({"Node":"","Kill_Switch":false})", false, 200, "ok", "", 0},
      {"1", R"({"node":"e"})", true, 200, "ok", "e", -1},
  };
  for (const auto& c : cases) {
    std::string node = "-";
    int kill = -1;
    auto r = exitNodeRequest(
        c.header, c.body, c.userspace,
        [&](const std::string& n) -> std::optional<std::string> {
          node = n;
          // Only "ghost" is refused, so its error text must come back as the reply.
          if (n == "ghost") return "no device \"ghost\" in your network";
          return std::nullopt;
        },
        [&](bool on) { kill = on; });
    // Each failure names the body of its case.
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.text, c.text) << c.body;
    EXPECT_EQ(node, c.node) << c.body;
    EXPECT_EQ(kill, c.kill) << c.body;
  }
}

}  // namespace
}  // namespace merivane::agent
