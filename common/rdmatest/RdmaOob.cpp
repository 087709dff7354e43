// The side channel's messages: key lines and wire records of the destinations, the exchanges of
// destinations, versions, system facts, MTU and results, and the local destination records.
#include "rdmatest/RdmaOob.h"

#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaMemory.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaReport.h"
#include "rdmatest/RdmaVerbs.h"
#include "rdmatest/RdmaOobTransport.h"
#include "log/TextUtil.h"

#include <arpa/inet.h>
#include <endian.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>


using namespace oob_transport;

namespace
{
// One field of a key line: exactly nWidth lower- or upper-case hex digits.
bool HexField(const char* pc, size_t nLen, size_t nWidth, uint64_t& nOut)
{
    if (nLen != nWidth) return false;
    nOut = 0;
    for (size_t i = 0; i < nLen; ++i)
    {
        const char c = pc[i];
        int nDigit;
        if (c >= '0' && c <= '9') nDigit = c - '0';
        else if (c >= 'a' && c <= 'f') nDigit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') nDigit = c - 'A' + 10;
        else return false;
        // Each digit shifts the value by four bits, so "1a" gives 1 and then 26. The widest field
        // is 16 digits, which exactly fills the 64 bits.
        nOut = (nOut << 4) | static_cast<uint64_t>(nDigit);
    }
    return true;
}

[[noreturn]] void ExchangeFailed(const char* pcText)
{
    fputs(pcText, stderr);
    rdma_exit(1);
}

// The MTU agreement and message-size clamps; without a channel nothing is exchanged.
int AgreeMtu(ibv_context* context, test_params* p, oob_comm* comm)
{
    if (p->conn_type != RawEth)
    {
        // Outside RawEth, active_mtu holds a code from 1 to 5 and not a byte count; the RawEth
        // branches further down compare it with the size directly, as bytes.
        int nCode = check_ib_mtu(context, p->ib_port, p->mtu);
        const double dPeer = peer_version_number(p);
        if (comm != nullptr && !p->dont_xchg_versions && dPeer >= 5.1)
        {
            char acMine[8] = {};
            char acPeer[8] = {};
            snprintf(acMine, sizeof(acMine), "%d", nCode);
            // The block length depends on the peer's version, and both ends must move the same
            // number of bytes: 2 from version 5.31 on, 4 before. The zeroed 8-byte buffers keep
            // the text terminated for strtol either way.
            const size_t nLen = dPeer >= 5.31 ? 2 : 4;
            if (oob_exchange_block(comm, acMine, acPeer, nLen) != 0)
                ExchangeFailed(" Failed to exchange data between server and clients\n");
            const long nPeerCode = strtol(acPeer, nullptr, 10);
            // The smaller code wins, so both sides settle on an MTU each can carry. Text that is
            // no number parses as 0, falls outside the range and leaves the local code in force.
            if (nPeerCode >= 1 && nPeerCode <= 5 && nPeerCode < nCode) nCode = static_cast<int>(nPeerCode);
        }
        p->active_mtu = nCode;
    }
    else if (check_eth_mtu(p) != 0)
    {
        fputs(" Couldn't set Eth MTU\n", stderr);
        return 1;
    }

    if (p->conn_type == UD)
    {
        // Turns the code into bytes: 1 gives 1 << 8 = 256 and 5 gives 1 << 12 = 4096.
        const uint64_t nMtu = 1ULL << (p->active_mtu + 7);
        if (nMtu < p->size)
        {
            // A size the user asked for is refused rather than silently changed, except in a run
            // over every size, where it is lowered to the MTU like a default one.
            if (p->requested_size && p->run_mode != RUN_EVERY_SIZE)
            {
                fputs(" Max message size in UD cannot be greater than MTU \n", stderr);
                return 1;
            }
            fprintf(stderr, " Max msg size in UD is MTU %lu\n", static_cast<unsigned long>(nMtu));
            fputs(" Changing to this MTU\n", stderr);
            p->size = nMtu;
        }
    }
    else if (p->conn_type == RawEth)
    {
        if (static_cast<uint64_t>(p->active_mtu) < p->size)
        {
            fprintf(stderr, " Max msg size in RawEth is MTU %d\n", p->active_mtu);
            fputs(" Changing msg size to this MTU\n", stderr);
            p->size = static_cast<uint64_t>(p->active_mtu);
        }
        // Runs after the clamp to the MTU, so the 64-byte minimum has the last word on the size.
        if (p->size < 64)
        {
            printf(" Min msg size for RawEth is 64B - changing msg size to 64 ");
            p->size = 64;
        }
    }
    else if (p->conn_type == SRD)
    {
        if (p->verb != SEND)
        {
            fputs("SRD connection was not found\n", stderr);
            rdma_exit(1);
        }
        ibv_port_attr stAttr{};
        if (ibv_query_port(context, p->ib_port, reinterpret_cast<_compat_ibv_port_attr*>(&stAttr)) != 0)
        {
            fputs(" Error when trying to query port\n", stderr);
            rdma_exit(1);
        }
        // The limit here is the port's largest message, not its MTU. As with UD, an explicitly
        // requested size fails and a default one is lowered.
        if (p->size > stAttr.max_msg_sz)
        {
            if (p->requested_size)
            {
                fprintf(stderr, " Max message size in SRD cannot be greater than %u \n", stAttr.max_msg_sz);
                return 1;
            }
            fprintf(stderr, " Max msg size is %u\n", stAttr.max_msg_sz);
            fputs(" Changing to this size\n", stderr);
            p->size = stAttr.max_msg_sz;
        }
    }
    return 0;
}
}  // namespace

