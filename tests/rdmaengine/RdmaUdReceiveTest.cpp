// Unreliable-datagram receives on the software RDMA device: each receive takes the message plus
// the 40-byte routing header ahead of it, so neither a receive of the same QP nor one of the next
// QP may begin before the one before it ends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "SimTestFixture.h"

namespace {

using namespace qktest;

struct T_UD_CASE
{
    const char* pcName;
    uint64_t nSize;
    int nQps;
    int nPageSize;   // the slot stride: room for two receives of a QP or for one
    int nPerQp;      // messages per QP, each into a receive of its own
};

void PrintTo(const T_UD_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaUdReceiveTest : public qktools::sim::CSimFixture, public testing::WithParamInterface<T_UD_CASE> {};

// Bytes of message j of QP q: each message its own.
uint8_t Byte(int q, int j, uint64_t i) { return static_cast<uint8_t>(0xA7 ^ (i * 13) ^ (q * 31 + j * 7 + 1)); }

std::vector<uint8_t> Message(int q, int j, uint64_t nSize)
{
    std::vector<uint8_t> v(nSize);
    for (uint64_t i = 0; i < nSize; ++i) v[i] = Byte(q, j, i);
    return v;
}

test_params UdParams(int nRole, const T_UD_CASE& tc)
{
    test_params p = EngineParams(nRole, UD, SEND);
    p.size = tc.nSize;
    p.qp_count = tc.nQps;
    p.page_size = tc.nPageSize;
    p.rx_depth = tc.nPerQp;
    return p;
}

// Every message, once all have arrived: "ok", or the messages not found whole in the buffer.
int Receiver(const T_UD_CASE& tc, int nSock, int nExtra)
{
    test_params p = UdParams(SERVER, tc);
    test_context c;
    std::vector<qp_dest> vPeer;
    if (const int n = OpenAndConnect(c, p, nSock, vPeer); n != 0) return n;
    if (post_initial_recvs(&c, &p) != 0) return 22;
    if (!WriteAll(nSock, "R", 1)) return 23;
    const std::vector<ibv_wc> v = PollN(c.recv_cq, tc.nQps * tc.nPerQp);
    if (v.size() != static_cast<size_t>(tc.nQps * tc.nPerQp)) return 24;
    for (const ibv_wc& wc : v)
        if (wc.status != IBV_WC_SUCCESS || wc.byte_len != tc.nSize + 40) return 25;
    const auto* pbBuf = static_cast<const uint8_t*>(c.bufs[0]);
    std::string strOut;
    for (int q = 0; q < tc.nQps; ++q)
        for (int j = 0; j < tc.nPerQp; ++j)
        {
            const std::vector<uint8_t> vWant = Message(q, j, tc.nSize);
            if (memmem(pbBuf, c.buffer_bytes, vWant.data(), vWant.size()) == nullptr)
                strOut.append(" ").append(std::to_string(q)).append("/").append(std::to_string(j));
        }
    WriteText(nExtra, strOut.empty() ? std::string("ok") : std::string("overwritten:").append(strOut));
    return destroy_test_resources(&c, &p) == 0 ? 0 : 26;
}

// One message at a time, each sent from the QP's own send slot once the one before completed.
int Sender(const T_UD_CASE& tc, int nSock)
{
    test_params p = UdParams(CLIENT, tc);
    test_context c;
    std::vector<qp_dest> vPeer;
    if (const int n = OpenAndConnect(c, p, nSock, vPeer); n != 0) return n;
    char cReady = 0;
    if (!ReadAll(nSock, &cReady, 1)) return 22;
    set_send_wrs(&c, &p, vPeer.data());
    for (int j = 0; j < tc.nPerQp; ++j)
        for (int q = 0; q < tc.nQps; ++q)
        {
            ibv_send_wr& wr = c.send_wrs[q];
            const std::vector<uint8_t> vMsg = Message(q, j, tc.nSize);
            memcpy(reinterpret_cast<void*>(wr.sg_list->addr), vMsg.data(), vMsg.size());
            wr.send_flags |= IBV_SEND_SIGNALED;
            ibv_send_wr* pBad = nullptr;
            if (ibv_post_send(c.qps[q], &wr, &pBad) != 0) return 23;
            const std::vector<ibv_wc> v = PollN(c.send_cq, 1);
            if (v.size() != 1 || v[0].status != IBV_WC_SUCCESS) return 24;
        }
    return destroy_test_resources(&c, &p) == 0 ? 0 : 25;
}

TEST_P(RdmaUdReceiveTest, EveryMessageLandsWhole)
{
    const T_UD_CASE& tc = GetParam();
    const T_PAIR_RESULT st = RunPair([&](int nSock, int nExtra) { return Receiver(tc, nSock, nExtra); },
                                     [&](int nSock, int) { return Sender(tc, nSock); });
    ASSERT_EQ(st.stClient.nStatus, 0) << st.stClient.sOut << st.stClient.sErr;
    ASSERT_EQ(st.stServer.nStatus, 0) << st.stServer.sOut << st.stServer.sErr;
    EXPECT_EQ(st.stServer.sExtra, "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaUdReceiveTest,
    testing::Values(T_UD_CASE{"TwoInOneQp", 2040, 1, 8192, 2}, T_UD_CASE{"TwoEachInFourQps", 2040, 4, 8192, 2},
                    T_UD_CASE{"FullSlotOneQp", 4096, 1, 4096, 1}, T_UD_CASE{"FullSlotsFourQps", 4096, 4, 4096, 1}),
    [](const testing::TestParamInfo<T_UD_CASE>& i) { return std::string(i.param.pcName); });

}  // namespace
