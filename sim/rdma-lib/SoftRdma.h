#pragma once
// The software RDMA device shared by the stand-in verbs and connection-manager libraries. Each
// opened context owns one datagram socket on which a progress thread receives the peer's packets
// and lands them in registered memory, as a card's responder would; senders address a QP by its
// number, whose high bits name the receiving context.
#include <infiniband/verbs.h>

#include <cstddef>
#include <cstdint>

extern "C" {
// Test hooks of the stand-in verbs library (not part of rdma-core's interface).
// Recording of the extended work-request calls, one line per call.
__attribute__((visibility("default"))) void qksim_rdma_trace_enable(int enable);
__attribute__((visibility("default"))) size_t qksim_rdma_trace_take(char* buf, size_t len);
// Faults armed in this process: "fail OP NTH ERRNO", "wc_error NTH STATUS" or "hold OP NTH", as in
// the host's rdma/faults file; an empty text clears them.
__attribute__((visibility("default"))) int qksim_rdma_set_faults(const char* text);

// For the connection-manager library: the device's one shared context (opened on first use,
// never closed by its users) and the QP moves that a connection makes on both sides.
__attribute__((visibility("default"))) struct ibv_context* qksim_rdma_cm_context();
__attribute__((visibility("default"))) int qksim_rdma_fault_hit(const char* op);
__attribute__((visibility("default"))) void qksim_rdma_hold_point(const char* op);
}

namespace qksoftrdma
{
inline constexpr uint32_t kLid = 1;
inline constexpr const char* kDeviceName = "qkrdma0";
// The registry directory of the simulated host, or empty without QKTOOLS_SIM.
const char* RegistryDir();
}  // namespace qksoftrdma
