/*
 * Builds Ethernet frames by hand for raw packet tests, together with the flow rules that steer
 * such frames to a receiver, and prints both. set_up_raw_flows makes the rules and fills the local
 * and remote addresses; fill_raw_packets then has build_raw_packet lay the headers one after
 * another in the send buffer. Headers are composed in small local arrays and moved through the
 * backend's copy hooks, so frame memory is not touched directly. IpGiven and PortsGiven decide
 * which headers exist for frames, rules and printing alike, which keeps their offsets in step.
 */
#include "rdmatest/RdmaRawEth.h"

#include "rdmatest/RdmaContext.h"
#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaMemory.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaVerbs.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Incremented once per frame when the VLAN priority cycles (vlan_pcp 8).
unsigned g_nRawVlanPcpCounter = 0;

// Copies from host memory into a frame. A missing backend or a missing hook falls back to memcpy,
// so callers may pass null for the backend.
void* CopyIn(mem_backend* pst, void* dst, const void* src, size_t n)
{
    return pst != nullptr && pst->copy_in != nullptr ? pst->copy_in(dst, src, n) : memcpy(dst, src, n);
}

// The opposite direction: brings frame bytes into host memory, where they can be parsed.
void* CopyOut(mem_backend* pst, void* dst, const void* src, size_t n)
{
    return pst != nullptr && pst->copy_out != nullptr ? pst->copy_out(dst, src, n) : memcpy(dst, src, n);
}

// Both ranges lie in frame memory here. The fallback is memmove, so they may overlap.
void* CopyWithin(mem_backend* pst, void* dst, const void* src, size_t n)
{
    return pst != nullptr && pst->copy_within != nullptr ? pst->copy_within(dst, src, n) : memmove(dst, src, n);
}

// Writes the high byte first, whatever the host's byte order: 0x0800 becomes 08 00. Going byte by
// byte also puts no alignment demand on pb.
void PutU16(uint8_t* pb, uint16_t n)
{
    pb[0] = static_cast<uint8_t>(n >> 8);
    pb[1] = static_cast<uint8_t>(n);
}

uint16_t GetU16(const uint8_t* pb)
{
    return static_cast<uint16_t>((pb[0] << 8) | pb[1]);
}

// One address is enough for an IP header, whereas PortsGiven below needs both ports before there
// is a transport header.
bool IpGiven(const test_params* p)
{
    return p->server_ip_given || p->client_ip_given;
}

bool PortsGiven(const test_params* p)
{
    return p->server_port_given && p->client_port_given;
}

// The rule builders use the result without a null check and set just the fields they match on.
// They count on the rest being zero, since a zero mask in a flow spec matches anything.
void* AllocRule(size_t n) { return rdma_calloc_or_exit(1, n); }

const char* ProtocolName(uint8_t n)
{
    return n == 17 ? "UDP" : n == 0 ? "EMPTY" : "TCP";
}

void PrintMac(const uint8_t* m)
{
    printf(" %02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
}

}  // namespace

// ---------------------------------------------------------------- headers

void build_eth_header(void* buf, const uint8_t* src_mac, const uint8_t* dst_mac, uint16_t eth_type, mem_backend* backend)
{
    // The parameters come source first, but on the wire the destination MAC leads. The 14 bytes
    // are put together locally so that the backend sees a single copy.
    uint8_t ab[14];
    memcpy(ab, dst_mac, 6);
    memcpy(ab + 6, src_mac, 6);
    PutU16(ab + 12, eth_type);
    CopyIn(backend, buf, ab, sizeof(ab));
}

// The Internet checksum: adds the big-endian 16-bit words, folds the carries back in and inverts.
// A sum of 0x2479C folds to 0x479E and gives 0xB861. An odd last byte would not be counted, so
// length should be even.
uint16_t ipv4_header_checksum(const void* header, size_t length)
{
    const auto* pb = static_cast<const uint8_t*>(header);
    uint32_t nSum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) nSum += GetU16(pb + i);
    while (nSum >> 16) nSum = (nSum & 0xffff) + (nSum >> 16);
    return static_cast<uint16_t>(~nSum);
}

