// Every sub-command against a recording HTTP server on loopback: the request
// it sends (method, path, headers, body exactly) and what it prints from a
// fixed answer. Sign-in, the access-rule edits, uploads and restore have
// tests of their own below and in restore_test.cpp.
#include "admin/admin.h"

#include <fstream>
#include <iterator>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/client.h"
#include "admin/testing_test.h"

namespace merivane::admin {
namespace {

using ::testing::HasSubstr;
using testing::Answer;
using testing::Recorder;
using testing::Runner;

namespace fs = std::filesystem;

// One sub-command's run: args come before the --coord and --token that the test appends; method
// and target describe the single request expected; answer is what the recorder replies with status
// 200; out is the expected standard output, where {URL} marks the recorder's address.
struct Case {
  std::vector<std::string> args;
  std::string method;
  std::string target;
  // share-update with no changes still sends the two bytes {}, so an empty object here is
  // different from no body at all.
  std::string body;  // exactly; empty: no body
  // An empty answer is allowed for commands that print their own line whatever the server says, as
  // reject, remove-admin and share-delete show.
  std::string answer;
  // Tables size each column to its widest cell plus two spaces, so backups with an empty list
  // still prints the header with each column as wide as its title. The releases lines instead use
  // fixed widths, so the 11-character 10.0.0-beta pushes the rest of its line right.
  std::string out;
};

// Two devices as the devices command gets them. The second lacks user and version, which the
// expected table shows as <nil>. It also carries a nested extra field that no column prints, and a
// score of 1234567 that the table prints as 1.234567e+06.
const std::string kDevices = R"([
 {"device_id":"d-1","hostname":"laptop","user":"ann@example.com","kind":"client","status":"online",
  "version":"1.0.17","posture_score":85,"address":"100.64.0.1"},
 {"device_id":"d-22","hostname":"build-server","kind":"server","status":"offline","posture_score":1234567,
  "address":"100.64.0.2","extra":{"a":1}}])";

// Two rollouts for the status line. r-1 is at stage 1 of three stages and prints as stage 2/3. Of
// its results, succeeded counts as ok, failed and rolled_back both count as failed, and installing
// counts as neither, giving ok=1 failed=2. r-2 has no stage or state_reason field, so it prints
// stage 1/1 and <nil>.
const std::string kRollouts = R"([{"id":"r-1","component":"merivane","version":"1.2.3","target":"all","stage":1,
  "stages":[10,50,100],"state":"running","state_reason":"waiting for stage 2",
  "results":{"d-1":{"state":"succeeded"},"d-2":{"state":"failed"},"d-3":{"state":"rolled_back"},
             "d-4":{"state":"installing"}}},
  {"id":"r-2","component":"merivane-relay","version":"2.0.0","target":"servers","stages":[100],"state":"done"}])";

// kiosk's report is null; it comes first here but is printed last as not scanned yet. Only
// findings with status fail are printed and counted by severity, so the laptop's passing antivirus
// check appears nowhere. The expected ages hold only if the run's clock reads the laptop's scan
// time: the desktop was scanned 1h13m20s earlier and shows as 1h13m0s, so ages are given to the
// whole minute.
const std::string kPosture = R"([
 {"hostname":"kiosk","address":"100.64.0.9","user":"","report":null},
 {"hostname":"laptop","address":"100.64.0.1","user":"ann","report":{"hostname":"laptop","os":"windows",
   "os_name":"Windows 11 Pro","os_version":"23H2","scanned":"2023-11-14T22:13:20Z","score":48,
   "findings":[{"id":"firewall","title":"Firewall on","severity":"critical","status":"fail","detail":"off for Public"},
               {"id":"av","title":"Antivirus on","severity":"high","status":"pass"},
               {"id":"smb1","title":"SMB1 off","severity":"medium","status":"fail","detail":"SMB1 server enabled"}]}},
 {"hostname":"desktop","address":"100.64.0.2","user":"bob","report":{"os_name":"Windows 10 Pro","os_version":"22H2",
   "scanned":"2023-11-14T21:00:00Z","score":100,"findings":[]}}])";

