// The side channel: key lines on the wire, and a server and a client process that run the main
// flow's exchange sequence over TCP on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "RdmaTestSupport.h"
#include "rdmatest/RdmaOob.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaReport.h"
#include "rdmatest/RdmaVerbs.h"

namespace {

using testing::HasSubstr;

// Each field gets its own value, so two swapped fields show up in a comparison. The GID bytes run
// from 0xf0 to 0xff and are filled in even when nGidIndex is negative. The last byte, 0xff, is the
// "peer_gid=ff" that the session test expects.
qp_dest SampleDest(int nGidIndex)
{
    qp_dest st{};
    st.lid = 0x1a;
    st.max_outstanding_reads = 0x10;
    st.qpn = 0xabcde;
    st.psn = 0x123456;
    st.rkey = 0xdeadbeef;
    st.vaddr = 0x7f0012345678ULL;
    for (int i = 0; i < 16; ++i) st.gid[i] = static_cast<uint8_t>(0xf0 + i);
    st.srqn = 0x42;
    st.gid_index = nGidIndex;
    return st;
}

// gid_index is left out because the caller sets it on the receiving side to choose the line form.
// Pass bGid as false for the short form: it carries no GID, so the receiver's bytes would differ
// from the sample's.
bool SameFields(const qp_dest& a, const qp_dest& b, bool bGid)
{
    return a.lid == b.lid && a.max_outstanding_reads == b.max_outstanding_reads && a.qpn == b.qpn && a.psn == b.psn &&
           a.rkey == b.rkey && a.vaddr == b.vaddr && a.srqn == b.srqn && (!bGid || memcmp(a.gid, b.gid, 16) == 0);
}

TEST(RdmaKeyLine, FixedWidthLinesRoundTrip)
{
    // A negative index selects the short line and any other index selects the line that carries
    // the GID.
    for (const int nGid : {-1, 3})
    {
        SCOPED_TRACE(nGid);
        const qp_dest stIn = SampleDest(nGid);
        char ac[RDMA_KEY_LINE_GID_BYTES] = {};
        // Both sizes count the terminating null, which is why the check below adds 1 to strlen.
        const size_t nBytes = nGid < 0 ? RDMA_KEY_LINE_BYTES : RDMA_KEY_LINE_GID_BYTES;
        format_key_line(&stIn, ac, nBytes);
        EXPECT_EQ(strlen(ac) + 1, nBytes);
        qp_dest stOut{};
        ASSERT_EQ(parse_key_line(ac, nBytes, nGid >= 0, &stOut), 0) << ac;
        EXPECT_TRUE(SameFields(stIn, stOut, nGid >= 0));
    }
    // Small values keep the full width.
    qp_dest stSmall{};
    stSmall.gid_index = -1;
    stSmall.qpn = 1;
    char ac[RDMA_KEY_LINE_BYTES] = {};
    format_key_line(&stSmall, ac, sizeof(ac));
    // The widths are 4, 4, 6, 6, 8, 16 and 8 digits, 52 in total. Six colons and the null bring
    // that to 59 bytes, the length a reader waits for, so a field that lost its leading zeros
    // would break the framing.
    EXPECT_STREQ(ac, "0000:0000:000001:000000:00000000:0000000000000000:00000000");
}

// One row is a byte stream from the peer together with the status and message ethernet_read_keys
// must give for it.
struct T_WIRE_CASE
{
    const char* pcName;
    int nGidIndex;
    // A std::string rather than a C string, because the rows contain null bytes that belong to the
    // line.
    std::string sBytes;   // what the peer sends before it closes
    int nResult;
    // Matched as a substring of standard error, so the empty text in the good rows matches
    // anything.
    const char* pcMessage;
};

// The returned string includes the line's terminating null as its last byte, because the peer
// sends that byte too.
std::string Line(int nGid)
{
    const qp_dest st = SampleDest(nGid);
    std::string s(nGid < 0 ? RDMA_KEY_LINE_BYTES : RDMA_KEY_LINE_GID_BYTES, '\0');
    format_key_line(&st, s.data(), s.size());
    return s;
}

// Overwrites as many bytes as sWith has, so the line keeps its length and the reader still gets a
// full line. That way a row tests the parser and not a short read.
std::string Replace(std::string s, size_t nAt, const std::string& sWith)
{
    return s.replace(nAt, sWith.size(), sWith);
}

class RdmaKeyWire : public testing::TestWithParam<T_WIRE_CASE> {};

// The read runs in a child process, which gives the test an exit status and a captured standard
// error. The parsed record exists only in the child, so the child compares it and reports "same"
// through the extra descriptor.
TEST_P(RdmaKeyWire, ReadsWholeLinesAndRefusesBadOnes)
{
    const T_WIRE_CASE& c = GetParam();
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int nExtra) {
        int anSv[2];
        // 99 is a status that no row expects, so a failed setup cannot pass for a refused line.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, anSv) != 0) return 99;
        // Sent in two pieces: a reader must not take the first piece for the line.
        const size_t nHalf = c.sBytes.size() / 2;
        // A single line fits in the socket's buffer, so the same process can write it all before
        // it starts to read.
        if (!c.sBytes.empty())
        {
            (void)!write(anSv[1], c.sBytes.data(), nHalf);
            (void)!write(anSv[1], c.sBytes.data() + nHalf, c.sBytes.size() - nHalf);
        }
        // Closing the sending end before the read gives the reader an end of stream. Without it,
        // the rows that send less than a full line would block.
        close(anSv[1]);
        test_params p{};
        p.role = SERVER;
        p.sockfd = anSv[0];
        oob_comm comm{nullptr, &p};
        qp_dest stRem{};
        // Must be set before the call: it tells the reader whether to expect the short line or the
        // one with a GID.
        stRem.gid_index = c.nGidIndex;
        const int nRet = ethernet_read_keys(&stRem, &comm);
        // The received record is compared with a freshly built sample, so a return of 0 with wrong
        // fields still fails the test.
        if (nRet == 0 && SameFields(stRem, SampleDest(c.nGidIndex), c.nGidIndex >= 0)) qktest::WriteText(nExtra, "same");
        return nRet;
    });
    EXPECT_EQ(st.nStatus, c.nResult) << st.sErr;
    if (c.nResult == 0) { EXPECT_EQ(st.sExtra, "same"); }
    EXPECT_THAT(st.sErr, HasSubstr(c.pcMessage));
}