// Writes a header without options to host memory. length is the IP total length, this header
// included, and both addresses must already be in network byte order because they are copied as
// they are.
void build_ipv4_header(void* header, uint32_t src_ip, uint32_t dst_ip, uint8_t protocol, uint16_t length, uint8_t ttl, int tos)
{
    uint8_t ab[RAW_ETH_IPV4_HEADER_BYTES] = {};
    // Version 4 and a header length of 5 words, which is 20 bytes.
    ab[0] = 0x45;
    // A tos of -1 means that none was set, and the field is then zero.
    ab[1] = tos == -1 ? 0 : static_cast<uint8_t>(tos);
    PutU16(ab + 2, length);
    ab[8] = ttl;
    ab[9] = protocol;
    memcpy(ab + 12, &src_ip, 4);
    memcpy(ab + 16, &dst_ip, 4);
    // Must come last: the sum covers the other fields and has to be taken while bytes 10 and 11
    // are still zero.
    PutU16(ab + 10, ipv4_header_checksum(ab, sizeof(ab)));
    memcpy(header, ab, sizeof(ab));
}

// The protocol argument is ignored; the next header comes from tcp_udp and tcp. pkt_size includes
// these 40 bytes, so 1482 is written as a payload length of 1442. IPv6 has no header checksum to
// fill.
void build_ipv6_header(void* header, const uint8_t* src_ip, const uint8_t* dst_ip, uint8_t /*protocol*/, uint32_t pkt_size,
                       uint8_t hop_limit, int tcp_udp, int tcp)
{
    uint8_t ab[RAW_ETH_IPV6_HEADER_BYTES] = {};
    ab[0] = 0x60;
    // The payload is everything after this header, transport header included.
    PutU16(ab + 4, static_cast<uint16_t>(pkt_size - RAW_ETH_IPV6_HEADER_BYTES));
    // 59 is the IPv6 value for no next header, used when no transport header follows.
    ab[6] = tcp_udp ? (tcp ? 6 : 17) : 59;
    ab[7] = hop_limit;
    memcpy(ab + 8, src_ip, 16);
    memcpy(ab + 24, dst_ip, 16);
    memcpy(header, ab, sizeof(ab));
}

// size counts from the start of a 20-byte IP header, so 1482 gives a UDP length of 1462. A caller
// with a longer IP header has to take off the difference first. The checksum bytes stay zero.
void build_udp_header(void* header, int src_port, int dst_port, uint32_t size)
{
    uint8_t ab[RAW_ETH_UDP_HEADER_BYTES] = {};
    PutU16(ab, static_cast<uint16_t>(src_port));
    PutU16(ab + 2, static_cast<uint16_t>(dst_port));
    PutU16(ab + 4, static_cast<uint16_t>(size - RAW_ETH_IPV4_HEADER_BYTES));
    memcpy(header, ab, sizeof(ab));
}

// Writes a bare 20-byte header for traffic that belongs to no connection: sequence numbers, flags
// and checksum stay zero.
void build_tcp_header(void* header, int src_port, int dst_port)
{
    uint8_t ab[RAW_ETH_TCP_HEADER_BYTES] = {};
    PutU16(ab, static_cast<uint16_t>(src_port));
    PutU16(ab + 2, static_cast<uint16_t>(dst_port));
    // The upper four bits hold the header length in words: 5 words, or 20 bytes.
    ab[12] = 0x50;
    PutU16(ab + 14, 8192);
    memcpy(header, ab, sizeof(ab));
}

// An explicit type wins, then the IP version. With neither, the field carries a length, as
// Ethernet reads values up to 1500: an untagged message of 64 bytes gives 46, a tagged one 42.
uint16_t raw_eth_type(const test_params* p, uint64_t msg_size)
{
    if (p->ethertype_given) return p->ethertype;
    if (IpGiven(p)) return p->raw_ipv6 ? 0x86DD : 0x0800;
    return static_cast<uint16_t>(msg_size - (p->vlan_en ? 22 : 18));
}

// Without both ports the result is 0, which also goes into the IPv4 protocol field.
int raw_eth_protocol(const test_params* p)
{
    return PortsGiven(p) ? (p->tcp ? 6 : 17) : 0;
}