// Built once, on first call, as a function-local static, so the request test and the coverage test
// read the same table. The list flags here are split on commas, trimmed, and emptied of blank
// items: " example.com, ,example.org " gives two domains, while ",,," sends no allowed_domains key
// at all. An explicitly empty --exclude "" or --grant "" sends an empty array, and a flag given as
// "-" reads its secret from standard input.
const std::vector<Case>& cases() {
  // Path parts are percent-escaped (a b/c becomes a%20b%2Fc), while query values use + for spaces
  // (acme corp becomes acme+corp). --quota-gb 1.5 is 1.5 × 1073741824 = 1610612736 bytes. Rollout
  // stages drop % signs and turn unreadable items into 0, so x,25%% gives [0,0]. JSON answers are
  // re-indented with two spaces, but numbers such as 1.50e3 keep their text. A null list for
  // rollouts prints nothing.
  static const std::vector<Case> c = {
      {{"admins"}, "GET", "/api/v1/operators", "", R"([{"username":"root","created":"2024-01-02T03:04:05Z"}])",
       "[\n  {\n    \"username\": \"root\",\n    \"created\": \"2024-01-02T03:04:05Z\"\n  }\n]\n"},
      {{"add-admin", "--username", "ann", "--password", "correct horse"}, "PUT", "/api/v1/operators",
       R"({"username":"ann","password":"correct horse"})", R"({"username":"ann","created":true})",
       "{\n  \"username\": \"ann\",\n  \"created\": true\n}\n"},
      {{"set-password", "--username", "bob", "--password", "-"}, "PUT", "/api/v1/operators",
       R"({"username":"bob","password":"from stdin"})", "{}", "{}\n"},
      {{"remove-admin", "--username", "a b/c"}, "DELETE", "/api/v1/operators/a%20b%2Fc", "", "", "removed a b/c\n"},
      {{"create-network", "--name", "acme", "--cidr", "100.80.0.0/16"}, "POST", "/api/v1/networks",
       R"({"name":"acme","cidr":"100.80.0.0/16"})", R"({"name":"acme","empty":{},"list":[ ]})",
       "{\n  \"name\": \"acme\",\n  \"empty\": {},\n  \"list\": []\n}\n"},
      {{"create-key", "--network", "acme", "--reusable", "--ttl-hours", "48"}, "POST", "/api/v1/networks/acme/keys",
       R"({"reusable":true,"ttl_hours":48})", R"({"key":"mvk-1","n":1.50e3})",
       "{\n  \"key\": \"mvk-1\",\n  \"n\": 1.50e3\n}\n"},
      {{"list"}, "GET", "/api/v1/networks", "", "[]", "[]\n"},
      {{"remove-device", "--id", "d-1"}, "DELETE", "/api/v1/devices/d-1", "", "{}", "removed\n"},
      {{"set-oidc", "--network", "acme", "--issuer", "https://id.example", "--client-id", "cid", "--client-secret",
        "s3", "--domains", " example.com, ,example.org ", "--groups-claim", "groups", "--name", "Example SSO"},
       "PATCH", "/api/v1/networks/acme/settings",
       R"({"oidc":{"enabled":true,"issuer":"https://id.example","client_id":"cid","client_secret":"s3",)"
       R"("allowed_domains":["example.com","example.org"],"groups_claim":"groups","display_name":"Example SSO"}})",
       "{}", "{}\n"},
      {{"set-oidc", "--network", "acme", "--enabled=false", "--domains", ",,,"}, "PATCH",
       "/api/v1/networks/acme/settings", R"({"oidc":{"enabled":false}})", "{}", "{}\n"},
      {{"set-ldap", "--network", "acme", "--url", "ldaps://dc.example", "--bind-dn", "cn=svc", "--bind-password",
        "pw", "--base-dn", "dc=example", "--sync-minutes", "15", "--start-tls"},
       "PATCH", "/api/v1/networks/acme/settings",
       R"({"ldap":{"enabled":true,"sync_minutes":15,"start_tls":true,"insecure_skip_verify":false,)"
       R"("url":"ldaps://dc.example","bind_dn":"cn=svc","bind_password":"pw","base_dn":"dc=example"}})",
       "{}", "{}\n"},
      {{"ldap-test", "--network", "acme", "--username", "ann"}, "POST", "/api/v1/networks/acme/ldap-test",
       R"({"username":"ann","password":""})", R"({"ok":true})", "{\n  \"ok\": true\n}\n"},
      {{"ldap-sync", "--network", "acme"}, "POST", "/api/v1/networks/acme/ldap-sync", "", R"({"users":3})",
       "{\n  \"users\": 3\n}\n"},
      {{"scim-token", "--network", "acme"}, "POST", "/api/v1/networks/acme/scim-token", "",
       R"({"scim_url":"https://coord.example/scim/v2/acme","token":"scim-123"})",
       "SCIM endpoint (Tenant URL): https://coord.example/scim/v2/acme\n"
       "Secret token:               scim-123\n\n"
       "Paste both into your identity provider's provisioning settings. The token is shown only once.\n"},
      {{"set-admin-groups", "--network", "acme", "--groups", "it-admins, sec"}, "PATCH",
       "/api/v1/networks/acme/settings", R"({"admin_groups":["it-admins","sec"]})", "{}", "{}\n"},
      {{"set-jit", "--network", "acme", "--enabled=false"}, "PATCH", "/api/v1/networks/acme/settings",
       R"({"jit_provisioning":false})", "{}", "{}\n"},
      {{"users", "--network", "acme"}, "GET", "/api/v1/networks/acme/users", "",
       R"([{"id":"u-1","user_name":"ann","display_name":"Ann Example","source":"oidc","role":"admin","active":true},
           {"id":"u-2","user_name":"bob","source":"ldap","role":"member","active":false}])",
       "ID   USER  NAME         SOURCE  ROLE    ACTIVE\n"
       "u-1  ann   Ann Example  oidc    admin   true\n"
       "u-2  bob   <nil>        ldap    member  false\n"},
      {{"deactivate-user", "--network", "acme", "--id", "u-2"}, "PATCH", "/api/v1/networks/acme/users/u-2",
       R"({"active":false})", "{}", "{}\n"},
      {{"deactivate-user", "--network", "acme", "--id", "u-2", "--activate"}, "PATCH",
       "/api/v1/networks/acme/users/u-2", R"({"active":true})", "{}", "{}\n"},
      {{"delete-user", "--network", "acme", "--id", "u-2"}, "DELETE", "/api/v1/networks/acme/users/u-2", "", "",
       "deleted (the user's devices were removed)\n"},
      {{"set-backup", "--network", "acme", "--interval-hours", "12", "--paths", "C:\\Data, D:\\Work"}, "PATCH",
       "/api/v1/networks/acme/settings",
       R"({"backup":{"enabled":true,"interval_hours":12,"keep_last":14,"max_file_mb":1024,"paths":["C:\\Data","D:\\Work"]}})",
       "{}", "{}\n"},
      {{"set-backup", "--network", "acme", "--enabled=false", "--keep", "3", "--exclude", ""}, "PATCH",
       "/api/v1/networks/acme/settings",
       R"({"backup":{"enabled":false,"interval_hours":0,"keep_last":3,"max_file_mb":1024,"exclude":[]}})", "{}",
       "{}\n"},
      {{"set-scan", "--network", "acme", "--interval-hours", "6"}, "PATCH", "/api/v1/networks/acme/settings",
       R"({"scan":{"enabled":true,"interval_hours":6}})", "{}", "{}\n"},
      {{"settings", "--network", "acme"}, "GET", "/api/v1/networks/acme/settings", "", R"({"require_approval":true})",
       "{\n  \"require_approval\": true\n}\n"},
      {{"devices", "--network", "acme"}, "GET", "/api/v1/networks/acme/devices", "", kDevices,
       "ID    HOST          USER             KIND    STATUS   VERSION  SCORE         ADDRESS\n"
       "d-1   laptop        ann@example.com  client  online   1.0.17   85            100.64.0.1\n"
       "d-22  build-server  <nil>            server  offline  <nil>    1.234567e+06  100.64.0.2\n"},
      {{"approve", "--id", "d-1"}, "POST", "/api/v1/devices/d-1/approve", "", "{}", "d-1: approve\n"},
      {{"reject", "--id", "d-1"}, "POST", "/api/v1/devices/d-1/reject", "", "", "d-1: reject\n"},
      {{"block", "--id", "d-1"}, "POST", "/api/v1/devices/d-1/block", "", "{}", "d-1: block\n"},
      {{"unblock", "--id", "d-1"}, "POST", "/api/v1/devices/d-1/unblock", "", "{}", "d-1: unblock\n"},
      {{"exempt", "--id", "d-1"}, "POST", "/api/v1/devices/d-1/exempt", "", "{}", "d-1: exempt\n"},
      {{"unexempt", "--id", "d-1"}, "POST", "/api/v1/devices/d-1/unexempt", "", "{}", "d-1: unexempt\n"},
      {{"approve-routes", "--id", "d-1", "--routes", "192.168.1.0/24", "--exit-node"}, "POST",
       "/api/v1/devices/d-1/routes", R"({"routes":["192.168.1.0/24"],"exit_node":true})", "{}", "{}\n"},
      {{"tag", "--id", "d-1", "--tags", "web, prod"}, "PUT", "/api/v1/devices/d-1/tags", R"({"tags":["web","prod"]})",
       "{}", "d-1: tags web, prod\n"},
      {{"scan-device", "--id", "d-1"}, "POST", "/api/v1/devices/d-1/tasks", R"({"kind":"scan"})",
       R"({"kind":"scan","id":"t-1"})",
       "Queued scan task t-1 for d-1; the device runs it within a few seconds of its next check-in.\n"},
      {{"backup-device", "--id", "d-1"}, "POST", "/api/v1/devices/d-1/tasks", R"({"kind":"backup"})",
       R"({"kind":"backup","id":42})",
       "Queued backup task 42 for d-1; the device runs it within a few seconds of its next check-in.\n"},
      {{"restore-to-device", "--id", "d-1", "--snapshot", "s-1"}, "POST", "/api/v1/devices/d-1/tasks",
       R"({"kind":"restore","snapshot":"s-1","filter":""})", R"({"kind":"restore","id":"t-3"})",
       "Queued restore task t-3 for d-1; the device runs it within a few seconds of its next check-in.\n"},
      {{"restore-to-device", "--id", "d-1", "--snapshot", "s-1", "--in-place", "--filter", "Docs"}, "POST",
       "/api/v1/devices/d-1/tasks", R"({"kind":"restore","snapshot":"s-1","filter":"Docs","target":"original"})",
       R"({"kind":"restore","id":"t-4"})",
       "Queued restore task t-4 for d-1; the device runs it within a few seconds of its next check-in.\n"},
      {{"tasks", "--id", "d-1"}, "GET", "/api/v1/devices/d-1/tasks", "",
       R"([{"requested":"2024-05-01T10:00:00Z","kind":"scan","state":"done","requested_by":"ann","detail":"score 85"},
           {"requested":"2024-05-02T10:00:00Z","kind":"restore","state":"queued","requested_by":"bob"}])",
       "2024-05-01T10:00:00Z  scan     done      ann  score 85\n"
       "2024-05-02T10:00:00Z  restore  queued    bob  <nil>\n"},
      {{"cluster"}, "GET", "/api/v1/cluster", "", R"({"servers":["a","b"]})",
       "{\n  \"servers\": [\n    \"a\",\n    \"b\"\n  ]\n}\n"},
      {{"storage"}, "GET", "/api/v1/storage", "", "null", "null\n"},
      {{"storage-join-key"}, "POST", "/api/v1/storage/join-keys", R"({"ttl_hours":24,"reusable":false})",
       R"({"key":"sjk-1"})",
       "Join key (valid 24h, one server):\n  sjk-1\n\nOn the storage server:\n"
       "  merivane-storage -coord {URL} -join sjk-1 -data /var/lib/merivane-storage -listen :7100 "
       "-advertise THIS-SERVER:7100 [-zone ZONE]\n"},
      {{"storage-join-key", "--ttl-hours", "2", "--reusable"}, "POST", "/api/v1/storage/join-keys",
       R"({"ttl_hours":2,"reusable":true})", R"({"key":"sjk-2"})",
       "Join key (valid 2h, reusable):\n  sjk-2\n\nOn the storage server:\n"
       "  merivane-storage -coord {URL} -join sjk-2 -data /var/lib/merivane-storage -listen :7100 "
       "-advertise THIS-SERVER:7100 [-zone ZONE]\n"},
      {{"storage-settings", "--data", "6", "--parity", "3"}, "PUT", "/api/v1/storage/settings",
       R"({"data_shards":6,"parity_shards":3})", "{}", "{}\n"},
      {{"storage-node", "--id", "n-1", "--action", "drain"}, "POST", "/api/v1/storage/nodes/n-1/drain", "", "{}",
       "n-1: drain\n"},
      {{"storage-repair"}, "POST", "/api/v1/storage/repair", "", R"({"queued":0})", "{\n  \"queued\": 0\n}\n"},
      {{"storage-backups", "--enabled=false"}, "PUT", "/api/v1/storage/backups", R"({"enabled":false})", "{}",
       "{}\n"},
      {{"shares", "--network", "acme"}, "GET", "/api/v1/networks/acme/shares", "", "[]", "[]\n"},
      {{"share-create", "--network", "acme", "--name", "docs", "--grant", "group:it=write, user:ann=read",
        "--quota-gb", "1.5", "--description", "Team docs"},
       "POST", "/api/v1/networks/acme/shares",
       R"({"name":"docs","grants":[{"who":"group:it","access":"write"},{"who":"user:ann","access":"read"}],)"
       R"("quota_bytes":1610612736,"description":"Team docs"})",
       "{}", "{}\n"},
      {{"share-create", "--network", "acme", "--name", "docs", "--quota-gb", "0"}, "POST",
       "/api/v1/networks/acme/shares", R"({"name":"docs","quota_bytes":0})", "{}", "{}\n"},
      {{"share-update", "--network", "acme", "--share", "team docs"}, "PATCH",
       "/api/v1/networks/acme/shares/team%20docs", "{}", "{}", "{}\n"},
      {{"share-update", "--network", "acme", "--share", "docs", "--name", "papers", "--grant", ""}, "PATCH",
       "/api/v1/networks/acme/shares/docs", R"({"name":"papers","grants":[]})", "{}", "{}\n"},
      {{"share-delete", "--network", "acme", "--share", "docs"}, "DELETE", "/api/v1/networks/acme/shares/docs", "",
       "", "deleted share docs and its files\n"},
      {{"acl", "--network", "acme"}, "GET", "/api/v1/networks/acme/acl", "", R"({"mode":"rules","rules":[]})",
       "{\n  \"mode\": \"rules\",\n  \"rules\": []\n}\n"},
      {{"acl-allow", "--network", "acme", "--src", "group:eng", "--dst", "tag:web,tag:db"}, "POST",
       "/api/v1/networks/acme/acl/rules", R"({"name":"","src":["group:eng"],"dst":["tag:web","tag:db"],"ports":["*"]})",
       R"({"id":"rule-1"})", "{\n  \"id\": \"rule-1\"\n}\n"},
      {{"set-approval", "--network", "acme"}, "PATCH", "/api/v1/networks/acme/settings",
       R"({"require_approval":true})", "{}", "{}\n"},
      {{"set-quarantine", "--network", "acme", "--severity", "off", "--grace-hours", "48"}, "PATCH",
       "/api/v1/networks/acme/settings", R"({"quarantine":{"severity":"","grace_hours":48}})", "{}", "{}\n"},
      {{"set-quarantine", "--network", "acme"}, "PATCH", "/api/v1/networks/acme/settings",
       R"({"quarantine":{"severity":"critical","grace_hours":0}})", "{}", "{}\n"},
      {{"invite", "--network", "acme", "--email", "ann@example.com", "--name", "Ann"}, "POST",
       "/api/v1/networks/acme/invites", R"({"email":"ann@example.com","name":"Ann","role":"member"})",
       R"({"user":"ann@example.com","key":"mvk-inv"})",
       "Invited ann@example.com. One-time enrollment key (7 days, pre-approved):\n  mvk-inv\n\n"
       "On their computer:\n  merivane up --coord {URL} --authkey mvk-inv\n"},
      {{"set-update-key", "--public-key", "PUBKEY="}, "PUT", "/api/v1/updates/key", R"({"public_key":"PUBKEY="})",
       "{}", "{}\n"},
      {{"releases"}, "GET", "/api/v1/releases", "",
       R"([{"component":"merivane","version":"1.2.3","os":"windows","arch":"amd64","key_id":"k1","notes":"fixes"},
           {"component":"merivane-coord","version":"10.0.0-beta","os":"linux","arch":"arm64","key_id":"k2"}])",
       "merivane         1.2.3      windows/amd64  key k1  fixes\n"
       "merivane-coord   10.0.0-beta linux/arm64  key k2  <nil>\n"},
      {{"rollout", "--version", "1.2.3", "--stages", "10%, 50% ,100", "--network", "acme"}, "POST",
       "/api/v1/rollouts",
       R"({"network":"acme","component":"merivane","version":"1.2.3","target":"all","stages":[10,50,100],)"
       R"("stage_hours":24,"auto_advance":true,"devices":[]})",
       R"({"id":"r-1"})", "{\n  \"id\": \"r-1\"\n}\n"},
      {{"rollout", "--version", "2.0", "--to", "devices", "--devices", "d-1,d-2", "--stages", "x,25%%", "--auto=false",
        "--component", "merivane-relay"},
       "POST", "/api/v1/rollouts",
       R"({"network":"","component":"merivane-relay","version":"2.0","target":"devices","stages":[0,0],)"
       R"("stage_hours":24,"auto_advance":false,"devices":["d-1","d-2"]})",
       "{}", "{}\n"},
      {{"rollouts", "--network", "acme corp"}, "GET", "/api/v1/rollouts?network=acme+corp", "", kRollouts,
       "r-1  merivane 1.2.3 → all  stage 2/3  running  ok=1 failed=2  waiting for stage 2\n"
       "r-2  merivane-relay 2.0.0 → servers  stage 1/1  done  ok=0 failed=0  <nil>\n"},
      {{"rollouts"}, "GET", "/api/v1/rollouts?network=", "", "null", ""},
      {{"pause", "--rollout", "r-1"}, "POST", "/api/v1/rollouts/r-1/pause", "", "{}", "{}\n"},
      {{"resume", "--rollout", "r-1"}, "POST", "/api/v1/rollouts/r-1/resume", "", "{}", "{}\n"},
      {{"advance", "--rollout", "r-1"}, "POST", "/api/v1/rollouts/r-1/advance", "", "{}", "{}\n"},
      {{"revert", "--rollout", "r-1"}, "POST", "/api/v1/rollouts/r-1/revert", "", "{}", "{}\n"},
      {{"cancel", "--rollout", "r-1"}, "POST", "/api/v1/rollouts/r-1/cancel", "", "{}", "{}\n"},
      {{"posture", "--network", "acme"}, "GET", "/api/v1/networks/acme/posture", "", kPosture,
       "laptop               100.64.0.1     score  48  (1 critical, 0 high, 1 medium)  Windows 11 Pro 23H2  "
       "scanned 0s ago\n"
       "    [critical] Firewall on: off for Public\n"
       "    [medium] SMB1 off: SMB1 server enabled\n"
       "desktop              100.64.0.2     score 100  (0 critical, 0 high, 0 medium)  Windows 10 Pro 22H2  "
       "scanned 1h13m0s ago\n"
       "kiosk                100.64.0.9     not scanned yet\n"},
      {{"backups", "--network", "acme", "--device", "d 1"}, "GET", "/api/v1/networks/acme/backup/snapshots?device=d+1",
       "",
       R"([{"id":"s-1","device_id":"d 1","hostname":"laptop","created":"2024-05-01T10:00:00Z","files":1200,"bytes":1536},
           {"id":"s-2","device_id":"d 1","hostname":"laptop","created":"2024-05-02T10:00:00Z","files":2500000,"bytes":5368709120}])",
       "SNAPSHOT  DEVICE  HOST    CREATED               FILES    SIZE\n"
       "s-1       d 1     laptop  2024-05-01T10:00:00Z  1200     1.5 KB\n"
       "s-2       d 1     laptop  2024-05-02T10:00:00Z  2.5e+06  5.0 GB\n"},
      {{"backups", "--network", "acme"}, "GET", "/api/v1/networks/acme/backup/snapshots", "", "[]",
       "SNAPSHOT  DEVICE  HOST  CREATED  FILES  SIZE\n"},
      {{"audit", "--network", "acme"}, "GET", "/api/v1/networks/acme/audit", "",
       R"([{"time":"2024-05-01T10:00:00Z","actor":"ann@example.com","action":"device.approve","target":"d-1","detail":""}])",
       "2024-05-01T10:00:00Z  ann@example.com        device.approve           d-1 \n"},
  };
  // Cases run in this order against one recorder, and each sets its own answer first, so no case
  // relies on an earlier case's answer.
  return c;
}