// ---------------------------------------------------------------- key lines

void format_key_line(const qp_dest* d, char* line, size_t size)
{
    // Masked to the field widths, so the line always has its fixed length.
    const unsigned nLid = d->lid;
    const unsigned nOut = static_cast<unsigned>(d->max_outstanding_reads) & 0xffff;
    const unsigned nQpn = d->qpn & 0xffffff;
    const unsigned nPsn = d->psn & 0xffffff;
    const auto nAddr = static_cast<unsigned long long>(d->vaddr);
    // A negative gid_index selects the short form: seven fields and six colons, 58 characters. The
    // long form puts the 16 GID bytes between address and SRQ number and closes with a colon, 107
    // characters.
    if (d->gid_index < 0)
    {
        snprintf(line, size, "%04x:%04x:%06x:%06x:%08x:%016llx:%08x", nLid, nOut, nQpn, nPsn, d->rkey, nAddr, d->srqn);
        return;
    }
    int nPos = snprintf(line, size, "%04x:%04x:%06x:%06x:%08x:%016llx:", nLid, nOut, nQpn, nPsn, d->rkey, nAddr);
    // snprintf returns the length it wanted to write, so nPos can pass the end of a short buffer;
    // the test against size stops the loop before line + nPos leaves it.
    for (int i = 0; i < 16 && nPos > 0 && static_cast<size_t>(nPos) < size; ++i)
        nPos += snprintf(line + nPos, size - static_cast<size_t>(nPos), "%02x:", d->gid[i]);
    if (nPos > 0 && static_cast<size_t>(nPos) < size)
        snprintf(line + nPos, size - static_cast<size_t>(nPos), "%08x:", d->srqn);
}

// Reads either form written by format_key_line, and returns 1 for a wrong field count, a wrong
// width or a non-hex digit. The fields of d are assigned only after every token has parsed, so a
// bad line leaves the record untouched. gid_index is not part of the line and is not set here.
int parse_key_line(const char* line, size_t length, int with_gid, qp_dest* d)
{
    static const size_t anShort[] = {4, 4, 6, 6, 8, 16, 8};
    // The line ends at the first NUL or at length, so the input needs no terminator.
    const std::string_view sv(line, strnlen(line, length));
    std::vector<std::string_view> vTok;
    for (size_t nStart = 0;;)
    {
        const size_t nColon = sv.find(':', nStart);
        vTok.push_back(sv.substr(nStart, nColon == std::string_view::npos ? std::string_view::npos : nColon - nStart));
        if (nColon == std::string_view::npos) break;
        nStart = nColon + 1;
    }
    // The long form ends with a separator, so its last token is empty.
    if (with_gid ? (vTok.size() != 24 || !vTok[23].empty()) : vTok.size() != 7) return 1;
    uint64_t anValue[23] = {};
    const size_t nFields = with_gid ? 23 : 7;
    for (size_t i = 0; i < nFields; ++i)
    {
        // The first six widths come from the table. In the long form tokens 6 to 21 are GID bytes
        // of two digits and token 22 is the eight-digit SRQ number; in the short form token 6 is
        // that number. The long form thus has 23 fields plus the empty token after the final
        // colon.
        const size_t nWidth = i < 6 ? anShort[i] : (with_gid && i < 22 ? 2 : 8);
        if (!HexField(vTok[i].data(), vTok[i].size(), nWidth, anValue[i])) return 1;
    }
    d->lid = static_cast<uint16_t>(anValue[0]);
    d->max_outstanding_reads = static_cast<int32_t>(anValue[1]);
    d->qpn = static_cast<uint32_t>(anValue[2]);
    d->psn = static_cast<uint32_t>(anValue[3]);
    d->rkey = static_cast<uint32_t>(anValue[4]);
    d->vaddr = anValue[5];
    if (with_gid)
    {
        for (int i = 0; i < 16; ++i) d->gid[i] = static_cast<uint8_t>(anValue[6 + i]);
        d->srqn = static_cast<uint32_t>(anValue[22]);
    }
    else
    {
        d->srqn = static_cast<uint32_t>(anValue[6]);
    }
    return 0;
}