// Writes the headers from buf onwards and leaves the payload as it is. length is counted from the
// start of the IP header, and buf needs room for all the headers that p selects. flow_index tells
// flows apart by their ports.
void build_raw_packet(void* buf, const raw_eth_addr* local, const raw_eth_addr* remote, test_params* p, mem_backend* backend,
                      uint16_t eth_type, int protocol, int print, uint32_t length, int flow_index)
{
    auto* pb = static_cast<uint8_t*>(buf);
    build_eth_header(pb, local->mac, remote->mac, eth_type, backend);
    size_t nOff = 14;
    if (p->vlan_en)
    {
        unsigned nPriority;
        // A priority from 0 to 7 is used as given. With 8 the process-wide counter steps before it
        // is read, so from zero the tagged frames get 1, 2 and so on up to 7, then 0.
        if (p->vlan_pcp >= 0 && p->vlan_pcp <= 7)
        {
            nPriority = static_cast<unsigned>(p->vlan_pcp);
        }
        else
        {
            if (p->vlan_pcp == 8) ++g_nRawVlanPcpCounter;
            else g_nRawVlanPcpCounter = static_cast<unsigned>(p->vlan_pcp);
            nPriority = g_nRawVlanPcpCounter & 7;
        }
        uint8_t abTag[4];
        PutU16(abTag, 0x8100);
        // The priority fills the top three bits and the VLAN ID is 1: priority 5 gives 0xA001.
        PutU16(abTag + 2, static_cast<uint16_t>((nPriority << 13) | 1));
        // The EtherType has to move from offset 12 to 16 before the tag is written over its old
        // place. In the other order the tag's own 0x8100 would be copied as the type.
        CopyWithin(backend, pb + 16, pb + 12, 2);
        CopyIn(backend, pb + 12, abTag, sizeof(abTag));
        nOff = 18;
    }
    if (IpGiven(p))
    {
        if (p->raw_ipv6)
        {
            uint8_t ab[RAW_ETH_IPV6_HEADER_BYTES];
            build_ipv6_header(ab, local->ipv6, remote->ipv6, static_cast<uint8_t>(protocol), length,
                              static_cast<uint8_t>(p->hop_limit), PortsGiven(p), p->tcp);
            CopyIn(backend, pb + nOff, ab, sizeof(ab));
            nOff += sizeof(ab);
        }
        else
        {
            uint8_t ab[RAW_ETH_IPV4_HEADER_BYTES];
            build_ipv4_header(ab, local->ip, remote->ip, static_cast<uint8_t>(protocol), static_cast<uint16_t>(length),
                              static_cast<uint8_t>(p->hop_limit), p->tos);
            CopyIn(backend, pb + nOff, ab, sizeof(ab));
            nOff += sizeof(ab);
        }
    }
    if (PortsGiven(p))
    {
        // Both ports move by the flow number, in the same way as the rules made by
        // set_up_raw_flows, so flow f meets rule f.
        const int nSrc = local->port + flow_index;
        const int nDst = remote->port + flow_index;
        if (p->tcp)
        {
            uint8_t ab[RAW_ETH_TCP_HEADER_BYTES];
            build_tcp_header(ab, nSrc, nDst);
            CopyIn(backend, pb + nOff, ab, sizeof(ab));
        }
        else
        {
            // The UDP length counts from the end of the IP header: 20 bytes less again for IPv6.
            uint8_t ab[RAW_ETH_UDP_HEADER_BYTES];
            // For an IPv6 length of 1482 this passes 1462, and build_udp_header takes off another
            // 20, leaving 1442, the same as the IPv6 payload length.
            const uint32_t nSize = IpGiven(p) && p->raw_ipv6 ? length - RAW_ETH_IPV4_HEADER_BYTES : length;
            build_udp_header(ab, nSrc, nDst, nSize);
            CopyIn(backend, pb + nOff, ab, sizeof(ab));
        }
    }
    // Runs after the last header is in place, because the printer reads the finished frame back
    // from memory.
    if (print == 1 && p->output == OUTPUT_FULL) print_raw_packet(buf, p, backend);
}

