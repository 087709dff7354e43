#pragma once
// The RDMA write bandwidth test engine's entry: 0 when the test ran, every step succeeded and its
// output was written, else 1.
int write_bw_test_main(int argc, char* argv[]);