int tcp_send_dest(const qp_dest* my_dest, oob_comm* comm)
{
    char acLine[RDMA_KEY_LINE_GID_BYTES] = {};
    // The reader picks its length from its own gid_index, so both sides have to agree on whether a
    // GID is sent; otherwise one waits for bytes that never come or leaves some unread.
    const size_t nLen = my_dest->gid_index < 0 ? RDMA_KEY_LINE_BYTES : RDMA_KEY_LINE_GID_BYTES;
    format_key_line(my_dest, acLine, nLen);
    if (WriteFull(comm->oob_params->sockfd, acLine, nLen, oob_wait_deadline(comm)) != nLen)
    {
        perror("client write");
        fputs("Couldn't send local address\n", stderr);
        return 1;
    }
    return 0;
}

// rem_dest->gid_index is an input: it tells which form to expect and must be set before the call,
// as oob_exchange_dest does.
int ethernet_read_keys(qp_dest* rem_dest, oob_comm* comm)
{
    char acLine[RDMA_KEY_LINE_GID_BYTES + 1] = {};
    const bool bGid = rem_dest->gid_index >= 0;
    const size_t nLen = bGid ? RDMA_KEY_LINE_GID_BYTES : RDMA_KEY_LINE_BYTES;
    const size_t nGot = ReadFull(comm->oob_params->sockfd, acLine, nLen, oob_wait_deadline(comm));
    if (nGot == 0)
    {
        fputs("ethernet_read_keys: Couldn't read remote address\n", stderr);
        return 1;
    }
    // The buffer is one byte longer than the longest line, so this index stays inside it even
    // after a full read.
    acLine[nGot] = '\0';
    // A line cut short by the peer's close fails to parse like any malformed one.
    if (nGot != nLen || parse_key_line(acLine, nGot, bGid ? 1 : 0, rem_dest) != 0)
    {
        // The peer's bytes, whatever they are, must not reach a terminal as control sequences.
        const size_t nShown = nGot > 0 && acLine[nGot - 1] == '\0' ? nGot - 1 : nGot;
        fprintf(stderr, "Couldn't parse line <%s>\n", qktools::ShownBytes(std::string_view(acLine, nShown)).c_str());
        return 1;
    }
    return 0;
}

// The wire form keeps the record's layout (56 bytes) with every integer big-endian.
void dest_to_wire(const qp_dest* d, uint8_t* wire)
{
    // Clearing first gives the four unused bytes at offset 20, which align the 64-bit address at
    // 24, a defined value on the wire.
    memset(wire, 0, RDMA_DEST_BYTES);
    auto fnPut32 = [&](size_t nAt, uint32_t n) {
        const uint32_t nBe = htobe32(n);
        memcpy(wire + nAt, &nBe, 4);
    };
    // The 16-bit LID travels in a full 32-bit slot and is narrowed again by dest_from_wire.
    fnPut32(0, d->lid);
    fnPut32(4, static_cast<uint32_t>(d->max_outstanding_reads));
    fnPut32(8, d->qpn);
    fnPut32(12, d->psn);
    fnPut32(16, d->rkey);
    const uint64_t nAddr = htobe64(d->vaddr);
    memcpy(wire + 24, &nAddr, 8);
    memcpy(wire + 32, d->gid, 16);
    fnPut32(48, d->srqn);
    fnPut32(52, static_cast<uint32_t>(d->gid_index));
}