// Gives each flow its own region of flow_region_bytes, one after another in buf. The bandwidth and
// latency-under-load kinds fill a region with frames, a latency run puts one frame at its start,
// and other kinds leave buf untouched. buf must hold flows * flow_region_bytes.
void fill_raw_frames(test_params* p, mem_backend* backend, void* buf, uint64_t flow_region_bytes, uint64_t msg_size,
                     int cache_line, const raw_eth_addr* local, const raw_eth_addr* remote)
{
    const uint16_t nType = raw_eth_type(p, msg_size);
    const int nProtocol = raw_eth_protocol(p);
    auto* pb = static_cast<uint8_t*>(buf);
    if (p->test_kind == KIND_BW || p->test_kind == KIND_LAT_UNDER_LOAD)
    {
        const uint64_t nLine = cache_line > 0 ? static_cast<uint64_t>(cache_line) : 64;
        // Rounds the message up to whole cache lines, so that each frame starts on a line boundary
        // relative to its region: 100 bytes with 64-byte lines step by 128. The lower bound of one
        // line keeps the loop below moving even for a message of 0 bytes.
        const uint64_t nStep = std::max<uint64_t>((msg_size + nLine - 1) / nLine * nLine, nLine);
        const auto nLength = static_cast<uint32_t>(msg_size - (p->vlan_en ? 22 : 18));
        for (int f = 0; f < p->flows; ++f)
        {
            uint8_t* pbRegion = pb + static_cast<uint64_t>(f) * flow_region_bytes;
            // A frame is written only if it fits whole. A region of 4096 bytes with 100-byte
            // messages and a step of 128 holds 32 frames, the last at 3968. Just the first frame
            // of each flow asks to be printed.
            for (uint64_t nOff = 0; nOff + msg_size <= flow_region_bytes; nOff += nStep)
                build_raw_packet(pbRegion + nOff, local, remote, p, backend, nType, nProtocol, nOff == 0 ? 1 : 0, nLength, f);
        }
    }
    else if (p->test_kind == KIND_LAT)
    {
        for (int f = 0; f < p->flows; ++f)
            build_raw_packet(pb + static_cast<uint64_t>(f) * flow_region_bytes, local, remote, p, backend, nType, nProtocol, 1,
                             static_cast<uint32_t>(msg_size - 18), f);
    }
}

// The region size, message size and cache line come from the context, so they must be set before
// this call.
void fill_raw_packets(test_context* ctx, test_params* p, void* buf, const raw_eth_addr* local, const raw_eth_addr* remote)
{
    fill_raw_frames(p, ctx->memory, buf, ctx->flow_region_bytes, ctx->msg_size, ctx->cache_line, local, remote);
}

// ---------------------------------------------------------------- flow rules

int flow_rule_size(const test_params* p, int ip_present, int tcp_udp_present)
{
    // Verbs expects the specs packed directly behind the attribute header. This sum has to cover
    // the same specs that build_flow_rule writes, or that function would run past its allocation.
    size_t n = sizeof(ibv_flow_attr) + sizeof(ibv_flow_spec_eth);
    if (ip_present) n += p->raw_ipv6 ? sizeof(ibv_flow_spec_ipv6) : sizeof(ibv_flow_spec_ipv4_ext);
    if (tcp_udp_present) n += sizeof(ibv_flow_spec_tcp_udp);
    return static_cast<int>(n);
}