// Replaces every {URL} in an expected output with the recorder's address; 5 is the length of
// "{URL}". The address passed in has no trailing slash, while the request test gives --coord with
// one, so printed commands show the coordinate with that slash removed.
std::string withURL(std::string s, const std::string& url) {
  for (size_t i; (i = s.find("{URL}")) != std::string::npos;) s.replace(i, 5, url);
  return s;
}

// One recorder serves every case, with a fresh Runner for each so no session or secret carries
// over. Each run must send exactly one request, with the bearer token from --token and a JSON
// content type, even on GET and DELETE requests that have no body.
TEST(Commands, RequestAndOutputOfEverySubCommand) {
  Recorder rec;
  for (const auto& c : cases()) {
    std::string name;
    // The args joined with spaces, so a failing assertion names its case.
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    Runner r;
    // Read only by flags given as "-", as set-password's --password is; other cases leave it
    // unread.
    r.secrets = {"from stdin"};
    rec.answer(Answer{200, c.answer});
    std::vector<std::string> args = c.args;
    // --coord gets a trailing "/", yet every expected target starts with a single "/api", so the
    // slash must be dropped before the path is joined on.
    args.insert(args.end(), {"--coord", rec.url() + "/", "--token", "tok-1"});
    auto o = r.run(args);
    ASSERT_TRUE(o.ok) << o.error;
    auto seen = rec.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].authorization, "Bearer tok-1");
    EXPECT_EQ(seen[0].contentType, "application/json");
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(o.out, withURL(c.out, rec.url()));
  }
}

