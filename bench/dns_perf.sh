#!/usr/bin/env bash
# The name service under load: dnsperf against 100.100.100.100 through a
# TUN-mode agent in the namespace lab, against dnsmasq answering the same
# names from a hosts file in the same node, in the same run. Prints queries
# per second and the 99th-percentile latency of each, and their ratios.
#   bench/dns_perf.sh [BUILD_DIR] [SECONDS]      (root)
set -uo pipefail
umask 077

BUILD=${1:-build}
SECS=${2:-8}
HERE=$(cd "$(dirname "$0")" && pwd)
MV="$BUILD/src/cmd/merivane/merivane"
COORD="$BUILD/tools/coord/merivane-coord-dev"
RELAY="$BUILD/tools/relay/merivane-relay-dev"
[ "$(id -u)" -eq 0 ] || { echo "dns_perf: needs root (network namespaces)"; exit 1; }
for t in dnsperf dnsmasq python3 curl; do command -v "$t" >/dev/null || { echo "dns_perf: $t is not installed"; exit 1; }; done

NAME="dnsp$$"
NAME=${NAME:0:12}
source "$HERE/../tests/lab/helpers.sh"
lab up "$NAME" "a:public" >/dev/null || exit 1
SERVER=$(lab addr "$NAME" server)

in_node server "$RELAY" --listen "$SERVER:3340" >"$WORK/relay.out" 2>"$WORK/relay.log" &
PIDS+=($!)
wait_line "$WORK/relay.out" '^relay: listening on udp ' >/dev/null || exit 1
head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/authkey"
head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/control"
in_node server "$COORD" --http "$SERVER:8080" --authkey-file "$WORK/authkey" --relay "$SERVER:3340" \
  --control 127.0.0.1:8081 --control-token-file "$WORK/control" >"$WORK/coord.out" 2>"$WORK/coord.log" &
PIDS+=($!)
wait_line "$WORK/coord.out" '^coord: listening on http://' >/dev/null || exit 1

# 500 names as records of the map, the same names in dnsmasq's hosts file.
DOMAIN=default.merivane
python3 - "$WORK" "$DOMAIN" <<'PY'
import json, sys
work, dom = sys.argv[1], sys.argv[2]
recs = [{"name": f"h{i}", "type": "A", "value": f"10.9.{i // 250}.{i % 250 + 1}"} for i in range(500)]
open(f"{work}/dns.json", "w").write(json.dumps({"records": recs}))
with open(f"{work}/hosts", "w") as h, open(f"{work}/queries", "w") as q:
    for r in recs:
        h.write(f"{r['value']} {r['name']}.{dom}\n")
        q.write(f"{r['name']}.{dom} A\n")
PY
in_node server curl -sf -o /dev/null -X PUT -H "X-Control-Token: $(cat "$WORK/control")" \
  --data @"$WORK/dns.json" http://127.0.0.1:8081/control/networks/default/dns || { echo "dns_perf: records not set"; exit 1; }

MERIVANE_AUTHKEY="$(cat "$WORK/authkey")" in_node a "$MV" up --no-supervisor --coord "http://$SERVER:8080" \
  --allow-insecure-http --state "$WORK/state-a" --hostname a --tun mv0 --api "" --drives "" >"$WORK/a.log" 2>&1 &
AGENTS+=($!)
wait_line "$WORK/a.log" 'names: ' 300 >/dev/null || exit 1
in_node a dnsmasq --keep-in-foreground --no-resolv --no-hosts --no-poll --bind-interfaces --listen-address=127.0.0.1 \
  --port=5353 --addn-hosts="$WORK/hosts" --cache-size=10000 --user=root --pid-file="$WORK/dnsmasq.pid" \
  >"$WORK/dnsmasq.log" 2>&1 &
PIDS+=($!)
sleep 0.5

# dnsperf -v prints one line per query ending in its latency in seconds.
run() {  # label server port
  in_node a dnsperf -s "$2" -p "$3" -d "$WORK/queries" -l "$SECS" -c 4 -q 64 -v >"$WORK/$1.out" 2>&1
  python3 - "$WORK/$1.out" "$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
qps = float(re.search(r"Queries per second:\s+([0-9.]+)", text).group(1))
lost = re.search(r"Queries lost:\s+(\d+)", text).group(1)
lat = sorted(float(l.split()[-1]) for l in text.splitlines() if l.startswith("> NOERROR"))
p99 = lat[min(len(lat) - 1, int(0.99 * len(lat)))] * 1e6 if lat else float("nan")
print(f"{qps:.0f} {p99:.0f} {lost}")
PY
}
read -r MV_QPS MV_P99 MV_LOST < <(run mesh 100.100.100.100 53)
read -r DM_QPS DM_P99 DM_LOST < <(run dnsmasq 127.0.0.1 5353)
echo "name service (through the TUN agent): $MV_QPS queries/s, p99 $MV_P99 us, $MV_LOST lost"
echo "dnsmasq (hosts file, loopback):       $DM_QPS queries/s, p99 $DM_P99 us, $DM_LOST lost"
python3 -c "import sys; m,d,mp,dp=map(float,sys.argv[1:]); print(f'ratio: queries/s {m/d:.2f} of dnsmasq, p99 latency {mp/dp:.2f} of dnsmasq')" \
  "$MV_QPS" "$DM_QPS" "$MV_P99" "$DM_P99"
