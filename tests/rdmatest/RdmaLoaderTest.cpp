// The run-time loader of the RDMA libraries, each case in a child process: the loader's handles
// and slots are process-wide and never released.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "RdmaTestSupport.h"
#include "rdmatest/RdmaInterfaces.h"
#include "rdmatest/RdmaVerbs.h"

namespace {

using qktest::RunInChild;

TEST(RdmaLoaderTest, LoadsEverythingOnceAndTheSecondCallLoadsNothing)
{
    const auto st = RunInChild([](int) {
        if (rdma_interfaces_init(1) != 0) return 10;
        const rdma_interfaces_counts stFirst = rdma_interfaces_get_counts();
        if (stFirst.opens != 4 || stFirst.lookups != 65) return 11;
        if (qkrdma::g_pfn_rdma_set_option == nullptr || qkrdma::g_pfn__ibv_query_gid_ex == nullptr) return 12;
        if (rdma_interfaces_init(1) != 0) return 13;
        const rdma_interfaces_counts stSecond = rdma_interfaces_get_counts();
        if (stSecond.opens != 4 || stSecond.lookups != 65) return 14;
        // Our forwarding names are not offered to other libraries: the global scope has none.
        if (::dlsym(RTLD_DEFAULT, "ibv_alloc_pd") != nullptr || ::dlsym(RTLD_DEFAULT, "rdma_connect") != nullptr) return 15;
        // A call by name reaches libibverbs: no RDMA device on this host, so an empty list or none.
        int nDevices = -1;
        ibv_device** ppList = ibv_get_device_list(&nDevices);
        if (ppList != nullptr && nDevices != 0) return 16;
        return 0;
    });
    EXPECT_EQ(st.nStatus, 0) << st.sOut << st.sErr;
    EXPECT_EQ(st.sOut, "");
}

TEST(RdmaLoaderTest, MissingLibraryStopsWithItsNameAndTheNextCallResumesFromIt)
{
    const auto st = RunInChild([](int nExtra) {
        rdma_lib_names* pst = rdma_interfaces_lib_names();
        const rdma_lib_names stSaved = pst[RDMA_LIB_PCI];
        pst[RDMA_LIB_PCI] = {"/nonexistent/qk/libpci.so", nullptr};
        const int nFirst = rdma_interfaces_init(1);
        fflush(stdout);
        const bool bStopped = rdma_interfaces_lib_open(RDMA_LIB_IBVERBS) && rdma_interfaces_lib_open(RDMA_LIB_MLX5) &&
                              !rdma_interfaces_lib_open(RDMA_LIB_PCI) && !rdma_interfaces_lib_open(RDMA_LIB_RDMACM);
        const int nOpensBefore = rdma_interfaces_get_counts().opens;
        pst[RDMA_LIB_PCI] = stSaved;
        const int nSecond = rdma_interfaces_init(1);
        qktest::WriteText(nExtra, std::to_string(nFirst) + " " + (bStopped ? "stopped" : "went-on") + " " +
                                      std::to_string(rdma_interfaces_get_counts().opens - nOpensBefore) + " " +
                                      std::to_string(nSecond));
        return 0;
    });
    ASSERT_EQ(st.nStatus, 0) << st.sErr;
    EXPECT_EQ(st.sOut, "[ERROR] Can not find library /nonexistent/qk/libpci.so\n");
    EXPECT_EQ(st.sExtra, "-1 stopped 2 0");   // the second call opens only libpci and librdmacm
}

#ifdef QK_RDMA_PARTIAL_CM
TEST(RdmaLoaderTest, MissingLastSymbolFailsSilentlyWithTheOtherSlotsSet)
{
    const auto st = RunInChild([](int) {
        rdma_interfaces_lib_names()[RDMA_LIB_RDMACM] = {QK_RDMA_PARTIAL_CM, nullptr};
        if (rdma_interfaces_init(1) != -1) return 10;
        if (qkrdma::g_pfn_rdma_set_option != nullptr) return 11;
        if (qkrdma::g_pfn_rdma_resolve_route == nullptr || qkrdma::g_pfn_pci_scan_bus == nullptr ||
            qkrdma::g_pfn__ibv_query_gid_ex == nullptr)
            return 12;
        if (rdma_interfaces_get_counts().lookups != 65) return 13;
        return 0;
    });
    EXPECT_EQ(st.nStatus, 0) << st.sErr;
    EXPECT_EQ(st.sOut, "");
    EXPECT_EQ(st.sErr, "");
}
#endif

}  // namespace