// Built during static initialisation by calling format_key_line, so that function must work before
// main starts.
const std::string g_sShort = Line(-1);
const std::string g_sLong = Line(2);

// Offset 49 in the short line is the colon before the last field: 4+1+4+1+6+1+6+1+8+1+16 = 49.
// Putting an X there leaves six fields. "Truncated" sends 30 bytes, enough for the first three
// fields that its message shows. "ControlBytes" is 6 + 52 + 1 = 59 bytes, and its message must
// show escape, carriage return and backslash as hex escapes, so that peer bytes cannot steer the
// terminal.
INSTANTIATE_TEST_SUITE_P(
    Cases, RdmaKeyWire,
    testing::Values(T_WIRE_CASE{"Short", -1, g_sShort, 0, ""}, T_WIRE_CASE{"Long", 2, g_sLong, 0, ""},
                    T_WIRE_CASE{"NothingSent", -1, "", 1, "ethernet_read_keys: Couldn't read remote address\n"},
                    T_WIRE_CASE{"Truncated", -1, g_sShort.substr(0, 30), 1, "Couldn't parse line <001a:0010:0abcde"},
                    T_WIRE_CASE{"TruncatedLong", 2, g_sLong.substr(0, 100), 1, "Couldn't parse line <"},
                    T_WIRE_CASE{"Garbage", -1, std::string(59, 'z'), 1, "Couldn't parse line <zzzz"},
                    T_WIRE_CASE{"ControlBytes", -1, "\x1b[2J\r\\" + std::string(52, 'z') + std::string(1, '\0'), 1,
                                "Couldn't parse line <\\x1b[2J\\x0d\\x5czzzz"},
                    T_WIRE_CASE{"SixFields", -1, Replace(g_sShort, 49, "X"), 1, "Couldn't parse line <"},
                    T_WIRE_CASE{"NotHex", -1, Replace(g_sShort, 0, "00g1"), 1, "Couldn't parse line <"},
                    T_WIRE_CASE{"ShortLineForGid", 2, g_sShort + std::string(49, '\0'), 1, "Couldn't parse line <"},
                    T_WIRE_CASE{"LongMissingSeparator", 2, Replace(g_sLong, 106, "0"), 1, "Couldn't parse line <"}),
    [](const testing::TestParamInfo<T_WIRE_CASE>& i) { return std::string(i.param.pcName); });

// ---------------------------------------------------------------- a session over TCP

int FakeQueryPort(ibv_context*, uint8_t, _compat_ibv_port_attr* pst)
{
    // The port reports an active 4096-byte InfiniBand link, so the MTU chosen in the test's
    // parameters is not cut down by the port. The record is built as the full ibv_port_attr and
    // then copied, because the entry point is declared with the compat type. The caller must
    // provide room for the full record.
    ibv_port_attr st{};
    st.state = IBV_PORT_ACTIVE;
    st.active_mtu = IBV_MTU_4096;
    st.link_layer = IBV_LINK_LAYER_INFINIBAND;
    memcpy(pst, &st, sizeof(st));
    return 0;
}

int FakeQueryDevice(ibv_context*, ibv_device_attr* pst)
{
    *pst = ibv_device_attr{};
    return 0;
}

// The settings in which the two ends of a session may differ; RunSide fixes the rest.
struct T_SIDE
{
    const char* pcVersion;
    int nMtu;
    int nPageSize;
    // Both ends must use the same value. An end that skips the exchange would leave the other
    // waiting for bytes, or make it read the next step's bytes as a version.
    int nDontExchange;
};

// Two sets of settings, the exit status expected of each process, and a text the server must
// print.
struct T_SESSION_CASE
{
    const char* pcName;
    T_SIDE stServer;
    T_SIDE stClient;
    int nServerStatus;
    int nClientStatus;
    const char* pcServerErr;   // the server's standard error holds this
    // The default suits the rows whose larger page is 8192, so only the row with a 262144-byte
    // page names its own.
    int nAgreedPage = 8192;    // the page size both sides settle on
};

// One side of the main flow's exchange sequence; what it agreed on goes to the extra descriptor.
int RunSide(int nRole, int nPort, const T_SIDE& stSide, int nExtra)
{
    // The function pointer is global, but RunSide runs in a child process, so replacing it does
    // not affect other tests.
    qkrdma::g_pfn_ibv_query_port = FakeQueryPort;
    test_params p{};
    p.port = static_cast<uint32_t>(nPort);
    p.ai_family = AF_INET;
    p.role = nRole;
    // Only the client has an address to connect to; the server listens and leaves this null.
    p.server_host = nRole == CLIENT ? const_cast<char*>("127.0.0.1") : nullptr;
    p.output = OUTPUT_FULL;
    p.report_units = 1;
    p.verb = WRITE;
    p.conn_type = RC;
    p.ib_port = 1;
    p.mtu = stSide.nMtu;
    p.size = 65536;
    p.page_size = stSide.nPageSize;
    p.cache_line_size = 64;
    p.dont_xchg_versions = stSide.nDontExchange;
    p.gid_index = -1;
    // Copies at most size minus one bytes into a zeroed structure, so the text stays terminated.
    strncpy(p.version, stSide.pcVersion, sizeof(p.version) - 1);
    oob_comm comm{};
    // Statuses 20 to 24 name the step that failed. Since this function itself returns only those
    // or 0, a status of 1 means that a called function ended the process, as happens when a
    // version or a size is refused.
    if (comm_struct_create(&comm, &p) != 0) return 20;
    int nRet = 1;
    // The client may start before the server listens, so it tries up to 500 times with 10 ms
    // between tries, about 5 seconds of waiting. The server gets one try: the role test at the end
    // of the condition stops its loop after the first failure.
    for (int i = 0; i < 500 && (nRet = oob_connect(&comm)) != 0 && nRole == CLIENT; ++i) usleep(10000);
    if (nRet != 0) return 21;
    // From here on both processes must make the same calls in the same order, since each step
    // reads what the other side wrote for that step. The version goes first because its check
    // decides whether the rest takes place at all.
    oob_exchange_version(&comm, &p);
    check_peer_version(&p);
    oob_exchange_sys_info(&comm, &p);
    ibv_context stContext{};
    // Runs after the version and page size steps. In the versions-off row it makes the choice from
    // local values without using the connection.
    if (oob_agree_mtu_size(&stContext, &p, &comm) != 0) return 22;
    // Two queue pairs: the first without a GID, the second with one.
    qp_dest astMine[2] = {SampleDest(-1), SampleDest(1)};
    // Starts zeroed, so a queue pair number or GID byte that shows up in the report must have come
    // from the peer.
    qp_dest astPeer[2] = {};
    for (int i = 0; i < 2; ++i)
    {
        // With SERVER as 0 and CLIENT as 1, the server offers 0x100 and 0x101 and the client 0x200
        // and 0x201. The parent can then tell a peer's number from one's own and the first pair
        // from the second.
        astMine[i].qpn = static_cast<uint32_t>(0x100 * (nRole + 1) + i);
        if (oob_exchange_dest(&comm, &astMine[i], &astPeer[i]) != 0) return 23;
    }
    bw_results stMine{};
    bw_results stPeer{};
    // Only the client has figures; the server sends zeros. The order is size, iterations, peak,
    // average, two per-port averages and the message rate, here 0.014404.
    if (nRole == CLIENT) stMine = {65536, 5000, 1000.5, 900.25, 0, 0, 0.014404, 0, 0, 0};
    // The peer's version decides how wide the iteration count is on the wire, so it has to be
    // known by now.
    oob_exchange_results(&comm, &stMine, &stPeer, static_cast<float>(peer_version_number(&p)));
    // Prints the record received from the client, not the server's own, which proves that the
    // figures crossed the connection.
    if (nRole == SERVER) print_bw_line(&p, &stPeer, nullptr);
    if (oob_exchange_dest_close(&comm, &astMine[0], &astPeer[0]) != 0) return 24;
    char ac[200];
    // Written after the closing exchange, so a report exists only if the steps before it
    // succeeded. The GID byte is taken from the second pair, the one set up with a GID.
    snprintf(ac, sizeof(ac), "mtu=%d page=%d peer_qpn=%x,%x peer_gid=%02x", p.active_mtu, p.page_size, astPeer[0].qpn,
             astPeer[1].qpn, astPeer[1].gid[15]);
    qktest::WriteText(nExtra, ac);
    comm_struct_release(&comm, &p);
    return 0;
}

