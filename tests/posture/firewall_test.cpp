// The firewall finding of the Linux collector follows the rule set: in a
// fresh network namespace nothing filters incoming traffic, and after a rule
// set with an input chain that drops by policy the check passes.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/command.h"
#include "posture/posture.h"

namespace merivane {
namespace {

// Runs every command inside the namespace.
class NamespaceRunner : public platform::CommandRunner {
 public:
  // Commands go through the system runner, only rewritten to run inside the namespace.
  explicit NamespaceRunner(std::string ns) : ns_(std::move(ns)), real_(platform::systemRunner()) {}
  platform::CommandResult run(const platform::Command& c) override {
    platform::Command in = c;
    in.program = "ip";
    // Each command becomes "ip netns exec NS PROGRAM ARGS…", so the collector reads the
    // namespace's rule set; the other fields, such as the timeout, are kept from the copy.
    in.args = {"netns", "exec", ns_, c.program};
    in.args.insert(in.args.end(), c.args.begin(), c.args.end());
    return real_->run(in);
  }

 private:
  std::string ns_;
  std::shared_ptr<platform::CommandRunner> real_;
};

// Runs in the host's namespace with a 20 second limit; args must hold at least the program.
platform::CommandResult sh(std::vector<std::string> args) {
  platform::Command c;
  c.program = args[0];
  c.args.assign(args.begin() + 1, args.end());
  c.timeout = std::chrono::seconds(20);
  return platform::systemRunner()->run(c);
}

// The first finding with ID "firewall", or null when the report has none.
const posture::Finding* firewall(const posture::Report& r) {
  for (const auto& f : r.Findings) {
    if (f.ID == "firewall") return &f;
  }
  return nullptr;
}

TEST(LinuxCollector, FirewallInANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (!sh({"nft", "--version"}).ok()) GTEST_SKIP() << "nft is not installed";
  // The process ID in the name keeps concurrent runs from taking the same namespace.
  std::string ns = "mvpost-" + std::to_string(::getpid());
  auto add = sh({"ip", "netns", "add", ns});
  ASSERT_TRUE(add.ok()) << add.output;
  // Deletes the namespace when the test's scope ends, also when an ASSERT returns early.
  struct Remove {
    std::string ns;
    ~Remove() { sh({"ip", "netns", "del", ns}); }
  } remove{ns};

  posture::LinuxSources src;
  src.runner = std::make_shared<NamespaceRunner>(ns);
  // The collector takes itself to be elevated, so it reads the rule set rather than treating it as
  // unreadable.
  src.elevated = [] { return true; };
  posture::Facts before = posture::collectLinux(base::Context::background(), src);
  ASSERT_TRUE(before.FirewallOn.has_value());
  // A fresh namespace has no nftables rules, so the firewall counts as off.
  EXPECT_FALSE(*before.FirewallOn);
  posture::Report r1 = posture::Evaluate(before, base::Time::now());
  ASSERT_NE(firewall(r1), nullptr);
  EXPECT_EQ(firewall(r1)->Status, "fail");
  EXPECT_EQ(firewall(r1)->Detail, "nftables has no input chain: all incoming traffic is accepted");

  std::string rules = (std::filesystem::temp_directory_path() / (ns + ".nft")).string();
  // An input chain whose policy drops, letting in only established or related traffic and
  // loopback.
  std::ofstream(rules) << "table inet mvtest {\n"
                          "  chain input {\n"
                          "    type filter hook input priority 0; policy drop;\n"
                          "    ct state established,related accept\n"
                          "    iif lo accept\n"
                          "  }\n"
                          "}\n";
  auto load = sh({"ip", "netns", "exec", ns, "nft", "-f", rules});
  // The rules file is removed before the check, so it does not stay behind when the load failed.
  std::filesystem::remove(rules);
  ASSERT_TRUE(load.ok()) << load.output;

  posture::Facts after = posture::collectLinux(base::Context::background(), src);
  posture::Report r2 = posture::Evaluate(after, base::Time::now());
  ASSERT_NE(firewall(r2), nullptr);
  EXPECT_EQ(firewall(r2)->Status, "pass");
  EXPECT_EQ(firewall(r2)->Detail, "nftables filters incoming traffic: inet mvtest input (policy drop)");
  // Everything else read the same, so the score moves by the firewall's weight.
  EXPECT_EQ(r2.Score - r1.Score, 15);
}

}  // namespace
}  // namespace merivane
