// Shared folders of the development server: every subfolder of one folder
// on disk is a share. The files API is served here; the WebDAV service is a
// WebDAV server on loopback (rclone) that this server starts and forwards
// to, after checking the caller's token.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "http/client.h"
#include "http/server.h"

namespace merivane::coord {

class FileShares {
 public:
  // Whether the request carries a token that may use the shares.
  using Auth = std::function<bool(const http::ServerRequest&)>;

  // Starts the WebDAV backend over dir (the folder is created if missing).
  static base::Result<std::shared_ptr<FileShares>> start(std::string dir, Auth auth, base::Logf log);
  ~FileShares();  // stops the backend

  // The files API below "/api/v1/files" and the WebDAV service below "/dav/".
  void addRoutes(http::Server& s);

  http::Response files(const http::ServerRequest& r);
  http::Response dav(const http::ServerRequest& r);
  const std::string& backendURL() const { return backend_; }

 private:
  FileShares() = default;
  base::Result<std::string> localPath(const std::string& share, const std::string& path) const;

  std::string dir_;
  Auth auth_;
  base::Logf log_;
  std::string backend_;  // "http://127.0.0.1:PORT"
  pid_t pid_ = -1;
  std::unique_ptr<http::Client> client_;
};

}  // namespace merivane::coord