// Reads the offsets dest_to_wire fills, except the GID index at 52: d->gid_index keeps whatever
// the caller put there. The copies through memcpy make the function independent of the alignment
// of the wire buffer.
void dest_from_wire(const uint8_t* wire, qp_dest* d)
{
    auto fnGet32 = [&](size_t nAt) {
        uint32_t n;
        memcpy(&n, wire + nAt, 4);
        return be32toh(n);
    };
    d->lid = static_cast<uint16_t>(fnGet32(0));
    d->max_outstanding_reads = static_cast<int32_t>(fnGet32(4));
    d->qpn = fnGet32(8);
    d->psn = fnGet32(12);
    d->rkey = fnGet32(16);
    uint64_t nAddr;
    memcpy(&nAddr, wire + 24, 8);
    d->vaddr = be64toh(nAddr);
    memcpy(d->gid, wire + 32, 16);
    d->srqn = fnGet32(48);
}

// ---------------------------------------------------------------- exchanges

int oob_exchange_dest(oob_comm* comm, qp_dest* my_dest, qp_dest* rem_dest)
{
    const bool bCm = OverCm(comm);
    const bool bClient = IsClient(comm);
    // The key line does not carry the index, yet ethernet_read_keys needs it to choose the line
    // length, so the peer is taken to use the same form as this side.
    rem_dest->gid_index = my_dest->gid_index;
    auto fnSend = [&] {
        const int nRet = bCm ? cm_send_dest(my_dest, comm) : tcp_send_dest(my_dest, comm);
        // The callback runs only after a successful send, on the client before it waits for the
        // answer and on the server as the last step.
        if (nRet == 0 && comm->released != nullptr) comm->released();
        return nRet;
    };
    auto fnRecv = [&] { return bCm ? cm_recv_dest(rem_dest, comm) : ethernet_read_keys(rem_dest, comm); };
    // The client sends and then receives, while the server does the reverse. If both sides took
    // the same order with a receive first, each would wait for the other.
    if (bClient)
    {
        // The stamp is taken right before the send, so time spent waiting for the peer's record
        // does not fall between stamp and send.
        if (comm->release_stamp != nullptr) *comm->release_stamp = rdma_cycles_now();
        if (fnSend() != 0) return fputs(WriteMessage(true), stderr), 1;
        if (fnRecv() != 0) return fputs(ReadMessage(true), stderr), 1;
        return 0;
    }
    if (fnRecv() != 0) return fputs(ReadMessage(false), stderr), 1;
    if (comm->release_stamp != nullptr) *comm->release_stamp = rdma_cycles_now();
    if (fnSend() != 0) return fputs(WriteMessage(false), stderr), 1;
    return 0;
}

// Runs the final exchange with comm->closing set and clears the flag again whether or not the
// exchange worked. The socket is closed only on success and only when the channel is plain TCP;
// after a failure it stays open for the caller. Setting sockfd to -1 keeps a second call from
// closing a descriptor number that may have been reused.
int oob_exchange_dest_close(oob_comm* comm, qp_dest* my_dest, qp_dest* rem_dest)
{
    comm->closing = true;
    const int nRet = oob_exchange_dest(comm, my_dest, rem_dest);
    comm->closing = false;
    if (nRet != 0) return 1;
    if (!comm->oob_params->oob_over_cm && comm->oob_params->sockfd >= 0)
    {
        ::close(comm->oob_params->sockfd);
        comm->oob_params->sockfd = -1;
    }
    return 0;
}

// Copies the text into a buffer one byte longer, because the stored block need not end in a NUL
// and strtod needs one. An empty text yields 0, which is below every version threshold, so a peer
// whose version was never received is treated as the oldest.
double peer_version_number(const test_params* p)
{
    char ac[sizeof(p->peer_version) + 1] = {};
    memcpy(ac, p->peer_version, sizeof(p->peer_version));
    // A text that is no number ("nan", "inf") is no version: refused as the empty one is, on both
    // sides alike, instead of passing every comparison one way and failing it the other.
    const double d = strtod(ac, nullptr);
    return std::isfinite(d) ? d : 0;
}

constexpr size_t kRoleByte = 12;   // of the version block, behind any version text this program sends