class RdmaOobSession : public testing::TestWithParam<T_SESSION_CASE> {};

TEST_P(RdmaOobSession, ServerAndClientOnLoopback)
{
    const T_SESSION_CASE& c = GetParam();
    // Picked before the children start, so both are given the same number.
    const int nPort = qktest::FreePort();
    // Both processes must be running before either is waited for, because neither can finish
    // without the other.
    qktest::T_CHILD stServer = qktest::StartInChild([&](int nExtra) { return RunSide(SERVER, nPort, c.stServer, nExtra); });
    qktest::T_CHILD stClient = qktest::StartInChild([&](int nExtra) { return RunSide(CLIENT, nPort, c.stClient, nExtra); });
    const qktest::T_CHILD_RESULT stC = qktest::WaitChild(stClient);
    const qktest::T_CHILD_RESULT stS = qktest::WaitChild(stServer);
    EXPECT_EQ(stS.nStatus, c.nServerStatus) << stS.sErr;
    EXPECT_EQ(stC.nStatus, c.nClientStatus) << stC.sErr;
    EXPECT_THAT(stS.sErr, HasSubstr(c.pcServerErr));
    // A refused version ends both processes before anything is printed or reported, so there is
    // nothing to compare in those rows.
    if (c.nServerStatus == 0)
    {
        // The server shows the client's figures; both agreed on the smaller MTU and larger page.
        EXPECT_EQ(stS.sOut, " 65536      5000             1000.50            900.25 \t\t     0.014404\n");
        // The MTU is shown as the verbs enum value: 4 means 2048 bytes, the smaller of 4096 and
        // 2048.
        const std::string sPage = "mtu=4 page=" + std::to_string(c.nAgreedPage);
        EXPECT_EQ(stS.sExtra, sPage + " peer_qpn=200,201 peer_gid=ff");
        EXPECT_EQ(stC.sExtra, sPage + " peer_qpn=100,101 peer_gid=ff");
    }
}

// 5.70 is the boundary: it is accepted and 5.69 is not. The rows "nan" and "inf" parse as
// floating-point values, so a plain "less than 5.70" test would let both through; they must end
// with the same message and status as an old version.
INSTANTIATE_TEST_SUITE_P(
    Cases, RdmaOobSession,
    testing::Values(
        T_SESSION_CASE{"CurrentPeers", {"6.23", 4096, 4096, 0}, {"6.23", 2048, 8192, 0}, 0, 0, ""},
        T_SESSION_CASE{"OldestAccepted", {"6.23", 4096, 4096, 0}, {"5.70", 2048, 8192, 0}, 0, 0, ""},
        // A peer of the largest pages a machine has: both sides take its page.
        T_SESSION_CASE{"LargestPagePeer", {"6.23", 4096, 4096, 0}, {"6.23", 2048, 262144, 0}, 0, 0, "", 262144},
        T_SESSION_CASE{"ClientTooOld", {"6.23", 4096, 4096, 0}, {"5.69", 2048, 8192, 0}, 1, 1,
                       "Current implementation is not compatible with versions older than 5.70\n"},
        // A version that is no number passes no comparison: both sides refuse it alike.
        T_SESSION_CASE{"ClientVersionNotANumber", {"6.23", 4096, 4096, 0}, {"nan", 2048, 8192, 0}, 1, 1,
                       "Current implementation is not compatible with versions older than 5.70\n"},
        T_SESSION_CASE{"ClientVersionInfinite", {"6.23", 4096, 4096, 0}, {"inf", 2048, 8192, 0}, 1, 1,
                       "Current implementation is not compatible with versions older than 5.70\n"},
        // No versions exchanged: nothing to judge, and no page size or MTU exchange either.
        T_SESSION_CASE{"NoVersionExchange", {"6.23", 2048, 8192, 1}, {"6.23", 2048, 8192, 1}, 0, 0, ""}),
    [](const testing::TestParamInfo<T_SESSION_CASE>& i) { return std::string(i.param.pcName); });

// ---------------------------------------------------------------- a hostile peer

// What a peer sends over the side channel, one exchange block at a time in the protocol's order
// (its version, then page size and cache-line size as 4-byte big-endian values); after its last
// block it stays connected and silent until the other side has ended.
struct T_HOSTILE_CASE
{
    const char* pcName;
    // An empty list makes a peer that connects and then says nothing.
    std::vector<std::string> vBlocks;
    const char* pcErr;       // the real side's standard error holds this
    // Checked both ways: a row with false fails if a refusal is printed, so a timeout and a
    // refusal cannot be mistaken for each other.
    bool bRefusesSizes;      // and a refusal of the peer's sizes
};

