// qkrdma_test: the RDMA write bandwidth engine as a program, for the demo and by hand. Built with
// the tests, never installed; it finds the software RDMA device's libraries through its run path
// and the simulated host through QKTOOLS_SIM.
#include "SimPort.h"
#include "program/CheckedStdout.h"
#include "rdmatest/RdmaWriteBw.h"

int main(int argc, char** argv)
{
    qktools::WatchStdout("qkrdma_test: ");
    // The software device lives only on a simulated host: a QKTOOLS_SIM naming none is said at once,
    // as the other programs say it, and ends the run there. Gone on, a server would wait for a client
    // and both would fail later, at their first memory registration.
    bool bHostFound = false;
    if (!qktools::sim::InstallSimPortIfSet(&bHostFound))
        qktools::sim::InstallSimPort();
    else if (!bHostFound)
        return 1;
    const int nStatus = write_bw_test_main(argc, argv);
    return qktools::StdoutFailed() ? 1 : nStatus;
}
