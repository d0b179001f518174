#pragma once

// Who is at the other end of a loopback connection: the user that owns the peer's socket, as the
// kernel knows it. A server that must serve only its own user's programs asks this of each
// connection it accepts on a loopback address.

#include <sys/types.h>

#include "base/error.h"

namespace lumadora::netx {

// The user id owning the socket at the other end of `connected_fd`, a connected TCP socket
// (IPv4 or IPv6, IPv4-mapped IPv6 addresses included) whose peer lives on this machine and in
// this network namespace. The kernel's socket diagnostics are asked for the TCP socket whose
// local address and port are our peer's and whose remote ones are ours, in any state.
//
// Fails with:
//   - "not an inet TCP socket" (wrapping the OS error where there is one) when `connected_fd`
//     is not a TCP socket over IPv4 or IPv6: a pipe, a local socket, a UDP socket;
//   - the OS error of getsockname or getpeername (ENOTCONN for an unconnected socket);
//   - "peer socket not found" when no such socket exists (the peer is on another machine, or
//     its socket is gone);
//   - "peer socket has no owner" when no open file holds the peer's socket: it was closed and
//     lingers in the closing states, or it still waits in a listener's queue to be accepted.
//     The kernel reports such sockets as owned by root, which they must not pass for;
//   - the OS error of a netlink failure, or ETIMEDOUT when the kernel gave no answer within two
//     seconds.
//
// Does not change `connected_fd`. Blocks for one netlink round trip, at most two seconds.
// Thread-safe: each call uses a netlink socket of its own and closes it before returning.
[[nodiscard]] base::Result<uid_t> PeerUID(int connected_fd);

}  // namespace lumadora::netx
