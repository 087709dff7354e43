// A connection-manager library that lacks its last symbol, rdma_set_option: the loader must stop
// there with every earlier slot set. Only the names matter; nothing calls these.
extern "C" {
void rdma_accept() {}
void rdma_ack_cm_event() {}
void rdma_bind_addr() {}
void rdma_connect() {}
void rdma_create_event_channel() {}
void rdma_create_id() {}
void rdma_create_qp() {}
void rdma_create_qp_ex() {}
void rdma_destroy_event_channel() {}
void rdma_destroy_id() {}
void rdma_destroy_qp() {}
void rdma_disconnect() {}
void rdma_event_str() {}
void rdma_freeaddrinfo() {}
void rdma_get_cm_event() {}
void rdma_getaddrinfo() {}
void rdma_listen() {}
void rdma_reject() {}
void rdma_resolve_addr() {}
void rdma_resolve_route() {}
}
