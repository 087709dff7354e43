#pragma once
// The RDMA write bandwidth test engine's entry: 0 when the test ran and every step succeeded, else 1.
int write_bw_test_main(int argc, char* argv[]);