// The table above, the sign-in tests and the special ones below between
// them reach every entry of the command table.
TEST(Commands, FixturesCoverTheWholeTable) {
  // These six commands have no case in the table: login and logout are covered by the sign-in
  // tests, acl-remove, acl-mode and upload-release by their own tests below, and restore by
  // restore_test.cpp. A command added to commands() without a case or an entry here fails this
  // test.
  std::set<std::string> covered = {"login", "logout", "acl-remove", "acl-mode", "upload-release", "restore"};
  for (const auto& c : cases()) covered.insert(c.args[0]);
  for (const auto& c : commands()) EXPECT_TRUE(covered.contains(std::string(c.name))) << c.name;
}

// How failures become the one-line error. A 401 points at login with the --coord given. A JSON
// error field is shown after the status. A body without one is trimmed and shown whole, and an
// empty error field counts as none. An HTML page is named as such, with or without an error
// status. An empty 200 fails for devices and scan-device, which need its contents. For settings,
// an empty 200 or a 204 prints nothing and succeeds.
TEST(Commands, BadAnswersAndStatuses) {
  Recorder rec;
  std::string url = rec.url();
  // Where an Answer has a third value, text/html, the web-page messages are the ones expected.
  struct Bad {
    std::vector<std::string> args;
    Answer answer;
    std::string error;  // empty: success with out
    std::string out = {};
  } bad[] = {
      {{"devices", "--network", "acme"}, {401, R"({"error":"token expired"})"},
       "not signed in, or the session expired: run merivane admin login --coord " + url},
      {{"list"}, {404, "{\"error\": \"no network \\\"x\\\"\"}"}, "HTTP 404: no network \"x\""},
      {{"list"}, {500, "  boom\n"}, "HTTP 500: boom"},
      {{"list"}, {409, R"({"error":""})"}, R"(HTTP 409: {"error":""})"},
      {{"list"}, {502, "<html><body>Bad Gateway</body></html>", "text/html"},
       "HTTP 502: the server answered with a web page (is " + url + " the coordination server?)"},
      {{"devices", "--network", "acme"}, {200, "<!doctype html><title>Sign in</title>", "text/html"},
       "the server answered with a web page instead of JSON (is --coord the coordination server?)"},
      {{"list"}, {200, "<!doctype html>", "text/html"},
       "the server answered with a web page instead of JSON (is --coord the coordination server?)"},
      {{"list"}, {200, "ok then"}, "the server's answer is not JSON: \"ok then\""},
      {{"devices", "--network", "acme"}, {200, ""}, "the server sent an empty answer"},
      {{"scan-device", "--id", "d-1"}, {200, ""}, "the server sent an empty answer"},
      {{"devices", "--network", "acme"}, {200, R"({"error":"not allowed"})"},
       R"(unexpected answer from the server: want a list, got "{\"error\":\"not allowed\"}")"},
      {{"devices", "--network", "acme"}, {200, "[1,2]"}, "unexpected answer from the server: want a list of objects"},
      {{"settings", "--network", "acme"}, {200, ""}, "", ""},  // nothing to show
      {{"settings", "--network", "acme"}, {204, ""}, "", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.args[0] + " " + std::to_string(b.answer.status) + " " + b.answer.body);
    Runner r;
    rec.answer(b.answer);
    auto args = b.args;
    args.insert(args.end(), {"--coord", url, "--token", "tok-1"});
    auto o = r.run(args);
    if (b.error.empty()) {
      EXPECT_TRUE(o.ok) << o.error;
      EXPECT_EQ(o.out, b.out);
    } else {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.error, b.error);
      // A failed run prints nothing to standard output, so no partial table comes before the
      // error.
      EXPECT_EQ(o.out, "");
    }
    // Discards the recorded request; only the error and output matter here.
    rec.take();
  }
}

