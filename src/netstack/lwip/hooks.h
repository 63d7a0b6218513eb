// Hooks that lwIP calls (declared in lwipopts.h); defined in core.cpp.
#ifndef MERIVANE_LWIP_HOOKS_H
#define MERIVANE_LWIP_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

struct pbuf;
struct netif;

/* Inbound IPv4/IPv6 packet on an interface: non-zero when the hook consumed
 * it (dropped or handled). */
int merivane_lwip_ip4_input(struct pbuf* p, struct netif* inp);
int merivane_lwip_ip6_input(struct pbuf* p, struct netif* inp);

/* Route choice: the interface a packet from src to dest leaves on. */
struct netif* merivane_lwip_ip4_route(const void* src, const void* dest);
struct netif* merivane_lwip_ip6_route(const void* src, const void* dest);

#ifdef __cplusplus
}
#endif

#endif