void oob_exchange_version(oob_comm* comm, test_params* p)
{
    if (p->dont_xchg_versions) return;
    // The first exchange goes by who connected, so that it completes whatever the roles are; it
    // carries the role behind the version's text (a peer that sends none leaves the byte 0), so
    // that two sides of one role refuse at once instead of waiting on each other.
    char acMine[sizeof(p->version)] = {};
    memcpy(acMine, p->version, sizeof(acMine) - 1);
    // The role goes in only when the text ends before byte 12, so a NUL always separates the two
    // and a reader of the version string does not see the role letter.
    if (strlen(acMine) < kRoleByte) acMine[kRoleByte] = p->role == SERVER ? 'S' : 'C';
    char acPeer[sizeof(p->peer_version)] = {};
    const int nRet = OverCm(comm) ? CmExchangeBlock(comm, acMine, acPeer, sizeof(acMine), Connects(comm))
                                  : TcpExchangeBlock(comm, acMine, acPeer, sizeof(acMine), Connects(comm));
    if (nRet != 0) ExchangeFailed(" Failed to exchange data between server and clients\n");
    // The role byte is compared only if the peer's own text is short enough to leave it free. A
    // peer that sent 0 there matches neither 'S' nor 'C' and passes.
    if (strnlen(acPeer, kRoleByte) < kRoleByte && acPeer[kRoleByte] == acMine[kRoleByte] && acMine[kRoleByte] != '\0')
    {
        // Both would wait for the other to speak first, or both send figures nobody takes.
        fprintf(stderr, " Both sides are the test's %s: give --reversed to both sides or to neither\n",
                p->role == SERVER ? "server" : "client");
        rdma_exit(1);
    }
    acPeer[sizeof(acPeer) - 1] = '\0';
    memcpy(p->peer_version, acPeer, sizeof(acPeer));
}

void check_peer_version(test_params* p)
{
    // Without an exchange there is no peer version to judge.
    if (p->dont_xchg_versions) return;
    // "5.70" and the literal 5.7 convert to the same double, so a 5.70 peer is accepted. An empty
    // or unreadable version counts as 0 and is refused.
    if (peer_version_number(p) < 5.7)
    {
        fputs("Current implementation is not compatible with versions older than 5.70\n", stderr);
        rdma_exit(1);
    }
}

namespace
{
// The peer's page or cache-line size sizes the buffers this side allocates and fills: a value
// that no machine has is refused rather than believed.
uint32_t PeerSize(uint32_t nWire, uint32_t nMax, const char* pcWhat)
{
    const uint32_t n = be32toh(nWire);
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 6000 & 5999 is
    // not. Zero would pass that test too and is therefore excluded separately.
    if (n != 0 && n <= nMax && (n & (n - 1)) == 0) return n;
    fprintf(stderr, " The peer's %s %u is refused: it must be a power of two of at most %u bytes\n", pcWhat, n, nMax);
    rdma_exit(1);
}
}  // namespace

// Exchanges page size and then cache-line size, and keeps the larger of each pair, so both sides
// end with the same values. The order is part of the protocol, since the blocks carry no tag.
// Nothing is sent when versions are not exchanged or the peer is older than 5.32, so peer_version
// has to be filled in beforehand.
void oob_exchange_sys_info(oob_comm* comm, test_params* p)
{
    if (p->dont_xchg_versions || peer_version_number(p) < 5.32) return;
    uint32_t nMine = htobe32(static_cast<uint32_t>(p->page_size));
    uint32_t nPeer = 0;
    if (oob_exchange_block(comm, &nMine, &nPeer, sizeof(nMine)) != 0)
        ExchangeFailed(" Failed to exchange Page Size data between server and client\n");
    p->page_size = std::max(p->page_size, static_cast<int32_t>(PeerSize(nPeer, RDMA_PEER_PAGE_SIZE_MAX, "page size")));
    nMine = htobe32(static_cast<uint32_t>(p->cache_line_size));
    nPeer = 0;
    if (oob_exchange_block(comm, &nMine, &nPeer, sizeof(nMine)) != 0)
        ExchangeFailed(" Failed to exchange Cache Line Size data between server and client\n");
    p->cache_line_size =
        std::max(p->cache_line_size, static_cast<int32_t>(PeerSize(nPeer, RDMA_PEER_CACHE_LINE_MAX, "cache line size")));
    // Over the connection manager the context's buffer size follows the agreed page size, so this
    // must come after the maximum has been taken.
    if (comm->oob_params->oob_over_cm && comm->oob_ctx != nullptr)
        comm->oob_ctx->buffer_bytes = static_cast<uint64_t>(p->page_size);
}