TEST(Commands, HugeAnswerIsCut) {
  Recorder rec;
  Runner r;
  // The body is a valid JSON list padded with spaces, maxAnswer + 2 bytes long, so only its size
  // can fail it. The expected 1048576 means the Runner's limit is that value, far below IO's 64
  // MiB default.
  std::string big = "[" + std::string(r.maxAnswer, ' ') + "]";
  rec.answer(Answer{200, big});
  auto o = r.run({"list", "--coord", rec.url(), "--token", "t"});
  EXPECT_FALSE(o.ok);
  EXPECT_THAT(o.error, HasSubstr("larger than 1048576 bytes"));
}

// Checks run before any request. An empty value counts as missing, and so does a list made only of
// commas and spaces. A grant without =read or =write is refused. No answer is set, and the
// recorder must see nothing across all the cases.
TEST(Commands, FlagsThatMustNotBeEmpty) {
  Recorder rec;
  struct Need {
    std::vector<std::string> args;
    std::string error;
  } needs[] = {
      {{"devices"}, "--network is required"},
      {{"devices", "--network", ""}, "--network is required"},
      {{"acl-allow", "--network", "acme", "--src", ",, ,", "--dst", "*"}, "--src is required"},
      {{"restore-to-device", "--id", "d-1"}, "--snapshot is required"},
      {{"storage-node", "--id", "n-1"}, "--action is required"},
      {{"upload-release"}, "--file is required"},
      {{"share-create", "--network", "acme", "--name", "x", "--grant", "ann"},
       "grant \"ann\": use WHO=read or WHO=write"},
  };
  for (const auto& n : needs) {
    SCOPED_TRACE(n.args[0]);
    Runner r;
    auto args = n.args;
    args.insert(args.end(), {"--coord", rec.url(), "--token", "t"});
    auto o = r.run(args);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, n.error);
  }
  EXPECT_TRUE(rec.take().empty()) << "nothing is sent";
}