// GoogleTest finds this by argument lookup and prints the row's name; otherwise it would dump the
// structure's bytes.
void PrintTo(const T_HOSTILE_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

// For example, 4096 becomes the bytes 00 00 10 00. The explicit length of 4 is needed because a C
// string would stop at the first zero.
std::string Be32(uint32_t n)
{
    const uint32_t nBe = htonl(n);
    return std::string(reinterpret_cast<const char*>(&nBe), 4);
}

// Four characters and twelve nulls make a 16-byte block. The length matters because the test reads
// as many bytes from the real side as it sends.
const std::string g_sVersion = std::string("6.23") + std::string(12, '\0');
// The 1 s comes from the environment variable the test sets in the real side's process.
const char* const g_pcSilent = " The peer did not answer on the side channel within 1 s (QKTOOLS_RDMA_PEER_TIMEOUT)\n";

// The hostile side's socket: connected to the real server, or accepted from the real client.
int HostileSocket(int nRole, int nListen, int nPort)
{
    // Returns -1 if no connection was made; otherwise the caller owns the descriptor and closes
    // it.
    int nFd = -1;
    if (nRole == SERVER)
    {
        nFd = ::accept(nListen, nullptr, nullptr);
    }
    else
    {
        sockaddr_in st{};
        st.sin_family = AF_INET;
        st.sin_port = htons(static_cast<uint16_t>(nPort));
        st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The real server may not be listening yet, so the connection is tried up to 3000 times,
        // 10 ms apart, about 30 seconds. Each try uses a new socket, because one whose connect
        // failed is not to be relied on for another.
        for (int i = 0; i < 3000 && nFd < 0; ++i)
        {
            nFd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(nFd, reinterpret_cast<sockaddr*>(&st), sizeof(st)) == 0) break;
            ::close(nFd);
            nFd = -1;
            ::usleep(10000);
        }
    }
    // A real side that stops answering must not hang the test.
    timeval stLimit{60, 0};
    // Limits each receive to 60 seconds.
    if (nFd >= 0) ::setsockopt(nFd, SOL_SOCKET, SO_RCVTIMEO, &stLimit, sizeof(stLimit));
    return nFd;
}

class RdmaOobHostilePeer : public testing::TestWithParam<std::tuple<T_HOSTILE_CASE, int>> {};

// The parent plays the misbehaving peer with raw bytes while a child runs the real sequence, so
// one table covers both the real server and the real client.
TEST_P(RdmaOobHostilePeer, RealSideEndsWithAClearMessage)
{
    const T_HOSTILE_CASE& c = std::get<0>(GetParam());
    const int nHostileRole = std::get<1>(GetParam());
    const int nRealRole = nHostileRole == SERVER ? CLIENT : SERVER;
    const int nPort = qktest::FreePort();
    int nListen = -1;
    // The parent listens before the child starts, so the real client finds a listener at its first
    // try.
    if (nHostileRole == SERVER)
    {
        nListen = qktest::ListenOn(nPort);
        ASSERT_GE(nListen, 0);
    }
    qktest::T_CHILD stReal = qktest::StartInChild([&](int nExtra) {
        // The child inherits the parent's listening socket and has no use for it, so it drops its
        // copy.
        if (nListen >= 0) ::close(nListen);
        ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", "1", 1);
        // The hostile client row set meets the same valid settings as the hostile server one, so
        // what ends the process is the peer's bytes or its silence.
        return RunSide(nRealRole, nPort, T_SIDE{"6.23", 4096, 4096, 0}, nExtra);
    });
    const int nFd = HostileSocket(nHostileRole, nListen, nPort);
    EXPECT_GE(nFd, 0);
    // The client writes first and the server reads first, and the parent follows the order of the
    // role it plays. Each block is paired with one of equal size from the real side, which keeps
    // both streams in step.
    for (const std::string& sBlock : c.vBlocks)
    {
        std::string sTheirs(sBlock.size(), '\0');
        const bool bOk = nHostileRole == CLIENT
                             ? qktest::WriteAll(nFd, sBlock.data(), sBlock.size()) &&
                                   qktest::ReadAll(nFd, sTheirs.data(), sTheirs.size())
                             : qktest::ReadAll(nFd, sTheirs.data(), sTheirs.size()) &&
                                   qktest::WriteAll(nFd, sBlock.data(), sBlock.size());
        // Not counted as a failure: the real side may already have ended because of an earlier
        // block. Its status and output, checked below, decide the test.
        if (!bOk) break;
    }
    // The socket stays open until the child has ended. Closing it earlier would give the real side
    // an end of stream, and the silent rows could not show that the timeout works.
    const qktest::T_CHILD_RESULT st = qktest::WaitChildWithin(stReal, std::chrono::seconds(120));
    if (nFd >= 0) ::close(nFd);
    if (nListen >= 0) ::close(nListen);
    // 1 is the status of a process ended inside an exchange; RunSide's own codes start at 20, so a
    // failed connection cannot pass here.
    EXPECT_EQ(st.nStatus, 1) << st.sErr;
    EXPECT_THAT(st.sErr, HasSubstr(c.pcErr));
    EXPECT_EQ(st.sErr.find("is refused") != std::string::npos, c.bRefusesSizes) << st.sErr;
}

// The page limit is 262144, or 1 << 18: the last row sends exactly that and passes, while 1 << 19
// is the next power of two and is refused. 0x80000000 is a power of two with the top bit set, so
// the message must print it as unsigned. 96 is 64 + 32, within the limit but with two bits set, so
// it fails the other half of the rule.
const T_HOSTILE_CASE g_astHostile[] = {
    {"SilentAfterConnecting", {}, g_pcSilent, false},
    {"SilentAfterTheVersion", {g_sVersion}, g_pcSilent, false},
    {"PageSizeAboveOneGiB", {g_sVersion, Be32(0x80000000U)},
     " The peer's page size 2147483648 is refused: it must be a power of two of at most 262144 bytes\n", true},
    {"PageSizeNotAPowerOfTwo", {g_sVersion, Be32(0x7fffffffU)},
     " The peer's page size 2147483647 is refused: it must be a power of two of at most 262144 bytes\n", true},
    {"PageSizeOneGiB", {g_sVersion, Be32(1U << 30)},
     " The peer's page size 1073741824 is refused: it must be a power of two of at most 262144 bytes\n", true},
    {"PageSizeAboveLargestPage", {g_sVersion, Be32(1U << 19)},
     " The peer's page size 524288 is refused: it must be a power of two of at most 262144 bytes\n", true},
    {"PageSizeZero", {g_sVersion, Be32(0)},
     " The peer's page size 0 is refused: it must be a power of two of at most 262144 bytes\n", true},
    {"CacheLineAbove4096", {g_sVersion, Be32(4096), Be32(8192)},
     " The peer's cache line size 8192 is refused: it must be a power of two of at most 4096 bytes\n", true},
    {"CacheLineNotAPowerOfTwo", {g_sVersion, Be32(4096), Be32(96)},
     " The peer's cache line size 96 is refused: it must be a power of two of at most 4096 bytes\n", true},
    // The largest sizes pass; the wait for the MTU that never comes ends at its bound.
    {"LargestSizesThenSilent", {g_sVersion, Be32(1U << 18), Be32(4096)}, g_pcSilent, false},
};