int oob_agree_mtu_size(ibv_context* context, test_params* p, oob_comm* comm)
{
    return AgreeMtu(context, p, comm);
}

// Checks the link layer first and then applies the same MTU and size rules as oob_agree_mtu_size.
// The null channel skips the exchange, so the local MTU code stands.
int verify_link_and_mtu(ibv_context* context, test_params* p)
{
    if (check_link_layer(context, p) != 0) return 1;
    return AgreeMtu(context, p, nullptr);
}

// Swaps the results value by value in a fixed order, which both sides must follow because nothing
// on the wire names a value. A failed block ends the program, so on return rem holds all the
// exchanged figures.
void oob_exchange_results(oob_comm* comm, bw_results* my, bw_results* rem, float peer_version)
{
    auto fnU64 = [&](uint64_t nMine, uint64_t& nOut) {
        const uint64_t nWire = htobe64(nMine);
        uint64_t nPeer = 0;
        if (oob_exchange_block(comm, &nWire, &nPeer, sizeof(nWire)) != 0)
            ExchangeFailed(" Failed to exchange data between server and clients\n");
        nOut = be64toh(nPeer);
    };
    // The double's bit pattern travels as a 64-bit integer, so it gets the same big-endian
    // treatment and arrives without rounding.
    auto fnDouble = [&](double dMine, double& dOut) {
        uint64_t nBits;
        memcpy(&nBits, &dMine, sizeof(nBits));
        uint64_t nPeer = 0;
        fnU64(nBits, nPeer);
        memcpy(&dOut, &nPeer, sizeof(dOut));
    };
    fnU64(my->size, rem->size);
    // Peers before 5.33 use a 32-bit iteration count. The literal must be a float like the
    // parameter: 5.33 rounds down as a float, so against a double 5.33 a 5.33 peer would compare
    // as older.
    if (peer_version < 5.33f)
    {
        const uint32_t nWire = htobe32(static_cast<uint32_t>(my->iters));
        uint32_t nPeer = 0;
        if (oob_exchange_block(comm, &nWire, &nPeer, sizeof(nWire)) != 0)
            ExchangeFailed(" Failed to exchange data between server and clients\n");
        // The count is widened as a signed number, so 0xffffffff on the wire becomes -1 and then
        // the largest 64-bit value, not 4294967295.
        rem->iters = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(be32toh(nPeer))));
    }
    else
    {
        fnU64(my->iters, rem->iters);
    }
    fnDouble(my->bw_peak, rem->bw_peak);
    fnDouble(my->bw_avg, rem->bw_avg);
    fnDouble(my->msg_rate_avg, rem->msg_rate_avg);
    // Both sides need the same report_per_port setting, as the flag is not sent and decides
    // whether four more values follow.
    if (comm->oob_params->report_per_port)
    {
        fnDouble(my->bw_avg_port1, rem->bw_avg_port1);
        fnDouble(my->msg_rate_port1, rem->msg_rate_port1);
        fnDouble(my->bw_avg_port2, rem->bw_avg_port2);
        fnDouble(my->msg_rate_port2, rem->msg_rate_port2);
    }
}

// ---------------------------------------------------------------- GIDs and printing

int gid_is_ipv4(const uint8_t* g)
{
    // The pattern is an IPv4-mapped address, ::ffff:a.b.c.d, or the same under the multicast
    // prefix ff0e. The last four bytes are the IPv4 address itself and are not looked at.
    static const uint8_t anZero[4] = {0, 0, 0, 0};
    static const uint8_t anMapped[4] = {0, 0, 0xff, 0xff};
    static const uint8_t anPrefix[4] = {0xff, 0x0e, 0, 0};
    return memcmp(g + 4, anZero, 4) == 0 && memcmp(g + 8, anMapped, 4) == 0 &&
           (memcmp(g, anZero, 4) == 0 || memcmp(g, anPrefix, 4) == 0);
}

// Makes RoCE v2 beat v1 and either beat any other type when choose_gid_index compares two entries.
int gid_type_rank(uint32_t gid_type)
{
    return gid_type == IBV_GID_TYPE_ROCE_V2 ? 2 : gid_type == IBV_GID_TYPE_ROCE_V1 ? 1 : -1;
}

