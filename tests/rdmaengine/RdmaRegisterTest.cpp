// Registering memory with the software RDMA device: it makes a region's pages present before the
// first transfer, as a card's driver pins them. That never changes the region's bytes, and never
// faults on pages the owner made read-only or unreachable. A deregistered region's key is refused
// at once, even right after a request that used it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "EngineTestSupport.h"
#include "SimTestFixture.h"

namespace {

using namespace qktest;

struct T_REG_CASE
{
    const char* pcName;
    int anProt[3];   // each page's protection while the region is registered
};

void PrintTo(const T_REG_CASE& st, std::ostream* pOs) { *pOs << st.pcName; }

class RdmaRegisterTest : public qktools::sim::CSimFixture, public ::testing::WithParamInterface<T_REG_CASE>
{
};

char Byte(size_t n) { return static_cast<char>(n * 13 + 1); }

TEST_P(RdmaRegisterTest, KeepsTheBytesAndNeverFaults)
{
    const T_REG_CASE& tc = GetParam();
    const auto st = RunInChild([&](int) {
        test_params p = EngineParams(SERVER, RC, WRITE);
        test_context c;
        if (OpenAndCreate(c, p) != 0) return 10;
        const size_t nPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t nLen = 3 * nPage;
        auto* pc = static_cast<char*>(::mmap(nullptr, nLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (pc == MAP_FAILED) return 11;
        for (size_t i = 0; i < nLen; ++i) pc[i] = Byte(i);
        for (size_t k = 0; k < 3; ++k)
            if (::mprotect(pc + k * nPage, nPage, tc.anProt[k]) != 0) return 12;
        // Neither end on a page boundary: the first and last pages are only partly the region's.
        ibv_mr* pMr = ibv_reg_mr(c.pd, pc + 100, nLen - 200, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE);
        if (pMr == nullptr) return 13;
        if (::mprotect(pc, nLen, PROT_READ) != 0) return 14;
        for (size_t i = 0; i < nLen; ++i)
            if (pc[i] != Byte(i)) return 15;
        if (ibv_dereg_mr(pMr) != 0) return 16;
        return 0;
    });
    EXPECT_EQ(st.nStatus, 0) << st.sOut << st.sErr;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, RdmaRegisterTest,
    ::testing::Values(T_REG_CASE{"Writable", {PROT_READ | PROT_WRITE, PROT_READ | PROT_WRITE, PROT_READ | PROT_WRITE}},
                      T_REG_CASE{"ReadOnly", {PROT_READ, PROT_READ, PROT_READ}},
                      T_REG_CASE{"UnreachablePageInside", {PROT_READ | PROT_WRITE, PROT_NONE, PROT_READ | PROT_WRITE}}),
    [](const ::testing::TestParamInfo<T_REG_CASE>& i) { return std::string(i.param.pcName); });

// The client writes from a region of its own, deregisters it, and writes again with its key: the
// first completes, the second fails with IBV_WC_LOC_PROT_ERR (4) and moves the QP to error.
class RdmaDeregisterTest : public qktools::sim::CSimFixture
{
};

TEST_F(RdmaDeregisterTest, KeyIsRefusedOnceDeregistered)
{
    const T_PAIR_RESULT st = RunPair(
        [](int nSock, int nExtra) { return ServeUntilDone(nSock, nExtra, RC); },
        [](int nSock, int nExtra) {
            test_params p = EngineParams(CLIENT, RC, WRITE);
            test_context c;
            std::vector<qp_dest> vPeer;
            if (const int n = OpenAndConnect(c, p, nSock, vPeer); n != 0) return n;
            std::vector<char> vOwn(4096, 'q');
            ibv_mr* pMr = ibv_reg_mr(c.pd, vOwn.data(), vOwn.size(), IBV_ACCESS_LOCAL_WRITE);
            if (pMr == nullptr) return 20;
            const ibv_sge stSge{reinterpret_cast<uintptr_t>(vOwn.data()), static_cast<uint32_t>(vOwn.size()), pMr->lkey};
            std::string strOut;
            for (int i = 0; i < 2; ++i)
            {
                if (PostWrite(c, vPeer[0], stSge, static_cast<uint64_t>(i), IBV_SEND_SIGNALED) != 0) return 30 + i;
                const std::vector<ibv_wc> v = PollN(c.send_cq, 1);
                if (v.size() != 1) return 40 + i;
                strOut += std::to_string(v[0].status) + " ";
                if (i == 0 && ibv_dereg_mr(pMr) != 0) return 50;
            }
            WriteText(nExtra, strOut);
            if (!WriteAll(nSock, "D", 1)) return 60;
            return 0;
        });
    ASSERT_EQ(st.stServer.nStatus, 0) << st.stServer.sOut << st.stServer.sErr;
    ASSERT_EQ(st.stClient.nStatus, 0) << st.stClient.sOut << st.stClient.sErr;
    EXPECT_EQ(st.stClient.sExtra, "0 4 ");
}

}  // namespace

namespace {

using namespace qktest;

// A bandwidth test's buffer is filled with varied bytes to its end, whatever the generator: every
// byte value appears, and no two neighbouring words repeat.
class RdmaBufferFillTest : public qktools::sim::CSimFixture {};

TEST_F(RdmaBufferFillTest, BufferHoldsVariedBytesToItsEnd)
{
    const auto st = RunInChild([&](int nExtra) {
        test_params p = EngineParams(SERVER, RC, WRITE);
        p.size = 65536;
        test_context c;
        if (OpenAndCreate(c, p) != 0) return 10;
        const auto* pb = static_cast<const uint8_t*>(c.bufs[0]);
        const uint64_t n = c.buffer_bytes;
        bool abSeen[256] = {};
        for (uint64_t k = 0; k < n; ++k) abSeen[pb[k]] = true;
        int nValues = 0;
        for (bool b : abSeen) nValues += b ? 1 : 0;
        int nRepeats = 0;
        for (uint64_t k = 8; k + 8 <= n; k += 8) nRepeats += memcmp(pb + k, pb + k - 8, 8) == 0 ? 1 : 0;
        const bool bTail = n >= 16 && memcmp(pb + n - 16, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16) != 0;
        WriteText(nExtra, "values=" + std::to_string(nValues) + " repeats=" + std::to_string(nRepeats) +
                              (bTail ? " tail" : " no-tail") + (n >= 65536 ? "" : " small"));
        return destroy_test_resources(&c, &p) == 0 ? 0 : 11;
    });
    ASSERT_EQ(st.nStatus, 0) << st.sErr;
    EXPECT_EQ(st.sExtra, "values=256 repeats=0 tail");
}

}  // namespace