// Combine runs each row twice, once with the parent as server and once as client.
INSTANTIATE_TEST_SUITE_P(
    Table, RdmaOobHostilePeer, testing::Combine(testing::ValuesIn(g_astHostile), testing::Values(SERVER, CLIENT)),
    [](const testing::TestParamInfo<std::tuple<T_HOSTILE_CASE, int>>& i) {
        // The role suffix keeps the names unique, which GoogleTest requires within one
        // instantiation.
        return std::string(std::get<0>(i.param).pcName) + (std::get<1>(i.param) == SERVER ? "_HostileServer" : "_HostileClient");
    });

// A row gives the variable's text, the seconds that must result, and whether a complaint is
// expected.
struct T_SETTING_CASE
{
    const char* pcName;
    const char* pcValue;   // null: unset
    int64_t nSeconds;
    bool bSaid;            // the value is refused on standard error
};

void PrintTo(const T_SETTING_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaSettingSeconds : public testing::TestWithParam<T_SETTING_CASE> {};

// A wait's bound in seconds from the environment: a whole number from 1 to a day, else the default,
// said once. A bound beyond the ceiling is refused, not taken: a wait of years is no bound.
TEST_P(RdmaSettingSeconds, WholeSecondsUpToADay)
{
    // Run in a child so that the variable does not stay in the test process and standard error can
    // be captured.
    const T_SETTING_CASE& c = GetParam();
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int nExtra) {
        if (c.pcValue != nullptr) ::setenv("QKTEST_SECONDS", c.pcValue, 1);
        // Shared by both calls below. The first refusal sets it and the second call then stays
        // quiet, while both calls still return the same seconds.
        std::atomic<bool> bSaid{false};
        const int64_t n = rdma_setting_seconds("QKTEST_SECONDS", 60, &bSaid);
        const int64_t nAgain = rdma_setting_seconds("QKTEST_SECONDS", 60, &bSaid);
        qktest::WriteText(nExtra, std::to_string(n) + " " + std::to_string(nAgain));
        return 0;
    });
    EXPECT_EQ(st.nStatus, 0);
    EXPECT_EQ(st.sExtra, std::to_string(c.nSeconds) + " " + std::to_string(c.nSeconds));
    // pcValue is appended only when a complaint is expected, and the rows that expect one have a
    // value. The closing 60 is the default passed to the calls above.
    const std::string strSaid = c.bSaid ? std::string(" QKTEST_SECONDS=") + c.pcValue +
                                              " is not a number of seconds from 1 to " +
                                              std::to_string(RDMA_PEER_WAIT_MAX_S) + ": waiting 60 seconds\n"
                                        : std::string();
    // An exact comparison, so a message printed twice or an unexpected one fails the test.
    EXPECT_EQ(st.sErr, strSaid);
}

// An empty value counts as unset and is not reported. 86400 is the last accepted value and 86401
// the first refused. "5s" shows that trailing text is not ignored, and the 20-digit value does not
// fit in 64 bits, so overflow must end in the default and not in a wrapped number.
INSTANTIATE_TEST_SUITE_P(
    Table, RdmaSettingSeconds,
    testing::Values(T_SETTING_CASE{"Unset", nullptr, 60, false}, T_SETTING_CASE{"Empty", "", 60, false},
                    T_SETTING_CASE{"One", "1", 1, false}, T_SETTING_CASE{"ADay", "86400", 86400, false},
                    T_SETTING_CASE{"PastADay", "86401", 60, true}, T_SETTING_CASE{"Zero", "0", 60, true},
                    T_SETTING_CASE{"Negative", "-5", 60, true}, T_SETTING_CASE{"Trailing", "5s", 60, true},
                    T_SETTING_CASE{"BeyondLong", "99999999999999999999", 60, true}),
    [](const testing::TestParamInfo<T_SETTING_CASE>& i) { return std::string(i.param.pcName); });

// Nothing listens on the port, so the loopback connection is refused immediately. Unlike RunSide,
// this test calls oob_connect once, without the retry loop.
TEST(RdmaOobConnect, ClientWithoutServerFailsAtOnce)
{
    const int nPort = qktest::FreePort();
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int) {
        test_params p{};
        p.port = static_cast<uint32_t>(nPort);
        p.ai_family = AF_INET;
        p.role = CLIENT;
        p.server_host = const_cast<char*>("127.0.0.1");
        p.source_ip = const_cast<char*>("127.0.0.1");
        p.source_ip_given = 1;
        oob_comm comm{};
        if (comm_struct_create(&comm, &p) != 0) return 20;
        // The result is kept so that the structures are released before the child returns it as
        // its status.
        const int nRet = oob_connect(&comm);
        comm_struct_release(&comm, &p);
        return nRet;
    });
    EXPECT_EQ(st.nStatus, 1);
    EXPECT_EQ(st.sErr, "Couldn't connect to 127.0.0.1:" + std::to_string(nPort) +
                           "\nUnable to open file descriptor for socket connection\n");
}

// ---------------------------------------------------------------- result records

struct T_RESULTS_CASE
{
    // One row fixes the peer's version and the per-port option, which together decide the layout
    // of the record on the wire.
    const char* pcName;
    float fPeerVersion;
    int nPerPort;
    uint64_t nIters;
    // Differs from nIters only where the short count changes the value.
    uint64_t nItersSeen;   // what the other side receives
};

class RdmaResultsExchange : public testing::TestWithParam<T_RESULTS_CASE> {};