// A flag beats its environment variable (MERIVANE_COORD, MERIVANE_ADMIN_TOKEN). The saved session
// file is used only for the server it names.
TEST(Session, FlagsEnvironmentAndFile) {
  Recorder rec;
  rec.answer(Answer{200, "[]"});
  const std::string signIn =
      "sign in first: merivane admin login --coord URL (server administrators), or --org NAME for organization "
      "admins";
  {
    // With no flag, variable or file, the command fails with the sign-in hint before sending
    // anything.
    Runner r;  // nothing at all
    auto o = r.run({"list"});
    EXPECT_EQ(o.error, signIn);
  }
  {
    Runner r;  // the environment's defaults
    r.env = {{"MERIVANE_COORD", rec.url()}, {"MERIVANE_ADMIN_TOKEN", "env-tok"}};
    ASSERT_TRUE(r.run({"list"}).ok);
    EXPECT_EQ(rec.take().at(0).authorization, "Bearer env-tok");
    ASSERT_TRUE(r.run({"list", "--token", "flag-tok"}).ok) << "a flag wins over its variable";
    EXPECT_EQ(rec.take().at(0).authorization, "Bearer flag-tok");
  }
  {
    Runner r;  // a session of this server, saved with a trailing "/"
    // saveCreds takes coord, token and user in that order. The saved coord's trailing "/" and the
    // flag's "//" both still match the recorder's address, so slashes at the end are ignored when
    // the two are compared.
    ASSERT_TRUE(saveCreds(adminCredsPath(r.stateDir().string()), {rec.url() + "/", "file-tok", "root"}).has_value());
    ASSERT_TRUE(r.run({"list"}).ok);
    EXPECT_EQ(rec.take().at(0).authorization, "Bearer file-tok");
    ASSERT_TRUE(r.run({"list", "--coord", rec.url() + "//"}).ok);
    EXPECT_EQ(rec.take().at(0).authorization, "Bearer file-tok");
  }
  {
    Runner r;  // a session of another server: its token is never sent here
    ASSERT_TRUE(saveCreds(adminCredsPath(r.stateDir().string()), {"http://127.0.0.1:1", "other-tok", "root"})
                    .has_value());
    // An explicit --coord for another server makes the file's token unusable, so the result
    // matches having no session at all.
    auto o = r.run({"list", "--coord", rec.url()});
    EXPECT_EQ(o.error, signIn);
    EXPECT_TRUE(rec.take().empty());
    // Without --coord the file names its server, with its token.
    o = r.run({"list"});
    // The file's server is used instead, and the failure to reach it names that address.
    EXPECT_THAT(o.error, HasSubstr("127.0.0.1:1"));
  }
}

// Sign-in reads the token and user name from keys spelled Token and USERNAME here and lowercase
// later, so their case is not significant. The user name typed at the prompt is trimmed of spaces.
// The password comes from MERIVANE_ADMIN_PASSWORD without a prompt, and the sign-in request itself
// carries no Authorization header.
TEST(SignIn, ServerAdministrator) {
  Recorder rec;
  Runner r;
  rec.answer(Answer{200, R"({"Token":"op-tok","USERNAME":"root"})"});
  r.env = {{"MERIVANE_ADMIN_PASSWORD", "env-pass"}};
  // Answers the Username: prompt, which goes to standard error.
  r.lines = {"  root  "};
  auto o = r.run({"login", "--coord", rec.url() + "/"});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.out, "Signed in as root (server administrator). Admin commands use this session for 12 hours.\n");
  EXPECT_EQ(o.err, "Username: ");
  auto seen = rec.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/operator/login");
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].body, R"({"username":"root","password":"env-pass"})");
  std::string path = adminCredsPath(r.stateDir().string());
  std::ifstream f(path);
  // The session file is one line of JSON with the trailing "/" of --coord removed. It is readable
  // only by its owner (0600), inside a state folder closed to others (0700).
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}),
            R"({"coord":")" + rec.url() + R"(","token":"op-tok","user":"root"})" "\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(r.stateDir()).permissions() & fs::perms::all, fs::perms(0700));

  // The saved session serves the next command.
  rec.answer(Answer{200, "[]"});
  ASSERT_TRUE(r.run({"list"}).ok);
  EXPECT_EQ(rec.take().at(0).authorization, "Bearer op-tok");

  // Without --password or the variable the password is asked for.
  r.env.clear();
  // With no --password and no variable, the password is read without echo, and standard error gets
  // a newline after the Password: prompt.
  r.secrets = {"typed"};
  rec.answer(Answer{200, R"({"token":"t2","username":"ann"})"});
  o = r.run({"login", "--coord", rec.url(), "--username", "ann"});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.err, "Password: \n");
  EXPECT_EQ(rec.take().at(0).body, R"({"username":"ann","password":"typed"})");
}

// None of these failures leaves a session file behind.
TEST(SignIn, Failures) {
  Recorder rec;
  Runner r;
  std::string path = adminCredsPath(r.stateDir().string());
  auto o = r.run({"login"});
  // Without --coord, login fails at once with an example of the flag.
  EXPECT_EQ(o.error, "--coord is required, e.g. merivane admin login --coord https://coord.example.com");
  rec.answer(Answer{401, R"({"error":"wrong user name or password"})"});
  o = r.run({"login", "--coord", rec.url(), "--username", "root", "--password", "nope"});
  EXPECT_EQ(o.error, "sign-in failed: wrong user name or password");
  // A plain-text error body is trimmed and used as the reason.
  rec.answer(Answer{403, "  forbidden\n", "text/plain"});
  o = r.run({"login", "--coord", rec.url(), "--username", "root", "--password", "nope"});
  EXPECT_EQ(o.error, "sign-in failed: forbidden");
  // A 200 answer that carries no token also fails the sign-in.
  rec.answer(Answer{200, "{}"});
  o = r.run({"login", "--coord", rec.url(), "--username", "root", "--password", "x"});
  EXPECT_EQ(o.error, "sign-in failed: the server sent no token");
  r.secrets.clear();
  // With no secrets left, reading the password hits end of input.
  o = r.run({"login", "--coord", rec.url(), "--username", "root"});
  EXPECT_EQ(o.error, "read password: EOF");
  EXPECT_FALSE(fs::exists(path)) << "no session after a failed sign-in";
  // --org needs --coord as well.
  o = r.run({"login", "--org", "acme"});
  EXPECT_EQ(o.error, "--coord and --org are required");
}

