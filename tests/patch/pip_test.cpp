// PipUpgrade with the real pip: a virtual environment with an old release
// of a tiny library of our own, upgraded from a local folder of wheels; the
// same environment made writable by everyone is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "patch/python.h"
#include "patch/pyvenv_test.h"

namespace merivane::patch {
namespace {

using ::testing::HasSubstr;

TEST(PipUpgrade, RealPipInVirtualEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "the trust check wants a root-owned environment";
  testing::TinyVenv v;
  if (!v.skip.empty()) GTEST_SKIP() << v.skip;
  const std::string meta = v.metadata("1.0");
  ASSERT_TRUE(v.has("1.0"));

  PipEnv env;
  env.index = v.index();
  env.profiles = "/home";
  auto up = PipUpgrade(base::Context::background(), "merivane-tiny", meta, "2.0", env);
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_EQ(*up, "");
  EXPECT_TRUE(v.has("2.0"));
  EXPECT_FALSE(v.has("1.0"));

  // The scanner's old path now: already updated.
  auto again = PipUpgrade(base::Context::background(), "merivane-tiny", meta, "2.0", env);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "already updated to 2.0; Wazuh catches up at its next scan");

  // Back to 1.0, and the environment's folder writable by everyone: pip is
  // not run as the service.
  ASSERT_EQ(v.install("1.0"), std::nullopt);
  ASSERT_EQ(::chmod(v.venv().c_str(), 0777), 0);
  auto refused = PipUpgrade(base::Context::background(), "merivane-tiny", meta, "2.0", env);
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_THAT(*refused, HasSubstr("this Python's folders can be changed by others, so Merivane won't run it as an "
                                  "administrator ("));
  EXPECT_THAT(*refused, HasSubstr(v.venv().string() + " can be changed by S-1-1-0"));
  EXPECT_TRUE(v.has("1.0"));
  EXPECT_FALSE(v.has("2.0"));
}

}  // namespace
}  // namespace merivane::patch