TEST_P(RdmaResultsExchange, BigEndianFieldsInWireOrder)
{
    const T_RESULTS_CASE& c = GetParam();
    int anSv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, anSv), 0);
    // The fractions are exact in binary, so they can be compared with EXPECT_EQ, and no two are
    // alike, so swapped fields are noticed.
    const bw_results stClient{65536, c.nIters, 1.5, 2.5, 3.5, 4.5, 0.25, 0.125, 0.0625, 9};
    // The client side in a child (an exchange failure ends its process), the server here.
    qktest::T_CHILD stChild = qktest::StartInChild([&](int) {
        // Each process closes the end it does not use. If a copy stayed open, the death of the
        // other process would not show up as an end of stream.
        close(anSv[1]);
        test_params p{};
        p.role = CLIENT;
        p.sockfd = anSv[0];
        p.report_per_port = c.nPerPort;
        oob_comm comm{nullptr, &p};
        bw_results stMine = stClient;
        bw_results stPeer{};
        oob_exchange_results(&comm, &stMine, &stPeer, c.fPeerVersion);
        // The server's record has size 1, so this shows that the exchange also worked in the
        // server-to-client direction; 5 marks a failure.
        return stPeer.size == 1 ? 0 : 5;
    });
    close(anSv[0]);
    test_params p{};
    p.role = SERVER;
    p.sockfd = anSv[1];
    p.report_per_port = c.nPerPort;
    oob_comm comm{nullptr, &p};
    // Size 1 is the mark the child looks for.
    bw_results stMine{1, 2, 0, 0, 0, 0, 0, 0, 0, 0};
    bw_results stPeer{};
    oob_exchange_results(&comm, &stMine, &stPeer, c.fPeerVersion);
    close(anSv[1]);
    EXPECT_EQ(qktest::WaitChild(stChild).nStatus, 0);
    EXPECT_EQ(stPeer.size, 65536u);
    EXPECT_EQ(stPeer.iters, c.nItersSeen);
    EXPECT_EQ(stPeer.bw_peak, 1.5);
    EXPECT_EQ(stPeer.bw_avg, 2.5);
    EXPECT_EQ(stPeer.msg_rate_avg, 0.25);
    // Per-port figures travel only with the option on, so without it they keep the zeros stPeer
    // started with.
    EXPECT_EQ(stPeer.bw_avg_port1, c.nPerPort ? 3.5 : 0);
    EXPECT_EQ(stPeer.msg_rate_port2, c.nPerPort ? 0.0625 : 0);
    EXPECT_EQ(stPeer.sl, 0u);   // never sent
}

// 0x100000005 would arrive as 5 if it were cut to 32 bits, so the first row proves the 64-bit
// count. For the old peer, 0x80000001 has the top bit of 32 set, and widening it as a signed value
// gives 0xFFFFFFFF80000001. A small count such as 7 is unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, RdmaResultsExchange,
    testing::Values(T_RESULTS_CASE{"Current", 6.23f, 0, 0x100000005ULL, 0x100000005ULL},
                    T_RESULTS_CASE{"PerPort", 6.23f, 1, 5000, 5000},
                    // Below 5.33 the count travels as 32 bits and arrives sign-extended.
                    T_RESULTS_CASE{"OldPeerShortCount", 5.0f, 0, 0x80000001ULL, 0xFFFFFFFF80000001ULL},
                    T_RESULTS_CASE{"OldPeerPerPort", 5.0f, 1, 7, 7}),
    [](const testing::TestParamInfo<T_RESULTS_CASE>& i) { return std::string(i.param.pcName); });

// ---------------------------------------------------------------- MTU agreement without a peer

struct T_MTU_CASE
{
    const char* pcName;
    int nConn;
    int nMtu;
    uint64_t nSize;
    // Nonzero means the size was asked for explicitly; a UD size above the MTU is then an error
    // instead of being reduced.
    int nRequested;
    int nResult;
    // An enum value for the InfiniBand types, such as 5 for 4096 bytes, but a plain byte count for
    // RawEth, such as 1500.
    int nActive;
    uint64_t nSizeAfter;
    const char* pcOut;
    const char* pcErr;
};

class RdmaMtuTest : public testing::TestWithParam<T_MTU_CASE> {};

// Runs in a child to capture both output streams, which are compared exactly.
TEST_P(RdmaMtuTest, ClampsTheMessageSize)
{
    const T_MTU_CASE& c = GetParam();
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int nExtra) {
        qkrdma::g_pfn_ibv_query_port = FakeQueryPort;
        test_params p{};
        p.conn_type = c.nConn;
        p.ib_port = 1;
        p.mtu = c.nMtu;
        p.size = c.nSize;
        p.requested_size = c.nRequested;
        p.dont_xchg_versions = 1;
        ibv_context stContext{};
        // The null connection is allowed because versions are off, so no MTU is exchanged with a
        // peer.
        const int nRet = oob_agree_mtu_size(&stContext, &p, nullptr);
        // Reported before the status is returned, so the failing rows also show what happened to
        // the MTU and the size.
        qktest::WriteText(nExtra, std::to_string(p.active_mtu) + " " + std::to_string(p.size));
        return nRet;
    });
    EXPECT_EQ(st.nStatus, c.nResult);
    EXPECT_EQ(st.sExtra, std::to_string(c.nActive) + " " + std::to_string(c.nSizeAfter));
    EXPECT_EQ(st.sOut, c.pcOut);
    EXPECT_EQ(st.sErr, c.pcErr);
}

// UD at MTU 4096 cuts 8192 to 4096, but with the size requested it fails and leaves 8192 in place.
// RawEth with MTU 0 falls back to 1518 and raises a size of 32 to the minimum of 64. An MTU of
// 10000 is out of range, so the active MTU stays 0. RC keeps 65536 at MTU 1024.
INSTANTIATE_TEST_SUITE_P(
    Cases, RdmaMtuTest,
    testing::Values(
        T_MTU_CASE{"UdClamped", UD, 4096, 8192, 0, 0, 5, 4096, "", " Max msg size in UD is MTU 4096\n Changing to this MTU\n"},
        T_MTU_CASE{"UdRequestedTooLarge", UD, 4096, 8192, 1, 1, 5, 8192, "",
                   " Max message size in UD cannot be greater than MTU \n"},
        T_MTU_CASE{"RcUntouched", RC, 1024, 65536, 1, 0, 3, 65536, "", ""},
        T_MTU_CASE{"RawEthToMtu", RawEth, 1500, 4096, 0, 0, 1500, 1500, "",
                   " Max msg size in RawEth is MTU 1500\n Changing msg size to this MTU\n"},
        T_MTU_CASE{"RawEthMinimum", RawEth, 0, 32, 0, 0, 1518, 64,
                   " Min msg size for RawEth is 64B - changing msg size to 64 ", ""},
        T_MTU_CASE{"RawEthBadMtu", RawEth, 10000, 64, 0, 1, 0, 64, " Invalid MTU - 10000 \n Please choose mtu form {64, 9600}\n",
                   " Couldn't set Eth MTU\n"}),
    [](const testing::TestParamInfo<T_MTU_CASE>& i) { return std::string(i.param.pcName); });

