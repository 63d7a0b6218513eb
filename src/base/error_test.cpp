/*
 * Tests the error type end to end: a failing parse tags its error with an HTTP status and a kind,
 * a caller wraps it twice, and the outer error must show the joined text, find each detail along
 * the chain of causes, let an outer detail win over an inner one, and turn errno values from
 * sysError into kinds.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace merivane::base {
namespace {

// Fails with status 401 and kind "auth" when ok is false, so the wrappers above it have details to
// find deep in the chain.
Result<int> parsePort(bool ok) {
  if (!ok) return fail(Error("HTTP 401: unauthorized").withHttpStatus(401).withKind("auth"));
  return 8080;
}

Result<int> register_(bool ok) {
  auto p = parsePort(ok);
  if (!p) return wrapErr("register", p.error());
  return *p;
}

// The chain here is three deep: outer wraps register's error, which wraps the parse error, whose
// own cause is null.
TEST(ErrorTest, WrapJoinsTextsAndKeepsDetails) {
  auto r = register_(false);
  ASSERT_FALSE(r.has_value());
  Error outer = Error::wrap("up", r.error()).withExitCode(3);
  EXPECT_EQ(outer.message(), "up: register: HTTP 401: unauthorized");
  EXPECT_EQ(fmt::format("{}", outer), outer.message());
  EXPECT_EQ(outer.httpStatus(), 401);
  EXPECT_EQ(outer.exitCode(), 3);
  EXPECT_TRUE(outer.is("auth"));
  EXPECT_FALSE(outer.sysErrno().has_value());
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "register: HTTP 401: unauthorized");
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);
  EXPECT_EQ(register_(true).value(), 8080);
}

TEST(ErrorTest, OuterDetailWins) {
  Error inner = Error("inner").withHttpStatus(500).withKind("a");
  Error outer = Error::wrap("outer", inner).withHttpStatus(404);
  EXPECT_EQ(outer.httpStatus(), 404);
  EXPECT_EQ(outer.kind(), "a");
  Error plain("x");
  EXPECT_FALSE(plain.httpStatus() || plain.exitCode() || plain.kind());
  EXPECT_EQ(failf("{} of {}", 1, "two").error().message(), "1 of two");
  EXPECT_EQ(Error::format("n={}", 5).message(), "n=5");
}

TEST(ErrorTest, SysError) {
  Error nf = sysError("open state.json", ENOENT);
  EXPECT_EQ(nf.message(), std::string("open state.json: ") + std::strerror(ENOENT));
  EXPECT_EQ(nf.sysErrno(), ENOENT);
  EXPECT_TRUE(nf.is("not_found"));
  EXPECT_TRUE(sysError("x", EACCES).is("permission"));
  EXPECT_TRUE(sysError("x", EPERM).is("permission"));
  EXPECT_FALSE(sysError("x", EIO).kind().has_value());
  // An empty prefix gives the bare strerror text, with no ": " in front.
  EXPECT_EQ(sysError("", EIO).message(), std::strerror(EIO));
  EXPECT_TRUE(Error::wrap("load", sysError("read", EACCES)).is("permission"));
}

}  // namespace
}  // namespace merivane::base
