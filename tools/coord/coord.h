// The development coordination server's logic: enrollment, sign-in, the
// network-map long poll, device reports, key rotation, tasks, the relay
// tunnel and the control interface, as HTTP handlers over state held in
// memory (and written to a state file when one is set).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "coord/store.h"
#include "http/http.h"
#include "http/server.h"
#include "proto/messages.h"
#include "proto/netaddr.h"
#include "proto/update.h"
#include "release/release.h"

namespace merivane::coord {

class FileShares;

class BackupStore;

// A relay as the network map offers it: "host:port" or "host:port=region".
struct RelaySpec {
  std::string addr;
  std::string region;
};
base::Result<RelaySpec> parseRelaySpec(std::string_view text);

// The ports of an access request: "tcp:22", "udp:53",
// "8000-8100", "443", "*" (with or without a protocol).
base::Result<proto::PortRange> parsePortSpec(std::string_view text);

// "relay=URL" or "relay=URL,pin": the HTTPS endpoint that tunnels to a relay.
base::Result<proto::RelayTunnel> parseRelayTunnelSpec(std::string_view text);

struct Options {
  // The network that exists from the start, and its IPv4 mesh prefix.
  std::string network = "default";
  std::string cidr = "100.64.0.0/10";
  // When set, a reusable auth key with this text for that network.
  std::string authKey;
  // JSON state file; empty: memory only.
  std::string statePath;
  // How long a network-map poll is held when nothing changes.
  std::chrono::nanoseconds pollHold = std::chrono::seconds(25);
  // Lifetime of a device sign-in ("key_expiry"); zero: no expiry.
  std::chrono::nanoseconds signInExpiry{0};
  // Lifetime of a sign-in waiting for its user.
  std::chrono::seconds loginLifetime{600};
  // How long the token a key rotation replaced stays good once the new one
  // is in use.
  std::chrono::nanoseconds rotatedTokenGrace = std::chrono::minutes(1);
  // A device counts as online this long after it was last heard from.
  std::chrono::nanoseconds onlineWindow = std::chrono::minutes(2);
  std::vector<RelaySpec> relays;
  std::string stun;  // default: the first relay (relays answer STUN)
  std::vector<proto::RelayTunnel> relayTunnels;
  std::vector<std::string> coordinators;
  // The relays' shared ticket secret; empty: a random one of this run (the
  // relays then have to accept any ticket).
  std::vector<uint8_t> ticketSecret;
  // Folder of the backup store (keys, chunks, snapshots); empty: memory.
  std::string backupDir;
  // A server administrator who signs in with this password (none when
  // empty); the administrators' API is in admin.cpp.
  std::string adminUser = "admin";
  std::string adminPassword;
  // The SIEM manager's TCP address (host:port); when set, every network has
  // Wazuh turned on and devices' agents are tunnelled to it.
  std::string wazuhManager;
  // Folder whose subfolders are the shared folders (files API and WebDAV);
  // empty: none.
  std::string filesDir;
  base::Logf log;
};

// Checks a --wazuh-manager address (host:port).
base::Status checkWazuhManager(std::string_view addr);

class Coord {
 public:
  static base::Result<std::unique_ptr<Coord>> open(Options opts);
  ~Coord();
  Coord(const Coord&) = delete;
  Coord& operator=(const Coord&) = delete;

  // The device API and the sign-in pages. baseURL gives the URL of the
  // listener a request came in on (for the sign-in page link).
  void addRoutes(http::Server& s, std::function<std::string(const http::ServerRequest&)> baseURL);
  // The control interface below "/control/"; every request must carry the
  // header "X-Control-Token" with token.
  void addControlRoutes(http::Server& s, std::string token);

  // Ends held polls at once and stops the housekeeping; later polls answer
  // without waiting.
  void close();

  // The current version of a network's map (0 for an unknown network).
  uint64_t version(std::string_view network) const;

