// Receives over XRC on the software RDMA device: the client's XRC send QPs name the server's shared
// receive queue by its number, each SEND and each write with immediate takes one of its receive
// requests, and the completion goes to the completion queue the queue was made with, for the XRC
// receive QP the request came through, once the bytes are in place. The client's completions
// follow, in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <tuple>

#include "EngineTestSupport.h"
#include "SimTestFixture.h"

namespace {

using namespace qktest;

// Verb, QPs, message size.
using T_XRC_CASE = std::tuple<int, int, uint64_t>;

class RdmaXrcTest : public qktools::sim::CSimFixture, public ::testing::WithParamInterface<T_XRC_CASE>
{
};

// The bytes QP nQp sends: each QP's its own, none the engine's random fill could hold.
uint8_t Byte(int nQp, uint64_t n) { return static_cast<uint8_t>((n * 13 + n / 4093) ^ (0x5b + nQp * 71)); }

test_params Params(int nRole, const T_XRC_CASE& tc)
{
    test_params p = EngineParams(nRole, XRC, std::get<0>(tc));
    p.qp_count = std::get<1>(tc);
    p.size = std::get<2>(tc);
    return p;
}

// Per QP of the server, in order: "status/opcode/length/immediate flag/L" with L when the QP's
// bytes are where its one completion says, "none" when it got none, "twice" when it got more.
int Server(const T_XRC_CASE& tc, int nSock, int nExtra)
{
    ::alarm(kSideBoundSeconds);   // a receive that never completes fails the test instead of hanging it
    test_params p = Params(SERVER, tc);
    test_context c;
    std::vector<qp_dest> vPeer;
    if (const int n = OpenAndConnect(c, p, nSock, vPeer); n != 0) return n;
    const int n = p.qp_count;
    // Past the QPs' write buffers, one receive area per QP: the second half of the engine's buffer.
    const uint64_t nArea = c.buffer_bytes / (2 * static_cast<uint64_t>(n));
    auto* pcMem = static_cast<char*>(c.bufs[0]);
    for (int k = 0; k < n; ++k)
    {
        ibv_sge stSge{reinterpret_cast<uintptr_t>(pcMem + (n + k) * nArea), static_cast<uint32_t>(p.size), c.mrs[0]->lkey};
        ibv_recv_wr stWr{};
        stWr.wr_id = static_cast<uint64_t>(k);
        stWr.sg_list = &stSge;
        stWr.num_sge = 1;
        ibv_recv_wr* pBad = nullptr;
        if (ibv_post_srq_recv(c.srq, &stWr, &pBad) != 0) return 22;
    }
    if (!WriteAll(nSock, "R", 1)) return 23;
    const std::vector<ibv_wc> v = PollN(c.recv_cq, n);
    std::vector<std::string> vPerQp(static_cast<size_t>(n), "none");
    for (const ibv_wc& st : v)
    {
        int j = 0;
        while (j < n && c.qps[j]->qp_num != st.qp_num) ++j;
        if (j == n || st.wr_id >= static_cast<uint64_t>(n)) return 24;
        const char* pcAt = p.verb == SEND ? pcMem + (n + st.wr_id) * nArea : static_cast<const char*>(c.bufs[j]);
        bool bLanded = true;
        for (uint64_t i = 0; i < p.size && bLanded; ++i) bLanded = static_cast<uint8_t>(pcAt[i]) == Byte(j, i);
        std::string& s = vPerQp[static_cast<size_t>(j)];
        s = s != "none" ? "twice"
                        : std::to_string(st.status) + "/" + std::to_string(st.opcode) + "/" + std::to_string(st.byte_len) +
                              "/" + std::to_string((st.wc_flags & IBV_WC_WITH_IMM) != 0) + "/" + (bLanded ? "L" : "N");
    }
    std::string strOut;
    for (const std::string& s : vPerQp) strOut += s + " ";
    WriteText(nExtra, strOut);
    char cDone = 0;
    if (!ReadAll(nSock, &cDone, 1)) return 25;
    return destroy_test_resources(&c, &p) == 0 ? 0 : 26;
}

// Per QP of the client, in order: the status of its one completion, "none" or "twice".
int Client(const T_XRC_CASE& tc, int nSock, int nExtra)
{
    ::alarm(kSideBoundSeconds);
    test_params p = Params(CLIENT, tc);
    test_context c;
    std::vector<qp_dest> vPeer;
    if (const int n = OpenAndConnect(c, p, nSock, vPeer); n != 0) return n;
    char cReady = 0;
    if (!ReadAll(nSock, &cReady, 1)) return 22;
    for (int j = 0; j < p.qp_count; ++j)
    {
        auto* pb = static_cast<uint8_t*>(c.bufs[j]);
        for (uint64_t i = 0; i < p.size; ++i) pb[i] = Byte(j, i);
    }
    set_send_wrs(&c, &p, vPeer.data());
    if (select_post_send(&c.post_send, &p) != 0) return 23;
    for (int j = 0; j < p.qp_count; ++j)
        if (c.post_send(&c, j, &p) != 0) return 24;
    const std::vector<ibv_wc> v = PollN(c.send_cq, p.qp_count);
    std::vector<std::string> vPerQp(static_cast<size_t>(p.qp_count), "none");
    for (const ibv_wc& st : v)
    {
        if (st.wr_id >= vPerQp.size()) return 25;
        std::string& s = vPerQp[st.wr_id];
        s = s != "none" ? "twice" : std::to_string(st.status);
    }
    std::string strOut;
    for (const std::string& s : vPerQp) strOut += s + " ";
    WriteText(nExtra, strOut);
    if (!WriteAll(nSock, "D", 1)) return 26;
    return destroy_test_resources(&c, &p) == 0 ? 0 : 27;
}

TEST_P(RdmaXrcTest, BytesLandAndEverySideCompletes)
{
    const T_XRC_CASE tc = GetParam();
    const auto [nVerb, nQps, nSize] = tc;
    const T_PAIR_RESULT st = RunPair([&](int nSock, int nExtra) { return Server(tc, nSock, nExtra); },
                                     [&](int nSock, int nExtra) { return Client(tc, nSock, nExtra); });
    ASSERT_EQ(st.stServer.nStatus, 0) << st.stServer.sOut << st.stServer.sErr;
    ASSERT_EQ(st.stClient.nStatus, 0) << st.stClient.sOut << st.stClient.sErr;
    std::string strServer, strClient;
    const int nOpcode = nVerb == SEND ? IBV_WC_RECV : IBV_WC_RECV_RDMA_WITH_IMM;
    for (int j = 0; j < nQps; ++j)
    {
        strServer += "0/" + std::to_string(nOpcode) + "/" + std::to_string(nSize) + "/" + (nVerb == SEND ? "0" : "1") + "/L ";
        strClient += "0 ";
    }
    EXPECT_EQ(st.stServer.sExtra, strServer);
    EXPECT_EQ(st.stClient.sExtra, strClient);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RdmaXrcTest,
                         ::testing::Combine(::testing::Values(SEND, WRITE_IMM), ::testing::Values(1, 4),
                                            ::testing::Values(4096, 1 << 20, 8 << 20)),
                         [](const ::testing::TestParamInfo<T_XRC_CASE>& i) {
                             return std::string(std::get<0>(i.param) == SEND ? "Send" : "WriteImm") + "_" +
                                    std::to_string(std::get<1>(i.param)) + "Qps_" +
                                    std::to_string(std::get<2>(i.param)) + "B";
                         });

}  // namespace