// Reverses the eight bytes by way of an integer. The result is a byte pattern rather than a usable
// number until it is swapped back: 1.0, or 0x3ff0000000000000, becomes 0x000000000000f03f.
double swap_double(double value)
{
    uint64_t nBits;
    memcpy(&nBits, &value, sizeof(nBits));
    nBits = __builtin_bswap64(nBits);
    double dOut;
    memcpy(&dOut, &nBits, sizeof(dOut));
    return dOut;
}

// Walks the table with c as the best entry so far. Address family decides first, following ipv6,
// and the RoCE type only between entries of one family; on a tie the lower index stays. With ipv6
// 0 and a table of IPv6 v1, IPv6 v2, IPv4 v1, IPv4 v2, c goes 0, 1, 2, 3. A table of length 1 or 0
// gives 0 without reading an entry.
int choose_gid_index(ibv_context* context, int ipv6, int gid_tbl_len, uint8_t port)
{
    if (gid_tbl_len == 1) return 0;
    int c = 0;
    for (int i = 1; i < gid_tbl_len; ++i)
    {
        ibv_gid stC{};
        ibv_gid stI{};
        // An unreadable GID gives up the whole search with -1, whereas a failed type query below
        // merely keeps the current choice.
        if (ibv_query_gid(context, port, c, &stC) != 0 || ibv_query_gid(context, port, i, &stI) != 0) return -1;
        const bool bC4 = gid_is_ipv4(stC.raw) != 0;
        const bool bI4 = gid_is_ipv4(stI.raw) != 0;
        if (bC4 != bI4)
        {
            if (ipv6 ? !bI4 : bI4) c = i;
            continue;
        }
        ibv_gid_entry stEc{};
        ibv_gid_entry stEi{};
        if (_ibv_query_gid_ex(context, port, static_cast<uint32_t>(c), &stEc, 0, sizeof(stEc)) != 0 ||
            _ibv_query_gid_ex(context, port, static_cast<uint32_t>(i), &stEi, 0, sizeof(stEi)) != 0)
            continue;
        if (gid_type_rank(stEi.gid_type) > gid_type_rank(stEc.gid_type)) c = i;
    }
    return c;
}

// Compares only whether each GID is IPv4-mapped; the RoCE version plays no part.
int gid_types_differ(const qp_dest* my_dest, const qp_dest* rem_dest)
{
    return (gid_is_ipv4(my_dest->gid) != 0) != (gid_is_ipv4(rem_dest->gid) != 0) ? 1 : 0;
}

