// Build options of the lwIP core that src/netstack runs.
//
// One core per process, NO_SYS: our own core thread runs the timers, and every
// call into lwIP happens under one process-wide lock (see core.cpp). Each
// userspace stack is one network interface of that core; hooks (hooks.h)
// keep the interfaces apart and let an interface accept packets for any
// destination.
#ifndef MERIVANE_LWIPOPTS_H
#define MERIVANE_LWIPOPTS_H

#define NO_SYS 1
#define LWIP_TIMERS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_RAW 0
#define LWIP_DNS 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_STATS 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_SINGLE_NETIF 0
#define LWIP_NUM_NETIF_CLIENT_DATA 1

// Memory from the C library: no fixed pools to run dry under load.
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEMP_NUM_TCP_PCB 4096
#define MEMP_NUM_TCP_PCB_LISTEN 1024
#define MEMP_NUM_UDP_PCB 1024
#define MEMP_NUM_TCP_SEG 65535
#define MEMP_NUM_REASSDATA 64
#define MEMP_NUM_FRAG_PBUF 256
#define PBUF_POOL_SIZE 1024
#define PBUF_POOL_BUFSIZE 1536

// IP: both families; fragments in and out (UDP datagrams above the MTU).
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 128
#define IP_DEFAULT_TTL 64
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_NUM_ADDRESSES 3
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_BROADCAST_PING 0
#define LWIP_MULTICAST_PING 0

// The link is a point-to-point packet queue whose packets come through the
// authenticated tunnel: every checksum is generated; inbound only the IP
// header checksum is checked (cheap); transport checksums are left to the
// ends of the tunnel.
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_GEN_ICMP6 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_UDP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP 0
#define CHECKSUM_CHECK_ICMP6 0
#define LWIP_CHECKSUM_ON_COPY 1

// TCP: MTU 1280 gives an MSS of 1240 (IPv4; IPv6 derives 1220), window
// scaling, selective acknowledgements of out-of-order data, timestamps, and
// windows large enough for throughput yet below the link queue (1024
// packets) so that one full window never overflows it.
#define LWIP_TCP 1
#define TCP_MSS 1240
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 4
#define TCP_WND (512 * 1024)
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
#define TCP_SNDLOWAT (32 * 1024)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 4)
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES (TCP_WND)
#define TCP_OOSEQ_MAX_PBUFS 1024
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define LWIP_TCP_TIMESTAMPS 1
#define LWIP_TCP_KEEPALIVE 1
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 128
#define TCP_OVERSIZE TCP_MSS
#define TCP_MAXRTX 12
#define TCP_SYNMAXRTX 6
#define LWIP_CALLBACK_API 1
#define LWIP_UDP 1
#define SO_REUSE 1
#define LWIP_NETIF_HWADDRHINT 0
#define LWIP_NETIF_TX_SINGLE_PBUF 1

#define LWIP_HOOK_FILENAME "hooks.h"
#define LWIP_HOOK_IP4_INPUT(pbuf, input_netif) merivane_lwip_ip4_input((pbuf), (input_netif))
#define LWIP_HOOK_IP6_INPUT(pbuf, input_netif) merivane_lwip_ip6_input((pbuf), (input_netif))
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) merivane_lwip_ip4_route((src), (dest))
#define LWIP_HOOK_IP6_ROUTE(src, dest) merivane_lwip_ip6_route((src), (dest))
// Unpredictable initial sequence numbers; lwIP's own are a counter.
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  merivane_lwip_tcp_isn((local_ip), (local_port), (remote_ip), (remote_port))

#define LWIP_NOASSERT 0

#endif