// Allocates one rule and hands it to the caller through *rule. The specs follow in a fixed order,
// Ethernet, IP, then ports, and print_flow_spec reads them back in that order. A server matches
// first_port as the destination and second_port as the source; other roles swap the two.
void build_flow_rule(ibv_flow_attr** rule, test_params* p, int first_port, int second_port)
{
    const bool bIp = IpGiven(p);
    const bool bPorts = PortsGiven(p);
    const int nSize = flow_rule_size(p, bIp, bPorts);
    auto* pb = static_cast<uint8_t*>(AllocRule(static_cast<size_t>(nSize)));
    auto* pstAttr = reinterpret_cast<ibv_flow_attr*>(pb);
    pstAttr->size = static_cast<uint16_t>(nSize);
    pstAttr->priority = 0;
    // Must agree with the specs written below, because the driver walks that many entries behind
    // the header.
    pstAttr->num_of_specs = static_cast<uint8_t>(1 + (bIp ? 1 : 0) + (bPorts ? 1 : 0));
    pstAttr->port = p->ib_port;
    pstAttr->flags = 0;
    size_t nOff = sizeof(ibv_flow_attr);

    auto* pstEth = reinterpret_cast<ibv_flow_spec_eth*>(pb + nOff);
    pstEth->type = IBV_FLOW_SPEC_ETH;
    pstEth->size = sizeof(ibv_flow_spec_eth);
    // Incoming frames carry this side's own MAC as their destination, hence source_mac under
    // dst_mac.
    memcpy(pstEth->val.dst_mac, p->source_mac, 6);
    memset(pstEth->mask.dst_mac, 0xff, 6);
    // Without an explicit type the mask stays zero and frames of any EtherType match.
    if (p->ethertype_given)
    {
        pstEth->val.ether_type = htons(p->ethertype);
        pstEth->mask.ether_type = 0xffff;
    }
    nOff += sizeof(ibv_flow_spec_eth);

    const bool bServer = p->role == SERVER;
    if (bIp && p->raw_ipv6)
    {
        auto* pst = reinterpret_cast<ibv_flow_spec_ipv6*>(pb + nOff);
        pst->type = IBV_FLOW_SPEC_IPV6;
        pst->size = sizeof(ibv_flow_spec_ipv6);
        // For a role other than SERVER the spec keeps just its type and size. Its zero masks then
        // leave the addresses unchecked.
        if (bServer)
        {
            memcpy(pst->val.src_ip, p->client_ipv6, 16);
            memcpy(pst->val.dst_ip, p->server_ipv6, 16);
            memset(pst->mask.src_ip, 0xff, 16);
            memset(pst->mask.dst_ip, 0xff, 16);
            if (p->tos != -1)
            {
                pst->val.traffic_class = static_cast<uint8_t>(p->tos);
                pst->mask.traffic_class = 0xff;
            }
            if (p->flow_label != 0)
            {
                pst->val.flow_label = htonl(static_cast<uint32_t>(p->flow_label));
                // The flow label is 20 bits wide, so the mask covers the low 20 bits of the word
                // in network order.
                pst->mask.flow_label = htonl(0x000FFFFF);
            }
        }
        nOff += sizeof(ibv_flow_spec_ipv6);
    }
    else if (bIp)
    {
        auto* pst = reinterpret_cast<ibv_flow_spec_ipv4_ext*>(pb + nOff);
        pst->type = IBV_FLOW_SPEC_IPV4_EXT;
        pst->size = sizeof(ibv_flow_spec_ipv4_ext);
        if (bServer)
        {
            // No byte swap: the parameters already hold these addresses in network order, and
            // build_ipv4_header copies them into frames the same way.
            pst->val.src_ip = p->client_ip;
            pst->val.dst_ip = p->server_ip;
            pst->mask.src_ip = 0xffffffff;
            pst->mask.dst_ip = 0xffffffff;
            if (p->tos != -1)
            {
                pst->val.tos = static_cast<uint8_t>(p->tos);
                pst->mask.tos = 0xff;
            }
        }
        nOff += sizeof(ibv_flow_spec_ipv4_ext);
    }
    if (bPorts)
    {
        auto* pst = reinterpret_cast<ibv_flow_spec_tcp_udp*>(pb + nOff);
        pst->type = p->tcp ? IBV_FLOW_SPEC_TCP : IBV_FLOW_SPEC_UDP;
        pst->size = sizeof(ibv_flow_spec_tcp_udp);
        // The server sees the client's frames, so its own port is the destination. The other side
        // sees the replies with the two ports exchanged.
        const int nDst = bServer ? first_port : second_port;
        const int nSrc = bServer ? second_port : first_port;
        pst->val.dst_port = htons(static_cast<uint16_t>(nDst));
        pst->val.src_port = htons(static_cast<uint16_t>(nSrc));
        pst->mask.dst_port = 0xffff;
        pst->mask.src_port = 0xffff;
    }
    *rule = pstAttr;
}

// Builds one flat table of qp_count * count rules, grouped by QP: with 2 QPs and a count of 3, QP
// 1 owns entries 3 to 5. The table and each rule in it are separate allocations that pass to the
// caller.
void build_raw_flows(ibv_flow_attr*** rules, test_params* p, int count)
{
    const int nTotal = p->qp_count * count;
    // Asks for at least one pointer, so a total of zero does not become a zero-sized allocation.
    auto** ppst = static_cast<ibv_flow_attr**>(AllocRule(sizeof(ibv_flow_attr*) * static_cast<size_t>(nTotal > 0 ? nTotal : 1)));
    int nA = 0;
    int nB = 0;
    int nRemembered = 0;
    for (int q = 0, nRule = 0; q < p->qp_count; ++q)
    {
        for (int j = 0; j < count; ++j, ++nRule)
        {
            build_flow_rule(&ppst[nRule], p, nA, nB);
            if (j <= 65536 - p->server_port)
            {
                nA = p->local_port + j;
                nB = p->remote_port;
                nRemembered = j;
            }
            else
            {
                nA = p->local_port;
                nB = p->remote_port + j - nRemembered;
            }
        }
    }
    *rules = ppst;
}

