#!/usr/bin/env bash
# The namespace lab: a small internet made of network namespaces, with
# devices on it directly or behind NAT routers of different kinds.
#
#   lab.sh up NAME TOPOLOGY      build lab NAME
#   lab.sh down NAME             remove lab NAME (ends what still runs in it)
#   lab.sh exec NAME NODE CMD... run CMD inside NODE
#   lab.sh addr NAME NODE        print NODE's own IPv4 address
#   lab.sh list NAME             print the nodes of lab NAME
#
# NAME (letters and digits, at most 12) prefixes every namespace of the lab
# ("mvlab-NAME-..."), so that labs of parallel runs never meet and leftovers
# are easy to find. TOPOLOGY is a comma-separated list of DEVICE:KIND, KIND
# being one of
#   public  the device sits on the internet with its own address
#   easy    behind a NAT that keeps the source port for every destination
#           (endpoint-independent mapping)
#   hard    behind a NAT that gives every new destination the next port of
#           a counter, 40000-44095 (endpoint-dependent mapping, ports close
#           together: the kind the port probe and the spray can meet)
#   random  behind a NAT that gives every new destination a random port
#           (endpoint-dependent mapping, ports anywhere)
# NAT routers also drop everything from the internet that is not an answer
# to something sent out (address- and port-dependent filtering), as home
# routers do.
#
# Nodes: "inet" (the internet: a bridge, no address), "server" (203.0.113.2
# and 203.0.113.3, where tests run servers), each DEVICE, and DEVICE-nat
# for its router. The internet is 203.0.113.0/24 (a documentation range);
# device I's LAN is 10.77.I.0/24. No namespace has a route off the lab, so
# traffic never leaves it.
set -euo pipefail

PREFIX=mvlab
INET_NET=203.0.113
SERVER_ADDRS=("$INET_NET.2" "$INET_NET.3")

die() { echo "lab: $*" >&2; exit 1; }
usage() {
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

check_name() {
  [[ $1 =~ ^[a-z0-9]{1,12}$ ]] || die "bad lab name \"$1\": use at most 12 lower-case letters and digits"
}

ns_of() { echo "$PREFIX-$1-$2"; }  # lab node

need_tools() {
  [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces)"
  local t
  for t in ip nft; do command -v "$t" >/dev/null || die "$t is not installed"; done
}

lab_namespaces() {  # lab
  ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$PREFIX-$1-" || true
}

nat_rule() {  # kind wan-address
  case $1 in
    easy) echo 'oifname "wan" masquerade persistent' ;;
    hard)
      # Every new mapping takes the next port of 40000-44095 (a map, since
      # nft hands a bare numgen value to snat in the wrong byte order).
      local i map=""
      for ((i = 0; i < 4096; i++)); do map+="$i : $((40000 + i)), "; done
      echo "oifname \"wan\" meta l4proto udp snat to $2 : numgen inc mod 4096 map { ${map%, } }"
      echo 'oifname "wan" masquerade'
      ;;
    random) echo 'oifname "wan" masquerade random,fully-random' ;;
    *) return 1 ;;
  esac
}

cmd_down() {  # lab
  local lab=$1 ns pid
  for ns in $(lab_namespaces "$lab"); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  for ns in $(lab_namespaces "$lab"); do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
      sleep 0.1
    done
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "/run/$PREFIX/$lab"
}

