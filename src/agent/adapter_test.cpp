/*
 * Tests the adapter functions against a RecordingRunner that records every Command and answers
 * through a respond function, so the exact netsh and ip argument lists can be checked on any build
 * platform. The table tests make one run fail, chosen by a marker argument, then check whether the
 * failure is reported, with which message and exit code, and how many runs happened before the
 * function returned. dottedMask is checked at its edges, the platform dispatch is checked by
 * program name, and createTUN by its failure prefix.
 */
#include "agent/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/recording_runner.h"

namespace merivane::agent {
namespace {

using platform::Command;
using platform::RecordingRunner;
using Args = std::vector<std::string>;

// Parsed at static initialisation and dereferenced directly, so these literals must stay valid
// addresses and prefixes.
const proto::IPAddr kAddr = *proto::parseIPAddr("100.64.0.7");
const proto::IPPrefix kPrefix = *proto::parseIPPrefix("100.64.0.0/10");
const proto::IPAddr kAddr6 = *proto::parseIPAddr("fd11:2233:4455::6440:7");
const proto::IPPrefix kPrefix6 = *proto::parseIPPrefix("fd11:2233:4455::/64");
// The name contains a space, so the expected lists show it kept as a single argument, e.g. "name="
// joined with the full name.
const std::string kName = "Merivane Tunnel";

// Checks that every recorded call ran the given program with an empty environment, and returns the
// argument lists in call order for a single whole-list comparison.
std::vector<Args> argLists(const RecordingRunner& r, const std::string& program) {
  std::vector<Args> out;
  for (const auto& c : r.calls) {
    EXPECT_EQ(c.program, program);
    EXPECT_TRUE(c.env.empty());
    out.push_back(c.args);
  }
  return out;
}

// Fails every run whose arguments contain word, with the given output.
void failWhen(RecordingRunner& r, std::string word, std::string output) {
  // A run fails only when one argument equals word exactly. So "add" marks the run whose own
  // argument is "add", not one carrying "address=…".
  r.respond = [word, output](const Command& c) {
    for (const auto& a : c.args) {
      if (a == word) return RecordingRunner::failure(1, output);
    }
    return RecordingRunner::success();
  };
}

// Covers both clamp edges, 0 and 32, and 31, where the last mask octet is 254.
TEST(DottedMask, Bits) {
  EXPECT_EQ(dottedMask(0), "0.0.0.0");
  EXPECT_EQ(dottedMask(10), "255.192.0.0");
  EXPECT_EQ(dottedMask(24), "255.255.255.0");
  EXPECT_EQ(dottedMask(31), "255.255.255.254");
  EXPECT_EQ(dottedMask(32), "255.255.255.255");
}

TEST(ConfigureNetsh, IPv4ArgumentLists) {
  RecordingRunner r;
  ASSERT_TRUE(configureInterfaceNetsh(r, kName, kAddr, kPrefix));
  EXPECT_EQ(argLists(r, "netsh"),
            (std::vector<Args>{
                {"interface", "ipv4", "set", "address", "name=Merivane Tunnel", "source=static",
                 "address=100.64.0.7", "mask=255.192.0.0", "gateway=none"},
                {"interface", "ipv4", "set", "subinterface", "Merivane Tunnel", "mtu=1280", "store=active"},
                {"interface", "ipv4", "set", "interface", "Merivane Tunnel", "metric=5"},
            }));
}

TEST(ConfigureNetsh, IPv6ArgumentLists) {
  RecordingRunner r;
  ASSERT_TRUE(configureInterface6Netsh(r, kName, kAddr6, kPrefix6));
  EXPECT_EQ(argLists(r, "netsh"),
            (std::vector<Args>{
                {"interface", "ipv6", "delete", "address", "interface=Merivane Tunnel",
                 "address=fd11:2233:4455::6440:7"},
                {"interface", "ipv6", "set", "interface", "Merivane Tunnel", "dadtransmits=0"},
                {"interface", "ipv6", "add", "address", "interface=Merivane Tunnel",
                 "address=fd11:2233:4455::6440:7/64", "store=active"},
                {"interface", "ipv6", "set", "subinterface", "Merivane Tunnel", "mtu=1280", "store=active"},
                {"interface", "ipv6", "set", "interface", "Merivane Tunnel", "metric=5", "routerdiscovery=disabled"},
            }));
}

// runs counts the commands issued. A failed v4 address set stops after 1 run, and a failed v6 add
// stops after 3 (delete, DAD setting, add). Ignored failures still let every run happen: 3 for v4,
// 5 for v6.
TEST(ConfigureNetsh, Failures) {
  struct {
    std::string name;
    bool v6;
    std::string failOn;  // an argument that marks the failing run
    std::string err;     // empty: success
    size_t runs;
  } cases[] = {
      {"v4 address", false, "source=static",
       "netsh set address: exit status 1: The filename, directory name, or volume label syntax is incorrect.", 1},
      {"v4 mtu ignored", false, "mtu=1280", "", 3},
      {"v4 metric ignored", false, "metric=5", "", 3},
      {"v6 add", true, "add",
       "netsh ipv6 add address: exit status 1: The filename, directory name, or volume label syntax is incorrect.",
       3},
      {"v6 delete ignored", true, "delete", "", 5},
      {"v6 dad ignored", true, "dadtransmits=0", "", 5},
      {"v6 router discovery ignored", true, "routerdiscovery=disabled", "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner r;
    // The output carries CR/LF and leading spaces, as netsh prints it. The expected messages show
    // it trimmed.
    failWhen(r, c.failOn, "\r\n  The filename, directory name, or volume label syntax is incorrect.\r\n\r\n");
    auto st = c.v6 ? configureInterface6Netsh(r, kName, kAddr6, kPrefix6)
                   : configureInterfaceNetsh(r, kName, kAddr, kPrefix);
    if (c.err.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_EQ(st.error().exitCode(), 1);
    }
    EXPECT_EQ(r.calls.size(), c.runs);
  }
}

// A program that never starts gives an error with no output, so the message ends with a bare ": ".
TEST(ConfigureNetsh, ProgramThatDoesNotStart) {
  RecordingRunner r;
  r.respond = [](const Command&) {
    platform::CommandResult res;
    res.err = base::Error("exec: \"netsh\": executable file not found in $PATH");
    return res;
  };
  auto st = configureInterfaceNetsh(r, kName, kAddr, kPrefix);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "netsh set address: exec: \"netsh\": executable file not found in $PATH: ");
}

// Both calls share one runner, so the expected list is the four v4 runs followed by the three v6
// runs, in order.
TEST(ConfigureIP, ArgumentLists) {
  RecordingRunner r;
  ASSERT_TRUE(configureInterfaceIP(r, "mv0", kAddr, kPrefix));
  ASSERT_TRUE(configureInterface6IP(r, "mv0", kAddr6, kPrefix6));
  EXPECT_EQ(argLists(r, "ip"), (std::vector<Args>{
                                   {"-4", "address", "flush", "dev", "mv0"},
                                   {"-4", "address", "add", "100.64.0.7/10", "dev", "mv0"},
                                   {"link", "set", "dev", "mv0", "mtu", "1280"},
                                   {"link", "set", "dev", "mv0", "up"},
                                   {"-6", "address", "delete", "fd11:2233:4455::6440:7/64", "dev", "mv0"},
                                   {"-6", "address", "add", "fd11:2233:4455::6440:7/64", "dev", "mv0", "nodad"},
                                   {"link", "set", "dev", "mv0", "mtu", "1280"},
                               }));
}

// The "up" case shows the link-up result is returned. The flush and mtu cases show those runs
// never fail the call.
TEST(ConfigureIP, Failures) {
  struct {
    std::string name;
    bool v6;
    std::string failOn;
    std::string err;
  } cases[] = {
      {"v4 add", false, "add", "ip set address: exit status 1: Error: boom."},
      {"link up", false, "up", "ip set link up: exit status 1: Error: boom."},
      {"flush ignored", false, "flush", ""},
      {"mtu ignored", false, "mtu", ""},
      {"v6 add", true, "nodad", "ip ipv6 add address: exit status 1: Error: boom."},
      {"v6 delete ignored", true, "delete", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner r;
    failWhen(r, c.failOn, "Error: boom.\n");
    auto st = c.v6 ? configureInterface6IP(r, "mv0", kAddr6, kPrefix6) : configureInterfaceIP(r, "mv0", kAddr, kPrefix);
    if (c.err.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

// Only the program name is checked, since the argument lists differ between the two forms.
TEST(ConfigurePlatform, UsesThisPlatformsTool) {
  RecordingRunner r;
  ASSERT_TRUE(configureInterface(r, "mv0", kAddr, kPrefix));
  ASSERT_TRUE(configureInterface6(r, "mv0", kAddr6, kPrefix6));
#if defined(_WIN32)
  const char* tool = "netsh";
#else
  const char* tool = "ip";
#endif
  for (const auto& c : r.calls) EXPECT_EQ(c.program, tool);
}

// A name this long fails on any platform, but the wrapped cause differs from one platform to
// another, so only the common prefix is compared.
TEST(CreateTUN, FailureMessage) {
  auto t = createTUN("this-name-is-far-too-long-for-an-interface");
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message(),
              ::testing::StartsWith("create TUN adapter (are you running as administrator/root?"));
}

}  // namespace
}  // namespace merivane::agent