TEST(SignIn, OrganizationAdminThroughTheBrowser) {
  Runner r;
  proto::LoginStartRequest got;
  std::string gotCoord;
  // Takes the place of the browser sign-in: records what it is given and answers done with an API
  // token.
  r.orgLogin = [&](const base::Context&, const std::string& coord, const proto::LoginStartRequest& req) {
    got = req;
    gotCoord = coord;
    proto::LoginPollResponse p;
    p.status = "done";
    p.user = "ann@example.com";
    p.role = "admin";
    p.api_token = "mva-1";
    return base::Result<proto::LoginPollResponse>(p);
  };
  auto o = r.run({"login", "--coord", "https://coord.example/", "--org", "acme"});
  ASSERT_TRUE(o.ok) << o.error;
  // The session is announced as lasting 30 days, against 12 hours for a server administrator.
  EXPECT_EQ(o.out, "Signed in as ann@example.com (admin). Admin commands will use this session for 30 days.\n");
  // Unlike the server sign-in, the coordinate is passed on and saved with its trailing "/" kept.
  EXPECT_EQ(gotCoord, "https://coord.example/");
  EXPECT_EQ(got.network, "acme");
  // The start request names the network from --org and the purpose cli.
  EXPECT_EQ(got.purpose, "cli");
  EXPECT_TRUE(got.node_key.isZero());
  auto c = loadCreds(adminCredsPath(r.stateDir().string()));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->coord, "https://coord.example/");
  EXPECT_EQ(c->token, "mva-1");
  EXPECT_EQ(c->user, "ann@example.com");
}

TEST(SignOut, TellsTheServerAndForgetsTheSession) {
  Recorder rec;
  Runner r;
  std::string path = adminCredsPath(r.stateDir().string());
  ASSERT_TRUE(saveCreds(path, {rec.url() + "/", "op-tok", "root"}).has_value());
  // Even a 500 from the server counts as signed out; the local session is still removed.
  rec.answer(Answer{500, "down"});
  auto o = r.run({"logout"});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.out, "Signed out.\n");
  auto seen = rec.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/operator/logout");
  EXPECT_EQ(seen[0].authorization, "Bearer op-tok");
  EXPECT_FALSE(fs::exists(path));
  // With the server gone, and with no session at all.
  ASSERT_TRUE(saveCreds(path, {"http://127.0.0.1:1", "op-tok", "root"}).has_value());
  EXPECT_TRUE(r.run({"logout"}).ok);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(r.run({"logout"}).out, "Signed out.\n");
}

TEST(Passwords, AskedTwiceForANewOne) {
  Recorder rec;
  rec.answer(Answer{200, "{}"});
  Runner r;
  ASSERT_TRUE(saveCreds(adminCredsPath(r.stateDir().string()), {rec.url(), "op-tok", "root"}).has_value());
  // set-password without --username uses the user saved with the session and asks for the new
  // password twice, so two secrets are queued.
  r.secrets = {"a long password", "a long password"};
  auto o = r.run({"set-password"});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.err, "New password for root (at least 10 characters): \nSame again: \n");
  EXPECT_EQ(rec.take().at(0).body, R"({"username":"root","password":"a long password"})");

  // The mismatch is reported even though both entries are shorter than the 10 characters the
  // prompt names, and nothing is sent.
  r.secrets = {"one", "two"};
  o = r.run({"add-admin", "--username", "bob"});
  EXPECT_EQ(o.error, "the two passwords don't match");
  EXPECT_TRUE(rec.take().empty());

  // MERIVANE_ADMIN_PASSWORD replaces both prompts.
  r.env = {{"MERIVANE_ADMIN_PASSWORD", "from env"}};
  ASSERT_TRUE(r.run({"add-admin", "--username", "bob"}).ok);
  EXPECT_EQ(rec.take().at(0).body, R"({"username":"bob","password":"from env"})");

  // A token given as a flag has no saved user, so --username becomes required.
  Runner other;  // a token without a saved user: the name must be given
  o = other.run({"set-password", "--coord", rec.url(), "--token", "t", "--password", "x"});
  EXPECT_EQ(o.error, "--username is required");
}

// A secret flag takes "-" for standard input, otherwise falls back to its environment variable,
// and a flag value beats the variable.
TEST(Secrets, FromStandardInputOrTheEnvironment) {
  Recorder rec;
  rec.answer(Answer{200, "{}"});
  Runner r;
  std::vector<std::string> base = {"--coord", rec.url(), "--token", "t", "--network", "acme"};
  // Appends the network and session flags, then returns the run together with the first request
  // body, which is empty when nothing was sent.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), base.begin(), base.end());
    auto o = r.run(args);
    EXPECT_TRUE(o.ok) << o.error;
    auto seen = rec.take();
    return std::make_pair(o, seen.empty() ? std::string() : seen[0].body);
  };
  r.secrets = {"typed secret"};
  // The Runner's standard input counts as a terminal here, so the prompt is shown.
  auto [o1, b1] = run({"set-oidc", "--client-secret", "-"});
  EXPECT_EQ(b1, R"({"oidc":{"enabled":true,"client_secret":"typed secret"}})");
  EXPECT_EQ(o1.err, "OIDC client secret: \n");

  r.stdinTerminal = false;  // piped in: no prompt
  r.secrets = {"piped"};
  auto [o2, b2] = run({"set-ldap", "--bind-password", "-"});
  EXPECT_THAT(b2, HasSubstr(R"("bind_password":"piped")"));
  EXPECT_EQ(o2.err, "");

  r.env = {{"MERIVANE_OIDC_CLIENT_SECRET", "env secret"}, {"MERIVANE_LDAP_BIND_PASSWORD", "env bind"}};
  EXPECT_EQ(run({"set-oidc"}).second, R"({"oidc":{"enabled":true,"client_secret":"env secret"}})");
  EXPECT_EQ(run({"set-oidc", "--client-secret", "flag"}).second, R"({"oidc":{"enabled":true,"client_secret":"flag"}})");
  EXPECT_THAT(run({"set-ldap"}).second, HasSubstr(R"("bind_password":"env bind")"));
  // Commands that do not read the flag leave standard input alone.
  r.secrets = {"untouched"};
  // set-jit accepts --client-secret "-" but never reads it, so the one queued secret stays queued.
  run({"set-jit", "--client-secret", "-"});
  EXPECT_EQ(r.secrets.size(), 1u);

  r.secrets.clear();
  // ldap-test's --password "-" with nothing left to read fails with EOF.
  auto o = r.run({"ldap-test", "--password", "-", "--coord", rec.url(), "--token", "t", "--network", "acme"});
  EXPECT_EQ(o.error, "read password: EOF");
}

