#pragma once
// The side channel's transport as its messages use it (RdmaOobTransport.cpp): which end speaks first,
// whole transfers over the TCP socket, and a block exchanged either way in the order of the ends.
#include <cstddef>

#include "rdmatest/RdmaOob.h"

namespace oob_transport
{
// Whether this side is the test's client.
bool IsClient(const oob_comm* comm);
// Whether this side connects the side channel (it names its peer's host): it speaks first.
bool Connects(const oob_comm* comm);
// Whether the side channel runs over the connection manager rather than TCP.
bool OverCm(const oob_comm* comm);
// Writes or reads all of nLen bytes on the stream socket nFd, within the deadline: the count moved.
size_t WriteFull(int nFd, const void* pv, size_t nLen, const oob_deadline& stDeadline);
size_t ReadFull(int nFd, void* pv, size_t nLen, const oob_deadline& stDeadline);
// The messages of a failed write or read on the side channel, as each end words them.
const char* WriteMessage(bool bClient);
const char* ReadMessage(bool bClient);
// A block exchanged over the connection manager or TCP, the side that speaks first sending first: 0 or 1 (said).
int CmExchangeBlock(oob_comm* comm, const void* my_data, void* rem_data, size_t size, bool bClient);
int TcpExchangeBlock(oob_comm* comm, const void* my_data, void* rem_data, size_t size, bool bClient);
}  // namespace oob_transport
