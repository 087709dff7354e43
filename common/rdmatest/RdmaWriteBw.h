#pragma once
// The RDMA write bandwidth test engine's entry: 0 when the test ran, every step succeeded and its
// output was written, else 1.
int write_bw_test_main(int argc, char* argv[]);

// Called on a receiver of counted messages as soon as its answer in the sync has released its
// sender, before its loop; a test holds it there as a scheduler could (null: none).
using rdma_receiver_hook_fn = void (*)();
void rdma_set_receiver_release_hook(rdma_receiver_hook_fn pfn);
