#include "rdmatest/RdmaWriteBw.h"

int write_bw_test_main(int /*argc*/, char* /*argv*/[]) { return 1; }
