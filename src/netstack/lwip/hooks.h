// Hooks that lwIP calls (declared in lwipopts.h); defined in core.cpp.
#ifndef MERIVANE_LWIP_HOOKS_H
#define MERIVANE_LWIP_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

#include <stdint.h>

struct pbuf;
struct netif;
struct ip_addr;

/* Inbound IPv4/IPv6 packet on an interface: non-zero when the hook consumed
 * it (dropped or handled). */
int merivane_lwip_ip4_input(struct pbuf* p, struct netif* inp);
int merivane_lwip_ip6_input(struct pbuf* p, struct netif* inp);

/* Route choice: the interface a packet from src to dest leaves on. */
struct netif* merivane_lwip_ip4_route(const void* src, const void* dest);
struct netif* merivane_lwip_ip6_route(const void* src, const void* dest);

/* Initial sequence number of a new TCP connection (RFC 6528). */
uint32_t merivane_lwip_tcp_isn(const struct ip_addr* local_ip, uint16_t local_port,
                               const struct ip_addr* remote_ip, uint16_t remote_port);

#ifdef __cplusplus
}
#endif

#endif