cmd_up() {  # lab topology
  local lab=$1 topo=$2
  [ -n "$(lab_namespaces "$lab")" ] && die "lab $lab exists already (lab.sh down $lab)"
  local state="/run/$PREFIX/$lab"
  # Whatever was built is removed again if a step fails.
  trap 'echo "lab: setting up $lab failed" >&2; cmd_down "$lab"' ERR
  mkdir -p "$state"

  local inet server
  inet=$(ns_of "$lab" inet)
  server=$(ns_of "$lab" server)
  ip netns add "$inet"
  ip -n "$inet" link set lo up
  ip -n "$inet" link add br0 type bridge
  ip -n "$inet" link set br0 up

  ip netns add "$server"
  ip -n "$server" link set lo up
  ip -n "$inet" link add s0 type veth peer name eth0 netns "$server"
  ip -n "$inet" link set s0 master br0 up
  local a
  for a in "${SERVER_ADDRS[@]}"; do ip -n "$server" addr add "$a/24" dev eth0; done
  ip -n "$server" link set eth0 up
  echo "server server ${SERVER_ADDRS[0]}" >"$state/nodes"

  local i=0 item dev kind devns rns wan
  IFS=',' read -ra items <<<"$topo"
  [ "${#items[@]}" -gt 0 ] || die "empty topology"
  for item in "${items[@]}"; do
    i=$((i + 1))
    [ "$i" -le 80 ] || die "at most 80 devices"
    dev=${item%%:*}
    kind=${item#*:}
    [[ $dev =~ ^[a-z][a-z0-9]{0,7}$ ]] || die "bad device name \"$dev\""
    case $dev in inet | server) die "\"$dev\" is taken" ;; esac
    devns=$(ns_of "$lab" "$dev")
    [ -e "/run/netns/$devns" ] && die "device $dev twice"
    ip netns add "$devns"
    ip -n "$devns" link set lo up
    case $kind in
      public)
        ip -n "$inet" link add "d$i" type veth peer name eth0 netns "$devns"
        ip -n "$inet" link set "d$i" master br0 up
        ip -n "$devns" addr add "$INET_NET.$((10 + i))/24" dev eth0
        ip -n "$devns" link set eth0 up
        echo "$dev public $INET_NET.$((10 + i))" >>"$state/nodes"
        ;;
      easy | hard | random)
        rns=$(ns_of "$lab" "$dev-nat")
        wan="$INET_NET.$((100 + i))"
        ip netns add "$rns"
        ip -n "$rns" link set lo up
        ip -n "$inet" link add "r$i" type veth peer name wan netns "$rns"
        ip -n "$inet" link set "r$i" master br0 up
        ip -n "$rns" addr add "$wan/24" dev wan
        ip -n "$rns" link set wan up
        ip -n "$rns" link add lan type veth peer name eth0 netns "$devns"
        ip -n "$rns" addr add "10.77.$i.1/24" dev lan
        ip -n "$rns" link set lan up
        ip -n "$devns" addr add "10.77.$i.2/24" dev eth0
        ip -n "$devns" link set eth0 up
        ip -n "$devns" route add default via "10.77.$i.1"
        ip netns exec "$rns" sysctl -qw net.ipv4.ip_forward=1
        {
          echo "table ip $PREFIX {"
          echo "  chain post {"
          echo "    type nat hook postrouting priority srcnat; policy accept;"
          nat_rule "$kind" "$wan" | sed 's/^/    /'
          echo "  }"
          echo "  chain fromwan {"
          echo "    type filter hook input priority filter; policy accept;"
          echo '    iifname "wan" ct state established,related accept'
          echo '    iifname "wan" drop'
          echo "  }"
          echo "  chain towardlan {"
          echo "    type filter hook forward priority filter; policy accept;"
          echo '    iifname "wan" ct state established,related accept'
          echo '    iifname "wan" drop'
          echo "  }"
          echo "}"
        } | ip netns exec "$rns" nft -f -
        echo "$dev $kind 10.77.$i.2 $wan" >>"$state/nodes"
        echo "$dev-nat router $wan" >>"$state/nodes"
        ;;
      *) die "unknown kind \"$kind\" for $dev (public, easy, hard or random)" ;;
    esac
  done
  trap - ERR
  cmd_list "$lab"
}

cmd_list() {  # lab
  local f="/run/$PREFIX/$1/nodes"
  [ -f "$f" ] || die "no lab $1"
  local node kind addr wan
  while read -r node kind addr wan; do
    printf '%-12s %-7s %-15s %s\n' "$node" "$kind" "$addr" "${wan:+(internet side $wan)}"
  done <"$f"
}

cmd_addr() {  # lab node
  local f="/run/$PREFIX/$1/nodes"
  [ -f "$f" ] || die "no lab $1"
  local a
  a=$(awk -v n="$2" '$1 == n {print $3}' "$f")
  [ -n "$a" ] || die "no node $2 in lab $1"
  echo "$a"
}

[ $# -ge 2 ] || usage
cmd=$1
lab=$2
shift 2
check_name "$lab"
case $cmd in
  up)
    [ $# -eq 1 ] || usage
    need_tools
    cmd_up "$lab" "$1"
    ;;
  down)
    [ $# -eq 0 ] || usage
    need_tools
    cmd_down "$lab"
    ;;
  exec)
    [ $# -ge 2 ] || usage
    node=$1
    shift
    ns=$(ns_of "$lab" "$node")
    [ -e "/run/netns/$ns" ] || die "no node $node in lab $lab"
    exec ip netns exec "$ns" "$@"
    ;;
  addr)
    [ $# -eq 1 ] || usage
    cmd_addr "$lab" "$1"
    ;;
  list)
    cmd_list "$lab"
    ;;
  *) usage ;;
esac
