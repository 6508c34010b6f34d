#pragma once

#include "vlkcomms/socket_platform.h"

// The allowed-peer rules on addresses already taken apart.

// True when the peer is the entry's address: equal bytes in the same family, or an IPv4
// address against an IPv6 one that is its IPv4-compatible (12 zero bytes) or IPv4-mapped
// (10 zero bytes, 0xFF 0xFF) form, either way round.
bool ip_address_match(const vlk_sockaddr_t* entry, const vlk_sockaddr_t* peer);

// SUCCEED when the peer matches the first address of one entry of the comma-separated list.
// Each entry is resolved now (names too); entries that do not resolve are skipped.
int peer_in_server_list(const vlk_sockaddr_t* peer, const char* server_list);