  // Handlers, public for tests that call them without a socket.
  http::Response handleRegister(const http::ServerRequest& r);
  http::Response handleLoginStart(const http::ServerRequest& r, const std::string& baseURL);
  http::Response handleLoginPoll(const http::ServerRequest& r);
  http::Response handleLoginPage(const http::ServerRequest& r);
  http::Response handleNetmap(const http::ServerRequest& r);
  http::Response handleEndpoints(const http::ServerRequest& r);
  http::Response handleRotateKey(const http::ServerRequest& r);
  http::Response handleTaskReport(const http::ServerRequest& r);
  // A device's posture report (posture.cpp); kept per device, the last one.
  http::Response handlePosture(const http::ServerRequest& r);
  // A device's patch report (posture.cpp); the last kPatchReportsKept kept.
  http::Response handlePatchReport(const http::ServerRequest& r);
  http::Response handleRelayTunnel(const http::ServerRequest& r);
  // The SIEM agent's enrollment and manager tunnel (wazuh.cpp).
  http::Response handleWazuhEnroll(const http::ServerRequest& r);
  http::Response handleWazuhTunnel(const http::ServerRequest& r);
  http::Response handleControl(const http::ServerRequest& r);

 private:
  using Clock = std::chrono::steady_clock;

  struct Login {
    std::string id;
    std::string secretHash;
    std::string network;
    std::string purpose;
    proto::Key nodeKey;
    std::string hostname;
    std::string os;
    std::string tokenHash;  // of the machine token a device signed in again with
    std::string url;
    Clock::time_point expires;
    std::string status = "pending";  // "pending", "done", "error"
    std::string error;
    std::string user;
    std::string role;
    std::optional<proto::RegisterResponse> reg;
    std::string apiToken;
  };

  explicit Coord(Options opts);

  // Lookups and changes; the caller holds mu_.
  NetworkRec* networkLocked(std::string_view name);
  DeviceRec* deviceLocked(std::string_view id);
  DeviceRec* deviceByTokenLocked(std::string_view tokenHash);
  base::Result<NetworkRec*> addNetworkLocked(std::string name, std::string cidr, bool approval);
  base::Result<proto::RegisterResponse> registerLocked(NetworkRec& net, const std::string& hostname,
                                                       const std::string& os, const proto::Key& nodeKey,
                                                       const std::string& prevTokenHash,
                                                       const std::string& user,
                                                       const std::string& authKeyID);
  base::Result<std::string> allocAddressLocked(NetworkRec& net);
  std::string uniqueDNSNameLocked(const NetworkRec& net, const std::string& hostname,
                                  std::string_view exceptID);
  void bumpLocked(NetworkRec& net);
  void bumpLocked(std::string_view network);
  void touchLocked(DeviceRec& d, const http::ServerRequest& r);
  bool onlineLocked(const DeviceRec& d, base::Time now) const;
  // Whether tokenHash is the device's token from before its last key
  // rotation, still accepted.
  bool rotatedTokenLocked(const DeviceRec& d, std::string_view tokenHash, base::Time now) const;
  proto::Peer peerLocked(const DeviceRec& d, base::Time now) const;
  proto::NetMap netmapLocked(const DeviceRec& d) const;
  proto::PacketFilter filterLocked(const NetworkRec& net, const DeviceRec& d) const;
  std::string visibleLocked(const NetworkRec& net, base::Time now) const;
  void completeLoginLocked(Login& l, const std::string& user, const std::string& role);

  // Authenticates the request's bearer token; the device, or the error
  // answer.
  base::Result<DeviceRec*> authLocked(const http::ServerRequest& r);

  // The backup key and chunk store below "/api/v1/backup", and the key and
  // manifest of a restore task (backupstore.cpp).
  void addBackupRoutes(http::Server& s);
  http::Response handleTaskBackup(const http::ServerRequest& r);
  // Keeps a queued task's snapshot when it is a restore.
  void noteTaskLocked(const DeviceRec& d, const boost::json::object& task);
  // The device that holds a snapshot (and its network), or empty. Called
  // without mu_.
  std::string snapshotOwner(const std::string& snap, std::string* network);
  // Devices of the same network whose snapshots device's restore tasks name.
  std::vector<std::string> restoreSources(const std::string& device);
  struct RestoreTask {
    std::string device;  // the device that restores
    std::string snapshot;
  };
  std::map<std::string, RestoreTask> restoreTasks_;  // by task ID; under mu_

  // Writes the state file when something changed since the last write.
  // Called without mu_.
  void persist();
  void housekeeping();

  Options opts_;
  std::vector<RelaySpec> relays_;