// Prepares the receiving side for a server and the sending side for a client; duplex does both. A
// one-way client leaves *rules unwritten, and a one-way server leaves local and remote unwritten,
// so the caller should set them beforehand.
void set_up_raw_flows(ibv_flow_attr*** rules, test_params* p, raw_eth_addr* local, raw_eth_addr* remote)
{
    if (p->role == SERVER || p->duplex)
    {
        auto** ppst = static_cast<ibv_flow_attr**>(AllocRule(sizeof(ibv_flow_attr*) * static_cast<size_t>(p->flows > 0 ? p->flows : 1)));
        // One rule per flow, with both ports moved by the flow number: a server port of 5000 gives
        // 5003 for flow 3.
        for (int i = 0; i < p->flows; ++i) build_flow_rule(&ppst[i], p, p->server_port + i, p->client_port + i);
        *rules = ppst;
    }
    if (p->role == CLIENT || p->duplex)
    {
        memcpy(local->mac, p->source_mac, 6);
        memcpy(remote->mac, p->dest_mac, 6);
        const bool bClient = p->role == CLIENT;
        // The local IP is copied only if it was given, otherwise the value the caller left in
        // local stands. The remote IP is copied in either case.
        const int nLocalGiven = bClient ? p->client_ip_given : p->server_ip_given;
        if (p->raw_ipv6)
        {
            if (nLocalGiven) memcpy(local->ipv6, bClient ? p->client_ipv6 : p->server_ipv6, 16);
            memcpy(remote->ipv6, bClient ? p->server_ipv6 : p->client_ipv6, 16);
        }
        else
        {
            if (nLocalGiven) local->ip = bClient ? p->client_ip : p->server_ip;
            remote->ip = bClient ? p->server_ip : p->client_ip;
        }
        local->port = bClient ? p->client_port : p->server_port;
        remote->port = bClient ? p->server_port : p->client_port;
    }
}

// ---------------------------------------------------------------- tables

void print_eth_header(void* frame, mem_backend* backend)
{
    // Expects an untagged frame, with the type at offset 12. A tagged one would show its tag as
    // the type.
    if (frame == nullptr)
    {
        fputs("ETH_header pointer is Null\n", stderr);
        return;
    }
    uint8_t ab[14];
    CopyOut(backend, ab, frame, sizeof(ab));
    const uint16_t nType = GetU16(ab + 12);
    printf("**raw ethernet header****************************************\n");
    printf("--------------------------------------------------------------\n");
    printf("| Dest MAC         | Src MAC          | Packet Type          |\n");
    printf("|------------------------------------------------------------|\n");
    printf("|");
    PrintMac(ab);
    printf("|");
    PrintMac(ab + 6);
    printf("|");
    // A type field that carries a length, as raw_eth_type gives without IP, also prints as
    // DEFAULT.
    printf("%-22s|\n", nType == 0x0800 ? "IPv4" : nType == 0x86DD ? "IPv6" : "DEFAULT");
    printf("|------------------------------------------------------------|\n");
}

void print_eth_header_vlan(void* frame, mem_backend* backend)
{
    if (frame == nullptr)
    {
        fputs("ETH_header pointer is Null\n", stderr);
        return;
    }
    uint8_t ab[18];
    CopyOut(backend, ab, frame, sizeof(ab));
    // Joins the tag's two halves for display: 0x8100 and 0xA001 print as 0x8100a001. The real type
    // follows at offset 16.
    const uint32_t nTag = (static_cast<uint32_t>(GetU16(ab + 12)) << 16) | GetU16(ab + 14);
    const uint16_t nType = GetU16(ab + 16);
    printf("**raw ethernet header****************************************\n");
    printf("----------------------------------------------------------------------------\n");
    printf("| Dest MAC         | Src MAC          |    vlan tag    |   Packet Type     |\n");
    printf("|--------------------------------------------------------------------------|\n");
    printf("|");
    PrintMac(ab);
    printf("|");
    PrintMac(ab + 6);
    printf("|");
    printf("   0x%08x   ", nTag);
    printf("|");
    printf("%-19s|\n", nType == 0x0800 ? "IP" : "DEFAULT");
    printf("|--------------------------------------------------------------------------|\n");
}