// The same choice without a peer, after the link checks.
TEST(RdmaMtu, VerifyLinkThenClamp)
{
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([](int nExtra) {
        qkrdma::g_pfn_ibv_query_port = FakeQueryPort;
        qkrdma::g_pfn_ibv_query_device = FakeQueryDevice;
        test_params p{};
        p.conn_type = UD;
        p.verb = SEND;
        p.ib_port = 1;
        // Left unset so that the link check has to fill it in from the port; the report below
        // expects InfiniBand.
        p.port_link_layer = LINK_UNSET;
        p.gid_index = -1;
        p.inline_size = -1;
        p.mtu = 1024;
        p.size = 4096;
        ibv_device stDevice{};
        ibv_context stContext{};
        // The zeroed device gives the link checks a structure to read in place of a null pointer.
        stContext.device = &stDevice;
        const int nRet = verify_link_and_mtu(&stContext, &p);
        qktest::WriteText(nExtra, std::to_string(p.active_mtu) + " " + std::to_string(p.size) + " " +
                                      std::to_string(p.port_link_layer));
        return nRet;
    });
    EXPECT_EQ(st.nStatus, 0) << st.sErr;
    // The 1024-byte MTU has enum value 3, and the UD message is cut from 4096 to 1024.
    EXPECT_EQ(st.sExtra, "3 1024 " + std::to_string(IBV_LINK_LAYER_INFINIBAND));
    EXPECT_THAT(st.sErr, HasSubstr(" Max msg size in UD is MTU 1024\n Changing to this MTU\n"));
}

// ---------------------------------------------------------------- GIDs and destination lines

struct T_FAKE_GID
{
    // The 16 address bytes and the type of one table entry; the two fake queries below each serve
    // one half.
    uint8_t abRaw[16];
    uint32_t nType;
};
// Shared by both fakes and replaced by the test between its checks; an entry's position is its GID
// index.
std::vector<T_FAKE_GID> g_vGids;

int FakeQueryGid(ibv_context*, uint8_t, int nIndex, ibv_gid* pst)
{
    // An index past the table fails, which is how the test gets a GID that cannot be read.
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= g_vGids.size()) return -1;
    memcpy(pst->raw, g_vGids[static_cast<size_t>(nIndex)].abRaw, 16);
    return 0;
}

// Fills in the type and leaves the rest of the entry as the caller had it.
int FakeQueryGidEx(ibv_context*, uint32_t, uint32_t nIndex, ibv_gid_entry* pst, uint32_t, size_t)
{
    if (nIndex >= g_vGids.size()) return -1;
    pst->gid_type = g_vGids[nIndex].nType;
    return 0;
}

const T_FAKE_GID g_stLinkLocalV1{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55},
                                 IBV_GID_TYPE_ROCE_V1};
const T_FAKE_GID g_stMappedV1{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2}, IBV_GID_TYPE_ROCE_V1};
const T_FAKE_GID g_stMappedV2{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2}, IBV_GID_TYPE_ROCE_V2};
const T_FAKE_GID g_stGlobalV2{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, IBV_GID_TYPE_ROCE_V2};

TEST(RdmaGid, ChooseIndexPrefersFamilyThenType)
{
    // This test runs in the test process itself, so the real entry points are saved and put back
    // before it ends.
    const auto fnOldGid = qkrdma::g_pfn_ibv_query_gid;
    const auto fnOldEx = qkrdma::g_pfn__ibv_query_gid_ex;
    qkrdma::g_pfn_ibv_query_gid = FakeQueryGid;
    qkrdma::g_pfn__ibv_query_gid_ex = FakeQueryGidEx;
    ibv_context stContext{};
    g_vGids = {g_stLinkLocalV1, g_stMappedV1, g_stMappedV2};
    // The second argument is 0 for IPv4 and 1 for IPv6, the third is the number of GIDs. For IPv4,
    // entries 1 and 2 both fit and the v2 one wins. For IPv6 only entry 0 fits, although its type
    // is v1.
    EXPECT_EQ(choose_gid_index(&stContext, 0, 3, 1), 2);
    EXPECT_EQ(choose_gid_index(&stContext, 1, 3, 1), 0);
    g_vGids = {g_stLinkLocalV1, g_stMappedV1, g_stGlobalV2};
    // Now two IPv6 entries exist, and the global v2 one at index 2 is preferred to the link-local
    // v1 one.
    EXPECT_EQ(choose_gid_index(&stContext, 1, 3, 1), 2);
    // With a single GID that does not fit the wanted family, the result is still index 0.
    EXPECT_EQ(choose_gid_index(&stContext, 0, 1, 1), 0);
    EXPECT_EQ(choose_gid_index(&stContext, 0, 4, 1), -1);   // a GID that cannot be read
    qkrdma::g_pfn_ibv_query_gid = fnOldGid;
    qkrdma::g_pfn__ibv_query_gid_ex = fnOldEx;

    qp_dest a{};
    qp_dest b{};
    memcpy(a.gid, g_stMappedV2.abRaw, 16);
    memcpy(b.gid, g_stGlobalV2.abRaw, 16);
    // One address is IPv4-mapped and the other is plain IPv6, so the families differ.
    EXPECT_EQ(gid_types_differ(&a, &b), 1);
    EXPECT_EQ(gid_types_differ(&a, &a), 0);
}