// Rule edits fetch the whole document, change it and put it back. acl-remove drops one rule and
// leaves mode, the other rules' fields, their order and version 7 untouched.
TEST(AccessRules, EditedAndPutBackWhole) {
  Recorder rec;
  Runner r;
  std::vector<std::string> base = {"--coord", rec.url(), "--token", "t", "--network", "acme"};
  const std::string acl =
      R"({"mode":"rules","rules":[{"id":"r1","name":"a","src":["*"]},{"id":"r2","name":"b"}],"version":7})";
  // Answers keyed by method and path, so the GET and the PUT get different replies.
  rec.answer("GET /api/v1/networks/acme/acl", Answer{200, acl});
  rec.answer("PUT /api/v1/networks/acme/acl", Answer{200, R"({"saved":true})"});

  auto args = std::vector<std::string>{"acl-remove", "--rule", "r1"};
  args.insert(args.end(), base.begin(), base.end());
  auto o = r.run(args);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.out, "{\n  \"saved\": true\n}\n");
  auto seen = rec.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /api/v1/networks/acme/acl");
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "PUT /api/v1/networks/acme/acl");
  EXPECT_EQ(seen[1].body, R"({"mode":"rules","rules":[{"id":"r2","name":"b"}],"version":7})");

  args = {"acl-remove", "--rule", "r9"};
  args.insert(args.end(), base.begin(), base.end());
  // An unknown rule fails after the GET, with no PUT.
  o = r.run(args);
  EXPECT_EQ(o.error, "no rule r9");
  seen = rec.take();
  ASSERT_EQ(seen.size(), 1u) << "no PUT";
  EXPECT_EQ(seen[0].method, "GET");

  args = {"acl-mode", "--mode", "open"};
  args.insert(args.end(), base.begin(), base.end());
  ASSERT_TRUE(r.run(args).ok);
  seen = rec.take();
  ASSERT_EQ(seen.size(), 2u);
  // acl-mode changes only mode; the rules and version go back exactly as fetched.
  EXPECT_EQ(seen[1].body, R"({"mode":"open","rules":[{"id":"r1","name":"a","src":["*"]},{"id":"r2","name":"b"}],"version":7})");
}

// upload-release sends the file's bytes as they are, with application/octet-stream, and prints the
// JSON answer; a 201 counts as success.
TEST(Releases, UploadSendsThePackageBytes) {
  Recorder rec;
  Runner r;
  // The 16 covers the 15 written bytes plus the literal's closing NUL, so the package holds a zero
  // byte inside and one at its end; the length argument keeps both.
  std::string pkg = std::string("MVREL\0\x01\xff binary", 16);
  std::ofstream(r.path("a.mvrel"), std::ios::binary) << pkg;
  rec.answer(Answer{201, R"({"id":"rel-1"})"});
  auto o = r.run({"upload-release", "--file", r.path("a.mvrel").string(), "--coord", rec.url(), "--token", "t"});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.out, "{\n  \"id\": \"rel-1\"\n}\n");
  auto seen = rec.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST /api/v1/releases");
  EXPECT_EQ(seen[0].authorization, "Bearer t");
  EXPECT_EQ(seen[0].contentType, "application/octet-stream");
  EXPECT_EQ(seen[0].body, pkg);
  rec.answer(Answer{400, R"({"error":"bad signature"})"});
  o = r.run({"upload-release", "--file", r.path("a.mvrel").string(), "--coord", rec.url(), "--token", "t"});
  EXPECT_EQ(o.error, "HTTP 400: bad signature");
  o = r.run({"upload-release", "--file", r.path("missing").string(), "--coord", rec.url(), "--token", "t"});
  // A missing file fails with an error naming its path.
  EXPECT_THAT(o.error, HasSubstr("missing"));
}

// The usage text is built from the command table. It holds the header line, one title per group in
// Group order, and each command's line indented two spaces and followed by a space.
TEST(Usage, GeneratedFromTheTable) {
  std::string u = usageText();
  EXPECT_TRUE(u.starts_with("merivane admin <command> [--coord URL]\n")) << u;
  size_t last = 0;
  // Walks the Group values from 0 up to kSecurity; each title must appear after the previous one.
  for (int g = 0; g <= static_cast<int>(Group::kSecurity); g++) {
    size_t at = u.find("\n" + std::string(groupTitle(static_cast<Group>(g))) + ":\n");
    ASSERT_NE(at, std::string::npos) << groupTitle(static_cast<Group>(g));
    EXPECT_GT(at, last);
    last = at;
  }
  for (const auto& c : commands()) EXPECT_THAT(u, HasSubstr("\n  " + commandLine(c) + " ")) << c.name;
  // commandLine puts required flags with a placeholder, and optional ones in brackets with their
  // default; boolean flags appear bare or as =true.
  EXPECT_EQ(commandLine(*findCommand("create-key")), "create-key --network NET [--reusable] [--ttl-hours 24]");
  EXPECT_EQ(commandLine(*findCommand("restore")),
            "restore --network NET --snapshot ID [--target merivane-restore] [--filter TEXT]");
  EXPECT_EQ(commandLine(*findCommand("rollout")),
            "rollout --version V [--network NET] [--component merivane] [--to all] [--stages 10,50,100] "
            "[--stage-hours 24] [--auto=true] [--devices ID1,ID2]");
  // An unknown name gives nullptr rather than a command.
  EXPECT_EQ(findCommand("nonsense"), nullptr);
}

}  // namespace
}  // namespace merivane::admin
