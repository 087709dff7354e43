#pragma once
// Which side and which queue pairs a run's verbs objects are made for: shared by their creation
// and their release, which must agree.
#include "rdmatest/RdmaParams.h"

namespace rdma_resources
{
inline bool ClientSide(const test_params* p) { return p->role == CLIENT || p->duplex; }
inline bool BwLike(const test_params* p) { return p->test_kind == KIND_BW || p->test_kind == KIND_LAT_UNDER_LOAD; }
inline bool RecvVerb(const test_params* p) { return p->verb == SEND || p->verb == WRITE_IMM; }
// DC and XRC pairs of a duplex or latency run: the first half sends, the second receives.
inline bool HalfSplit(const test_params* p)
{
    return (p->conn_type == DC || p->conn_type == XRC) && (p->duplex || p->test_kind == KIND_LAT);
}
inline int BufferCount(const test_params* p) { return p->mr_per_qp ? p->qp_count : 1; }

// Whether QP i of this side sends, for the address-handle rules of connection and teardown.
inline bool AhSide(const test_params* p, int i)
{
    const bool bSender = p->test_kind == KIND_LAT || p->role == CLIENT || p->duplex;
    if (p->conn_type == DC && HalfSplit(p)) return bSender && i < p->qp_count / 2;
    if (p->conn_type == SRD && (p->verb == WRITE || p->verb == WRITE_IMM || p->verb == READ)) return true;
    return bSender;
}
}  // namespace rdma_resources
