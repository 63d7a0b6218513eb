#include "backup/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "http/server.h"

namespace merivane::backup {
namespace {

using ::testing::EndsWith;

// A storage side that answers every request with more than that request can
// legitimately bring back.
TEST(HTTPRemote, AnswersAreReadOnlyAsFarAsTheRequestNeeds) {
  const std::string id(64, 'a');
  http::Server srv;
  srv.handle("", "/b/", [&](const http::ServerRequest& r) {
    if (r.path == "/b/chunks/" + id) {
      if (r.method == "GET") return http::Response::text(200, std::string(kMaxChunkAnswer + 1, 'c'));
      return http::Response::text(200, std::string(kMaxSmallAnswer + 1, 'p'));  // PUT
    }
    if (r.path == "/b/snapshots") {
      // A "missing" list far longer than the chunks that were sent.
      std::string missing;
      for (int i = 0; i < 2000; i++) missing += std::string(i ? "," : "") + "\"" + id + "\"";
      return http::Response::text(409, "{\"missing\":[" + missing + "]}");
    }
    return http::Response::text(404, "no");
  });
  ASSERT_TRUE(srv.listen("127.0.0.1:0").has_value());
  HTTPRemote remote("http://" + srv.addr(), "/b", "tok");
  base::Context ctx = base::Context::background();

  auto get = remote.GetChunk(ctx, id);
  ASSERT_FALSE(get.has_value());
  EXPECT_THAT(get.error().message(), EndsWith(": response body larger than 8388608 bytes"));
  auto put = remote.PutChunk(ctx, id, "sealed");
  ASSERT_FALSE(put.has_value());
  EXPECT_THAT(put.error().message(), EndsWith(": response body larger than 65536 bytes"));

  SnapshotUpload up;
  up.chunks = {id};
  auto commit = remote.Commit(ctx, up);
  ASSERT_FALSE(commit.has_value());
  EXPECT_THAT(toError(commit.error()).message(),
              EndsWith(": response body larger than " + std::to_string(maxCommitAnswer(1)) + " bytes"));
  // The same answer to a commit of as many chunks is read.
  up.chunks.assign(2000, id);
  commit = remote.Commit(ctx, up);
  ASSERT_FALSE(commit.has_value());
  const auto* missing = std::get_if<ErrMissingChunks>(&commit.error());
  ASSERT_NE(missing, nullptr) << toError(commit.error()).message();
  EXPECT_EQ(missing->IDs.size(), 2000u);
}

}  // namespace
}  // namespace merivane::backup