TEST(RdmaDestLine, LocalAndRemoteRecords)
{
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([](int) {
        test_params p{};
        p.output = OUTPUT_FULL;
        p.verb = WRITE;
        p.conn_type = RC;
        p.role = SERVER;
        p.mcast_group = 1;
        // Replaces the record's own LID in the remote line, which therefore shows 0x07 and not
        // 0x1a.
        p.dlid = 7;
        oob_comm comm{nullptr, &p};
        qp_dest d = SampleDest(-1);
        print_dest(&d, &comm);   // local on the server with multicast: MGID although no GID
        // Switches print_dest to the remote record. READ adds the OUT field, DC adds SRQn, and the
        // index of 0 brings the GID line, labelled GID this time although the multicast option is
        // still on.
        p.side = 1;
        p.verb = READ;
        p.conn_type = DC;
        d.gid_index = 0;
        print_dest(&d, &comm);
        return 0;
    });
    EXPECT_EQ(st.sOut,
              " local address: LID 0x1a QPN 0xabcde PSN 0x123456 RKey 0xdeadbeef VAddr 0x007f0012345678\n"
              " MGID: 240:241:242:243:244:245:246:247:248:249:250:251:252:253:254:255\n"
              " remote address: LID 0x07 QPN 0xabcde PSN 0x123456 OUT 0x10 RKey 0xdeadbeef VAddr 0x007f0012345678 SRQn "
              "0x000042\n"
              " GID: 240:241:242:243:244:245:246:247:248:249:250:251:252:253:254:255\n");
}

// ---------------------------------------------------------------- port counters

class RdmaPortCounterTest : public testing::Test
{
protected:
    // Builds a small counter tree of the form device/ports/port in a temporary directory and
    // points the counter code at it, so no RDMA hardware is needed.
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char ac[] = "/tmp/rdma-counters-XXXXXX";
        m_sRoot = mkdtemp(ac);
        m_sPort = m_sRoot + "/mlx5_0/ports/1";
        mkdir((m_sRoot + "/mlx5_0").c_str(), 0700);
        mkdir((m_sRoot + "/mlx5_0/ports").c_str(), 0700);
        mkdir(m_sPort.c_str(), 0700);
        Write("rx", "100\n");
        Write("tx", "7\n");
        // Lies outside the port directory, and the link made next leads to it from inside. A
        // counter reader that followed the link would leave the directory.
        Write(m_sRoot + "/secret", "42\n");
        symlink((m_sRoot + "/secret").c_str(), (m_sPort + "/escape").c_str());
        set_port_counters_root(m_sRoot.c_str());
    }
    void TearDown() override
    {
        set_port_counters_root(nullptr);
        // unlink removes the link itself and not its target. Files go first and directories from
        // the innermost outwards, because rmdir accepts only empty ones.
        for (const char* pc : {"rx", "tx", "escape"}) unlink((m_sPort + "/" + pc).c_str());
        unlink((m_sRoot + "/secret").c_str());
        rmdir(m_sPort.c_str());
        rmdir((m_sRoot + "/mlx5_0/ports").c_str());
        rmdir((m_sRoot + "/mlx5_0").c_str());
        rmdir(m_sRoot.c_str());
    }
    // A name that starts with a slash is taken as a full path, any other as a counter of the port.
    // Opening with "w" replaces the old text, which is how a test moves a counter on.
    void Write(const std::string& sName, const char* pc) const
    {
        const std::string sPath = sName[0] == '/' ? sName : m_sPort + "/" + sName;
        FILE* pf = fopen(sPath.c_str(), "w");
        fputs(pc, pf);
        fclose(pf);
    }
    std::string m_sRoot;
    std::string m_sPort;
};

TEST_F(RdmaPortCounterTest, DeltasBetweenReports)
{
    port_counters* pst = nullptr;
    ASSERT_EQ(parse_counter_list("rx,tx", &pst), 0);
    EXPECT_EQ(pst->count, 2);
    // Opening takes the starting values, 100 and 7, so the writes must come after it for the
    // report to show a difference.
    ASSERT_EQ(open_port_counters(pst, "mlx5_0", 1), 0);
    Write("rx", "1100\n");
    Write("tx", "9\n");
    // The child inherits the opened counters and prints 1100 - 100 = 1000 and 9 - 7 = 2. It works
    // on its own copy of the list, so the parent still has to close its own.
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int) {
        read_port_counters(pst);
        return 0;
    });
    EXPECT_EQ(st.sOut, "\trx=1000\n\ttx=2\n\n");
    close_port_counters(pst);
}

TEST_F(RdmaPortCounterTest, NamesStayInThePortDirectory)
{
    port_counters* pst = nullptr;
    // A path, an absolute name, a parent directory and an empty name are each refused when the
    // list is parsed, before any file is touched.
    for (const char* pc : {"../1/rx", "rx,/etc/passwd", "..", "rx,,tx"}) EXPECT_EQ(parse_counter_list(pc, &pst), 1) << pc;
    // "escape" is a plain name and passes the parser; opening it must fail because it is a
    // symbolic link.
    ASSERT_EQ(parse_counter_list("rx,escape", &pst), 0);
    EXPECT_EQ(open_port_counters(pst, "mlx5_0", 1), 1);   // the list is freed
    ASSERT_EQ(parse_counter_list("rx", &pst), 0);
    EXPECT_EQ(open_port_counters(pst, "../mlx5_0", 1), 1);
    ASSERT_EQ(parse_counter_list("missing", &pst), 0);
    // A well-formed name without a file is also found out only when the counters are opened.
    EXPECT_EQ(open_port_counters(pst, "mlx5_0", 1), 1);
}

TEST_F(RdmaPortCounterTest, OptionMakesTheList)
{
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int nExtra) {
        // The good list yields "0:2", status 0 with two counters. The bad one yields "1:-", since
        // no list is attached to the parameters.
        for (const char* pcList : {"rx,tx", "rx,../x"})
        {
            test_params p{};
            p.verb = WRITE;
            p.test_kind = KIND_BW;
            // The strings are kept in a vector because the argument array below holds pointers
            // into them, and they must outlive the parse.
            std::vector<std::string> vArgs = {"prog", "-W", pcList};
            std::vector<char*> vArgv;
            for (std::string& s : vArgs) vArgv.push_back(s.data());
            const int nRet = parse_test_args(&p, vArgv.data(), static_cast<int>(vArgv.size()));
            const auto* pstList = static_cast<port_counters*>(p.port_counters);
            qktest::WriteText(nExtra, std::to_string(nRet) + ":" + (pstList ? std::to_string(pstList->count) : "-") + " ");
            // Called after a failed parse as well, so it has to cope with parameters that have no
            // counter list.
            free_test_params(&p);
        }
        return 0;
    });
    EXPECT_EQ(st.sExtra, "0:2 1:- ");
    EXPECT_THAT(st.sErr, HasSubstr("Failed to parse the performance counter list\n"));
}

}  // namespace