// Reads with a plain memcpy, so the header must lie in host memory; print_raw_packet copies it out
// of the frame first. The same holds for the three printers below.
void print_ipv4_header(const void* header)
{
    if (header == nullptr)
    {
        fputs("IP_V4_header pointer is Null\n", stderr);
        return;
    }
    uint8_t ab[RAW_ETH_IPV4_HEADER_BYTES];
    memcpy(ab, header, sizeof(ab));
    char acSrc[INET_ADDRSTRLEN] = {};
    char acDst[INET_ADDRSTRLEN] = {};
    // inet_ntop takes the bytes in network order, just as they stand in the header.
    inet_ntop(AF_INET, ab + 12, acSrc, sizeof(acSrc));
    inet_ntop(AF_INET, ab + 16, acDst, sizeof(acDst));
    printf("**IP header**************\n");
    printf("|-----------------------|\n");
    printf("|Version   |%-12d|\n", ab[0] >> 4);
    // Counted in 4-byte words, so a header from build_ipv4_header shows 5.
    printf("|Ihl       |%-12d|\n", ab[0] & 0xf);
    printf("|TOS       |%-12d|\n", ab[1]);
    printf("|TOT LEN   |%-12d|\n", GetU16(ab + 2));
    printf("|ID        |%-12d|\n", GetU16(ab + 4));
    printf("|Frag      |%-12d|\n", GetU16(ab + 6));
    printf("|TTL       |%-12d|\n", ab[8]);
    printf("|protocol  |%-12s|\n", ProtocolName(ab[9]));
    printf("|Check sum |%-12X|\n", GetU16(ab + 10));
    printf("|Source IP |%-12s|\n", acSrc);
    printf("|Dest IP   |%-12s|\n", acDst);
    printf("|-----------------------|\n");
}

void print_ipv6_header(const void* header)
{
    if (header == nullptr)
    {
        fputs("IP_V6_header pointer is Null\n", stderr);
        return;
    }
    uint8_t ab[RAW_ETH_IPV6_HEADER_BYTES];
    memcpy(ab, header, sizeof(ab));
    char acSrc[INET6_ADDRSTRLEN] = {};
    char acDst[INET6_ADDRSTRLEN] = {};
    // The source address fills bytes 8 to 23 and the destination bytes 24 to 39.
    inet_ntop(AF_INET6, ab + 8, acSrc, sizeof(acSrc));
    inet_ntop(AF_INET6, ab + 24, acDst, sizeof(acDst));
    printf("***************IPv6 header*************\n");
    printf("|-------------------------------------|\n");
    printf("|Version   |%-26d|\n", ab[0] >> 4);
    printf("|Hop Limit |%-26d|\n", ab[7]);
    printf("|protocol  |%-26s|\n", ProtocolName(ab[6]));
    printf("|Source IP |%-26s|\n", acSrc);
    printf("|Dest IP   |%-26s|\n", acDst);
    printf("|-------------------------------------|\n");
}

void print_udp_header(const void* header)
{
    if (header == nullptr)
    {
        fputs("udp_header pointer is Null\n", stderr);
        return;
    }
    uint8_t ab[RAW_ETH_UDP_HEADER_BYTES];
    memcpy(ab, header, sizeof(ab));
    printf("**UDP header***********\n");
    printf("|---------------------|\n");
    printf("|Src  Port |%-10d|\n", GetU16(ab));
    printf("|Dest Port |%-10d|\n", GetU16(ab + 2));
    // The UDP length covers its own 8-byte header as well as the data.
    printf("|Len       |%-10d|\n", GetU16(ab + 4));
    printf("|check sum |%-10d|\n", GetU16(ab + 6));
    printf("|---------------------|\n");
}

void print_tcp_header(const void* header)
{
    if (header == nullptr)
    {
        fputs("tcp_header pointer is Null\n", stderr);
        return;
    }
    uint8_t ab[RAW_ETH_TCP_HEADER_BYTES];
    memcpy(ab, header, sizeof(ab));
    printf("**TCP header***********\n");
    printf("|---------------------|\n");
    printf("|Src  Port |%-10d|\n", GetU16(ab));
    printf("|Dest Port |%-10d|\n", GetU16(ab + 2));
    // In 4-byte words, so 5 stands for a header of 20 bytes.
    printf("|offset    |%-10d|\n", ab[12] >> 4);
    printf("|window    |%-10d|\n", GetU16(ab + 14));
    printf("|---------------------|\n");
}