void print_dest(const qp_dest* d, oob_comm* comm)
{
    const test_params* p = comm->oob_params;
    if (p->output != OUTPUT_FULL) return;
    const bool bRemote = p->side == 1;
    // A configured dlid replaces the peer's LID in the printed line only; the record keeps the
    // received one.
    const unsigned nLid = bRemote && p->dlid != 0 ? p->dlid : d->lid;
    printf(" %s address: LID %#04x QPN %#06x PSN %#06x", bRemote ? "remote" : "local", nLid, d->qpn, d->psn);
    if (p->verb == WRITE) printf(" RKey %#08x VAddr %#016llx", d->rkey, static_cast<unsigned long long>(d->vaddr));
    if (p->verb == READ)
    {
        printf(" OUT %#04x", d->max_outstanding_reads);
        printf(" RKey %#08x VAddr %#016llx", d->rkey, static_cast<unsigned long long>(d->vaddr));
    }
    if (p->is_xrc || p->conn_type == DC) printf(" SRQn %#08x", d->srqn);
    printf("\n");
    if (p->conn_type == RawEth) return;
    // The multicast label belongs to the receiving end: the remote record when this side is the
    // client, the local one when it is the server, and both in duplex. It also lets the line be
    // printed when gid_index is negative.
    const bool bMcast = p->mcast_group && ((bRemote && p->role == CLIENT) || (!bRemote && p->role == SERVER) || p->duplex);
    if (d->gid_index < 0 && !bMcast) return;
    const uint8_t* g = d->gid;
    printf(" %s: %02d:%02d:%02d:%02d:%02d:%02d:%02d:%02d:%02d:%02d:%02d:%02d:%02d:%02d:%02d:%02d\n", bMcast ? "MGID" : "GID",
           g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

// ---------------------------------------------------------------- local destination records

namespace
{
// The GID of one port: the given index, or the best one of the port's table. -1 when none can
// be read (the index is left as chosen).
int PortGid(ibv_context* context, test_params* p, uint8_t nPort, int32_t& nIndex, ibv_gid& stGid)
{
    ibv_port_attr stAttr{};
    if (ibv_query_port(context, nPort, reinterpret_cast<_compat_ibv_port_attr*>(&stAttr)) != 0)
    {
        fprintf(stderr, " Unable to query port %d attributes\n", nPort);
        return -1;
    }
    // nIndex refers to the field in test_params, so an automatic choice is stored there and
    // set_local_dest then copies it into the records.
    if (!p->gid_index_given) nIndex = choose_gid_index(context, p->ipv6, stAttr.gid_tbl_len, nPort);
    if (nIndex < 0 || ibv_query_gid(context, nPort, nIndex, &stGid) != 0) return -1;
    return 0;
}
}  // namespace

int set_local_dest(test_context* ctx, test_params* p, qp_dest* my_dest)
{
    srand48(static_cast<long>(time(nullptr)) * getpid());
    // In these modes the QPs form two halves, and each half is split between the ports on its own.
    // With 8 QPs on two ports, an unhalved run puts 4 to 7 on the second port; a halved one has m
    // 4 and s 2 and puts 2, 3, 6 and 7 there.
    const bool bHalves = (p->conn_type == DC || p->is_xrc) && (p->duplex || p->test_kind == KIND_LAT);
    int m = p->qp_count;
    int s = p->qp_count / 2;
    if (bHalves)
    {
        m = p->qp_count / 2;
        s = m / 2;
    }
    ibv_gid stGid1{};
    ibv_gid stGid2{};
    // A port whose GID cannot be had would leave the records unfilled and exchanged as zeros:
    // the step fails instead.
    if (p->gid_index != -1 && PortGid(ctx->context, p, p->ib_port, p->gid_index, stGid1) != 0) return -1;
    if (p->dualport && p->second_gid_index != -1 &&
        PortGid(ctx->context, p, p->second_ib_port, p->second_gid_index, stGid2) != 0)
        return -1;
    const uint64_t nSlot = std::max<uint64_t>(static_cast<uint64_t>(ctx->slot_stride), ctx->msg_size);
    for (int i = 0; i < p->qp_count; ++i)
    {
        // The test for m above 0 comes first because a single QP in halved mode gives m 0, and the
        // remainder would divide by zero.
        const bool bSecond = p->dualport && m > 0 && (i % m) >= s;
        qp_dest& d = my_dest[i];
        d.lid = port_lid(ctx->context, bSecond ? p->second_ib_port : p->ib_port);
        d.gid_index = bSecond ? p->second_gid_index : p->gid_index;
        d.qpn = ctx->qps[i]->qp_num;
        // A packet sequence number has 24 bits, which also fits the six hex digits of the key
        // line.
        d.psn = static_cast<uint32_t>(lrand48() & 0xffffff);
        d.rkey = ctx->mrs[i]->rkey;
        d.max_outstanding_reads = p->max_outstanding_reads;
        const auto nBase = reinterpret_cast<uintptr_t>(ctx->bufs[p->mr_per_qp ? i : 0]);
        // The advertised address skips the leading slots: one slot when each QP has its own
        // buffer, qp_count slots when all share the first. With 4 QPs sharing and a slot of 4096,
        // QP 1 gets the base plus 5 * 4096 = 20480.
        d.vaddr = p->mr_per_qp ? nBase + nSlot : nBase + nSlot * static_cast<uint64_t>(i + p->qp_count);
        memcpy(d.gid, bSecond ? stGid2.raw : stGid1.raw, sizeof(d.gid));
    }
    const bool bSrq = p->is_xrc || (p->conn_type == DC && p->role == SERVER && (p->duplex || p->test_kind == KIND_LAT));
    if (bSrq)
    {
        uint32_t nSrqn = 0;
        if (ctx->srq == nullptr || ibv_get_srq_num(ctx->srq, &nSrqn) != 0)
        {
            fputs("Couldn't get SRQ number\n", stderr);
            return 1;
        }
        // All QPs take their receives from the one shared queue, so every record carries the same
        // number.
        for (int i = 0; i < p->qp_count; ++i) my_dest[i].srqn = nSrqn;
    }
    return 0;
}