  mutable std::mutex mu_;
  uint64_t wazuhAgents_ = 0;  // SIEM agents enrolled in this run
  std::condition_variable cv_;
  StateRec st_;
  std::map<std::string, Login> logins_;
  std::map<std::string, std::string> visible_;  // network to its last online/expiry picture
  bool closing_ = false;
  uint64_t changes_ = 0;  // counts changes to st_
  uint64_t snapped_ = 0;  // changes_ when the state was last taken for the file

  std::mutex saveMu_;
  uint64_t saved_ = 0;

  std::thread housekeeper_;
  std::shared_ptr<BackupStore> backups_;
  // Shared folders (files.cpp); made with the first listener's routes.
  std::shared_ptr<FileShares> files_;
  void addFilesRoutes(http::Server& s);

  // ---- Access requests (access.cpp): asked for by devices, decided through
  // the control interface ("/control/access-requests").
 public:
  http::Response handleAccessRequest(const http::ServerRequest& r);
  http::Response handleAccessList(const http::ServerRequest& r);

 private:
  void addAccessRoutes(http::Server& s);
  // The approved grants into target that are still running, as rules.
  std::vector<proto::FilterRule> grantRulesLocked(const DeviceRec& target, base::Time now) const;
  // Which grants of the network run and which have ended, so that the end
  // of one changes the map.
  std::string grantsPictureLocked(const NetworkRec& net, base::Time now) const;
  // The control endpoints below "/control/access-requests"; nullopt for
  // other paths.
  std::optional<http::Response> accessControlLocked(const http::ServerRequest& r,
                                                    const std::vector<std::string>& seg, base::Time now);

  // ---- Updates (updates.cpp): the release key, releases, offers, reports.
 public:
  void addUpdateRoutes(http::Server& s);
  // Below "/control/updates/", with the control token.
  void addUpdateControlRoutes(http::Server& s, std::string token);
  http::Response handleUpdateReport(const http::ServerRequest& r);
  http::Response handleReleaseBinary(const http::ServerRequest& r);
  http::Response handleUpdateControl(const http::ServerRequest& r);

  struct UpdateReportRec {
    std::string device;
    proto::UpdateReport report;
    base::Time time;
    static constexpr std::string_view kName = "UpdateReportRec";
    static constexpr auto fields() {
      using namespace base::rec;
      using U = UpdateReportRec;
      return std::make_tuple(field("device", &U::device), field("report", &U::report), field("time", &U::time));
    }
  };

 private:
  struct ReleaseRec {
    release::Manifest manifest;
    release::Signed sig;
    std::shared_ptr<const std::string> binary;
  };
  // Puts the release key and the device's offer into its map.
  void fillUpdateLocked(const DeviceRec& d, proto::NetMap& m) const;
  // Under mu_:
  std::string updateKey_;
  std::map<std::string, ReleaseRec> releases_;
  std::map<std::string, proto::UpdateOffer> offers_;  // by device ID
  std::vector<UpdateReportRec> updateReports_;

  // ---- Administration (admin.cpp): the administrators' API below
  // "/api/v1/" for the admin command.
 public:
  void addAdminRoutes(http::Server& s);
  http::Response handleAdmin(const http::ServerRequest& r);

 private:
  struct Actor;
  base::Result<Actor> adminAuthLocked(const http::ServerRequest& r);
  // Sets the password of a server administrator, adding them if need be.
  void setOperatorLocked(const std::string& user, const std::string& password);
  // The filter that the network's access rules give d; none while the
  // network is open.
  std::optional<proto::PacketFilter> aclFilterLocked(const NetworkRec& net, const DeviceRec& d) const;
  // The backup and scan policies of the network's settings.
  void fillPoliciesLocked(const NetworkRec& net, proto::NetMap& m) const;
  // The backups of a network's devices (ID and host name), for restores on
  // an administrator's machine. Called without mu_.
  http::Response adminBackup(const std::vector<std::pair<std::string, std::string>>& devices,
                             const http::ServerRequest& r, const std::vector<std::string>& rest);
};

// An error answer: status and the body {"error": msg}.
http::Response errorResponse(int status, std::string_view msg);
// A JSON answer with status 200.
http::Response jsonResponse(std::string body, int status = 200);

}  // namespace merivane::coord