// Finds the headers from p and not from the bytes, so p must hold the settings the frame was built
// with. Nothing is printed below full output.
void print_raw_packet(void* frame, test_params* p, mem_backend* backend)
{
    if (frame == nullptr)
    {
        fputs("pkt is null:error happened can't print packet", stderr);
        return;
    }
    if (p->output != OUTPUT_FULL) return;
    // The caller picks the printer. It has to suit vlan_en, because the offset below follows
    // vlan_en whichever printer ran.
    if (p->eth_header_printer != nullptr) p->eth_header_printer(frame, backend);
    // The IP header follows the tag when there is one.
    size_t nOff = p->vlan_en ? 18 : 14;
    // Sized for the IPv6 header, the longest of those copied here, and reused for the transport
    // header.
    uint8_t ab[RAW_ETH_IPV6_HEADER_BYTES];
    auto* pb = static_cast<uint8_t*>(frame);
    if (IpGiven(p))
    {
        const size_t nLen = p->raw_ipv6 ? RAW_ETH_IPV6_HEADER_BYTES : RAW_ETH_IPV4_HEADER_BYTES;
        CopyOut(backend, ab, pb + nOff, nLen);
        if (p->raw_ipv6) print_ipv6_header(ab);
        else print_ipv4_header(ab);
        nOff += nLen;
    }
    if (PortsGiven(p))
    {
        CopyOut(backend, ab, pb + nOff, p->tcp ? RAW_ETH_TCP_HEADER_BYTES : RAW_ETH_UDP_HEADER_BYTES);
        if (p->tcp) print_tcp_header(ab);
        else print_udp_header(ab);
    }
}

// Walks the specs in the order build_flow_rule laid them down. Which ones exist is taken from p,
// not from num_of_specs, so p must be unchanged since the rule was built.
void print_flow_spec(const ibv_flow_attr* rule, test_params* p)
{
    if (rule == nullptr)
    {
        fputs("error : flow rule is NULL", stderr);
        return;
    }
    if (p->output != OUTPUT_FULL) return;
    const auto* pb = reinterpret_cast<const uint8_t*>(rule);
    size_t nOff = sizeof(ibv_flow_attr);
    ibv_flow_spec_eth stEth;
    memcpy(&stEth, pb + nOff, sizeof(stEth));
    nOff += sizeof(stEth);
    const uint8_t* m = stEth.val.dst_mac;
    printf("MAC attached  : %02X:%02X:%02X:%02X:%02X:%02X\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    if (IpGiven(p))
    {
        char acDst[INET6_ADDRSTRLEN] = {};
        char acSrc[INET6_ADDRSTRLEN] = {};
        if (p->raw_ipv6)
        {
            ibv_flow_spec_ipv6 st;
            memcpy(&st, pb + nOff, sizeof(st));
            inet_ntop(AF_INET6, st.val.dst_ip, acDst, sizeof(acDst));
            inet_ntop(AF_INET6, st.val.src_ip, acSrc, sizeof(acSrc));
            nOff += sizeof(st);
        }
        else
        {
            ibv_flow_spec_ipv4_ext st;
            memcpy(&st, pb + nOff, sizeof(st));
            inet_ntop(AF_INET, &st.val.dst_ip, acDst, sizeof(acDst));
            inet_ntop(AF_INET, &st.val.src_ip, acSrc, sizeof(acSrc));
            nOff += sizeof(st);
        }
        // One given address already puts an IP spec in the rule, so nOff moves past it either way.
        // The addresses are shown only when both were given.
        if (p->server_ip_given && p->client_ip_given)
        {
            printf("spec_info - dst_ip   : %s\n", acDst);
            printf("spec_info - src_ip   : %s\n", acSrc);
        }
    }
    if (PortsGiven(p))
    {
        ibv_flow_spec_tcp_udp st;
        memcpy(&st, pb + nOff, sizeof(st));
        printf("spec_info - dst_port : %d\n", ntohs(st.val.dst_port));
        printf("spec_info - src_port : %d\n", ntohs(st.val.src_port));
    }
}
