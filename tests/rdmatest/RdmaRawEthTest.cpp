// Raw Ethernet frames and flow-steering rules, checked byte by byte against the wire formats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "RdmaTestSupport.h"
#include "rdmatest/RdmaMemory.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaRawEth.h"
#include "rdmatest/RdmaVerbs.h"

namespace {

using testing::HasSubstr;

// Puts the high byte first by hand, so a wire field reads the same on any host and at an odd
// address: bytes 0x08, 0x00 give 0x0800.
uint16_t U16(const uint8_t* pb) { return static_cast<uint16_t>((pb[0] << 8) | pb[1]); }

// A raw Ethernet client with both MACs, as the parser leaves it.
test_params RawParams()
{
    // Value-initialized, so what is not set here is zero: no VLAN tag, no TCP, no IPv6, no
    // ethertype, and no IP address or port given. The tests switch these on one at a time.
    test_params p{};
    p.conn_type = RawEth;
    p.role = CLIENT;
    p.test_kind = KIND_BW;
    p.qp_count = 1;
    p.flows = 1;
    p.ib_port = 1;
    p.hop_limit = 64;
    p.tos = -1;
    p.output = OUTPUT_BANDWIDTH;
    p.eth_header_printer = print_eth_header;
    // The two addresses differ in their last byte, 1 for the source and 2 for the destination, so
    // a swap of the two shows up in the checks.
    const uint8_t abSrc[6] = {0x02, 0, 0, 0, 0, 1};
    const uint8_t abDst[6] = {0x02, 0, 0, 0, 0, 2};
    memcpy(p.source_mac, abSrc, 6);
    memcpy(p.dest_mac, abDst, 6);
    return p;
}

void GiveIpv4AndPorts(test_params& p)
{
    // Each given flag stands apart from its value. A test can clear a flag later to drop the IP or
    // port part while the value stays in place.
    p.server_ip_given = p.client_ip_given = 1;
    // inet_pton stores network byte order, while the ports below are plain host-order numbers.
    inet_pton(AF_INET, "10.0.0.1", &p.server_ip);
    inet_pton(AF_INET, "10.0.0.2", &p.client_ip);
    p.server_port_given = p.client_port_given = 1;
    p.server_port = 5000;
    p.client_port = 6000;
}

// Builds one frame of the message size through the host back-end, as the client sends it.
std::vector<uint8_t> Frame(test_params& p, uint64_t nMsgSize, int nFlow = 0)
{
    // The null first argument asks for no flow rules; this call serves to fill the two address
    // records that the packet builder reads next.
    raw_eth_addr stLocal{};
    raw_eth_addr stRemote{};
    set_up_raw_flows(nullptr, &p, &stLocal, &stRemote);
    // The 0xee filler marks bytes the builder did not touch, which lets a test tell headers from
    // payload.
    std::vector<uint8_t> v(nMsgSize, 0xee);
    mem_backend* pstBackend = host_mem_ops(&p);
    build_raw_packet(v.data(), &stLocal, &stRemote, &p, pstBackend, raw_eth_type(&p, nMsgSize), raw_eth_protocol(&p), 0,
                     static_cast<uint32_t>(nMsgSize - (p.vlan_en ? 22 : 18)), nFlow);
    // The back-end belongs to this one call and is released through its own function pointer
    // before the frame is returned.
    pstBackend->backend_destroy(pstBackend);
    return v;
}

TEST(RdmaRawEth, Ipv4UdpFrame)
{
    test_params p = RawParams();
    GiveIpv4AndPorts(p);
    // A frame whose IP part is 1000 bytes: message size 1018.
    const std::vector<uint8_t> v = Frame(p, 1018, 3);
    // The destination MAC comes first on the wire, then the source, so the expected bytes end in 2
    // and then in 1.
    EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.begin() + 12),
              (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1}));
    EXPECT_EQ(U16(&v[12]), 0x0800);
    const uint8_t* pbIp = &v[14];
    // Version 4 in the high half and a header length of 5 words in the low half, which is 20
    // bytes; the UDP header is therefore sought at pbIp + 20.
    EXPECT_EQ(pbIp[0], 0x45);
    EXPECT_EQ(U16(pbIp + 2), 1000);
    EXPECT_EQ(pbIp[8], 64);
    EXPECT_EQ(pbIp[9], 17);
    // The header with its checksum sums to 0xFFFF: the complement is 0.
    EXPECT_EQ(ipv4_header_checksum(pbIp, 20), 0);
    // Shows that the checksum field was really filled in, not left at zero.
    EXPECT_NE(U16(pbIp + 10), 0);
    const uint8_t* pbUdp = pbIp + 20;
    EXPECT_EQ(U16(pbUdp), 6003);       // client port + flow
    EXPECT_EQ(U16(pbUdp + 2), 5003);   // server port + flow
    EXPECT_EQ(U16(pbUdp + 4), 980);    // L - 20
    EXPECT_EQ(pbUdp[8], 0xee);         // the payload is left as it was
}

TEST(RdmaRawEth, Ipv6UdpFrameLengths)
{
    test_params p = RawParams();
    GiveIpv4AndPorts(p);
    // The IPv4 helper is still needed for its given flags and ports; this switch turns the same
    // request into an IPv6 frame.
    p.raw_ipv6 = 1;
    inet_pton(AF_INET6, "fd00::1", p.server_ipv6);
    inet_pton(AF_INET6, "fd00::2", p.client_ipv6);
    const std::vector<uint8_t> v = Frame(p, 1018);
    EXPECT_EQ(U16(&v[12]), 0x86DD);
    const uint8_t* pbIp = &v[14];
    EXPECT_EQ(pbIp[0], 0x60);
    EXPECT_EQ(U16(pbIp + 4), 960);   // payload: L - 40, the UDP header included
    EXPECT_EQ(pbIp[6], 17);
    // The source address fills bytes 8 to 23 of the IPv6 header and the destination bytes 24 to
    // 39, so these two checks read the last byte of each: fd00::2 and fd00::1.
    EXPECT_EQ(pbIp[23], 2);          // source: the client
    EXPECT_EQ(pbIp[39], 1);
    EXPECT_EQ(U16(pbIp + 40 + 4), 960);   // UDP length: L - 40 as well

    // Without ports there is no next header.
    p.server_port_given = p.client_port_given = 0;
    EXPECT_EQ(Frame(p, 1018)[14 + 6], 59);
}

TEST(RdmaRawEth, LengthFieldAndVlanTags)
{
    test_params p = RawParams();
    // With no IP part and no ethertype given, the type field carries a length. The temporary frame
    // lives until the end of the full expression, so taking its address here is valid.
    EXPECT_EQ(U16(&Frame(p, 200)[12]), 182);   // 802.3 length: message size - 18

    p.vlan_en = 1;
    p.vlan_pcp = 5;
    std::vector<uint8_t> v = Frame(p, 200);
    EXPECT_EQ(U16(&v[12]), 0x8100);
    // The tag's priority sits in the top three bits and the VLAN number in the low twelve:
    // priority 5 with VLAN 1 gives 0xA001.
    EXPECT_EQ(U16(&v[14]), (5 << 13) | 1);
    EXPECT_EQ(U16(&v[16]), 178);   // message size - 22 with the tag

    // Priority 8 counts up modulo 8 frame by frame.
    p.vlan_pcp = 8;
    std::vector<int> vPriority;
    // Byte 14 opens the tag's control field, and its top three bits are the priority. The count
    // carries on from one Frame call to the next, so the loop below compares neighbours and
    // assumes no first value; ten frames are enough to cross the step from 7 to 0.
    for (int i = 0; i < 10; ++i) vPriority.push_back(Frame(p, 200)[14] >> 5);
    for (int i = 1; i < 10; ++i) EXPECT_EQ(vPriority[i], (vPriority[i - 1] + 1) % 8);

    p.ethertype_given = 1;
    p.ethertype = 0x88b5;
    // Without the tag the type field moves back to offset 12, where the given ethertype now stands
    // in place of the length.
    p.vlan_en = 0;
    EXPECT_EQ(U16(&Frame(p, 200)[12]), 0x88b5);
}

TEST(RdmaRawEth, TcpHeader)
{
    test_params p = RawParams();
    GiveIpv4AndPorts(p);
    p.tcp = 1;
    const std::vector<uint8_t> v = Frame(p, 200);
    EXPECT_EQ(v[14 + 9], 6);
    // The TCP header starts after 14 Ethernet and 20 IPv4 bytes.
    const uint8_t* pbTcp = &v[34];
    EXPECT_EQ(U16(pbTcp), 6000);
    // The header length is in the high half, counted in 4-byte words: 5 words, so 20 bytes and no
    // options.
    EXPECT_EQ(pbTcp[12], 0x50);
    EXPECT_EQ(U16(pbTcp + 14), 8192);
}

// One shape of flow rule: which match entries it holds and the total bytes expected. bIpv6 matters
// only together with bIp.
struct T_RULE_CASE
{
    const char* pcName;
    bool bIp;
    bool bIpv6;
    bool bPorts;
    int nSize;
};

class RdmaFlowRuleTest : public testing::TestWithParam<T_RULE_CASE> {};

TEST_P(RdmaFlowRuleTest, LayoutOnTheServer)
{
    const T_RULE_CASE& c = GetParam();
    test_params p = RawParams();
    p.role = SERVER;
    p.ethertype_given = 1;
    // The given ethertype stays 0x0800 in the IPv6 cases too, and the check below expects it
    // unchanged there.
    p.ethertype = 0x0800;
    // The helper switches on addresses and ports together, so the next two lines must follow it to
    // take away the half a case does not want.
    if (c.bIp || c.bPorts) GiveIpv4AndPorts(p);
    if (!c.bIp) p.server_ip_given = p.client_ip_given = 0;
    if (!c.bPorts) p.server_port_given = p.client_port_given = 0;
    p.raw_ipv6 = c.bIpv6;
    p.tos = 3;
    p.flow_label = 0x12345;
    inet_pton(AF_INET6, "fd00::1", p.server_ipv6);
    inet_pton(AF_INET6, "fd00::2", p.client_ipv6);
    // Two flows give two rules. The checks read the second one, because its ports must have moved
    // up by one.
    p.flows = 2;
    ibv_flow_attr** ppst = nullptr;
    // The reverse of the call in Frame: rules are wanted here, address records are not.
    set_up_raw_flows(&ppst, &p, nullptr, nullptr);
    ASSERT_NE(ppst, nullptr);
    const auto* pb = reinterpret_cast<const uint8_t*>(ppst[1]);
    EXPECT_EQ(flow_rule_size(&p, c.bIp, c.bPorts), c.nSize);
    EXPECT_EQ(ppst[1]->size, c.nSize);
    // The Ethernet entry is there in each case, and each true flag adds one: Ipv4Udp has 1 + 1 + 1
    // = 3.
    EXPECT_EQ(ppst[1]->num_of_specs, 1 + c.bIp + c.bPorts);
    EXPECT_EQ(ppst[1]->port, 1);
    // The match entries follow one another inside the rule, none past its end.
    size_t nOff = sizeof(ibv_flow_attr);
    for (int i = 0; i < ppst[1]->num_of_specs; ++i)
    {
        ibv_flow_spec_eth stHead;   // type and size lead every match entry
        // Copies just the leading bytes. A port entry takes 16 bytes, less than an Ethernet entry,
        // so copying a whole ibv_flow_spec_eth from the last entry would read past the rule.
        memcpy(&stHead, pb + nOff, sizeof(stHead.type) + sizeof(stHead.size) + 2);
        nOff += stHead.size;
    }
    EXPECT_EQ(nOff, static_cast<size_t>(c.nSize));
    ibv_flow_spec_eth stEth;
    memcpy(&stEth, pb + sizeof(ibv_flow_attr), sizeof(stEth));
    EXPECT_EQ(stEth.type, IBV_FLOW_SPEC_ETH);
    EXPECT_EQ(ntohs(stEth.val.ether_type), 0x0800);
    // All ones read the same in either byte order, so the mask needs no ntohs.
    EXPECT_EQ(stEth.mask.ether_type, 0xffff);
    EXPECT_EQ(stEth.val.dst_mac[5], 1);   // frames addressed to this host
    // Start of the entry after the Ethernet one. The IP branches move it on by their own size, so
    // the port check finds its entry with or without an IP entry before it.
    size_t nIpOff = sizeof(ibv_flow_attr) + sizeof(ibv_flow_spec_eth);
    if (c.bIp && c.bIpv6)
    {
        ibv_flow_spec_ipv6 st;
        memcpy(&st, pb + nIpOff, sizeof(st));
        EXPECT_EQ(st.type, IBV_FLOW_SPEC_IPV6);
        EXPECT_EQ(st.val.src_ip[15], 2);
        EXPECT_EQ(st.val.dst_ip[15], 1);
        EXPECT_EQ(st.val.traffic_class, 3);
        EXPECT_EQ(ntohl(st.val.flow_label), 0x12345u);
        // The flow label is 20 bits wide, and the mask covers exactly those.
        EXPECT_EQ(ntohl(st.mask.flow_label), 0xFFFFFu);
        nIpOff += sizeof(st);
    }
    else if (c.bIp)
    {
        ibv_flow_spec_ipv4_ext st;
        memcpy(&st, pb + nIpOff, sizeof(st));
        EXPECT_EQ(st.type, IBV_FLOW_SPEC_IPV4_EXT);
        // Both sides are in network byte order, so they compare without a swap.
        EXPECT_EQ(st.val.src_ip, p.client_ip);
        EXPECT_EQ(st.val.dst_ip, p.server_ip);
        EXPECT_EQ(st.val.tos, 3);
        nIpOff += sizeof(st);
    }
    if (c.bPorts)
    {
        ibv_flow_spec_tcp_udp st;
        memcpy(&st, pb + nIpOff, sizeof(st));
        EXPECT_EQ(st.type, IBV_FLOW_SPEC_UDP);
        EXPECT_EQ(ntohs(st.val.dst_port), 5001);   // rule 1: server port + 1
        EXPECT_EQ(ntohs(st.val.src_port), 6001);
    }
    // The caller owns the rules and the array that holds them; the rules go first, since the array
    // is the only way to reach them.
    for (int i = 0; i < p.flows; ++i) free(ppst[i]);
    free(ppst);
}

// The sizes add up from the parts: 60 bytes for the rule head and the Ethernet entry, then 32 for
// IPv4, 88 for IPv6 and 16 for ports. Ipv4Udp is 60 + 32 + 16 = 108.
INSTANTIATE_TEST_SUITE_P(Cases, RdmaFlowRuleTest,
                         testing::Values(T_RULE_CASE{"EthOnly", false, false, false, 60},
                                         T_RULE_CASE{"Ipv4", true, false, false, 92},
                                         T_RULE_CASE{"Ipv6", true, true, false, 148},
                                         T_RULE_CASE{"Ipv4Udp", true, false, true, 108},
                                         T_RULE_CASE{"Ipv6Udp", true, true, true, 164},
                                         T_RULE_CASE{"PortsWithoutIp", false, false, true, 76}),
                         [](const testing::TestParamInfo<T_RULE_CASE>& i) { return std::string(i.param.pcName); });

TEST(RdmaRawEth, PrintedTables)
{
    test_params p = RawParams();
    GiveIpv4AndPorts(p);
    p.output = OUTPUT_FULL;
    const std::vector<uint8_t> v = Frame(p, 1018);
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int) {
        print_raw_packet(const_cast<uint8_t*>(v.data()), &p);
        // Takes the null path, whose message is expected on stderr, apart from the tables on
        // stdout.
        print_eth_header(nullptr, nullptr);
        return 0;
    });
    EXPECT_THAT(st.sOut, HasSubstr("| Dest MAC         | Src MAC          | Packet Type          |\n"
                                   "|------------------------------------------------------------|\n"
                                   "| 02:00:00:00:00:02| 02:00:00:00:00:01|IPv4                  |\n"));
    EXPECT_THAT(st.sOut, HasSubstr("|TOT LEN   |1000        |\n"));
    // Stops before the checksum's value, so the test does not depend on that number.
    EXPECT_THAT(st.sOut, HasSubstr("|protocol  |UDP         |\n|Check sum |"));
    EXPECT_THAT(st.sOut, HasSubstr("|Source IP |10.0.0.2    |\n|Dest IP   |10.0.0.1    |\n"));
    EXPECT_THAT(st.sOut, HasSubstr("|Src  Port |6000      |\n|Dest Port |5000      |\n|Len       |980       |\n"));
    EXPECT_EQ(st.sErr, "ETH_header pointer is Null\n");
}

// Frames fill each flow's region at cache-line steps; the first frame of each flow is shown.
TEST(RdmaRawEth, FramesFillEachFlowRegion)
{
    test_params p = RawParams();
    GiveIpv4AndPorts(p);
    // Two flows share the 2048-byte buffer below, 1024 bytes each.
    p.flows = 2;
    p.output = OUTPUT_FULL;
    raw_eth_addr stLocal{};
    raw_eth_addr stRemote{};
    set_up_raw_flows(nullptr, &p, &stLocal, &stRemote);
    std::vector<uint8_t> v(2048, 0xee);
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int nExtra) {
        // A 200-byte frame rounded up to 64-byte lines takes 256 bytes, so each 1024-byte region
        // holds four frames.
        fill_raw_frames(&p, nullptr, v.data(), 1024, 200, 64, &stLocal, &stRemote);
        std::string s;
        // The buffer is read inside the child, because what a child process writes does not reach
        // the parent's copy.
        for (size_t nOff = 0; nOff < v.size(); nOff += 256)
            s += std::to_string(v[nOff]) + ":" + std::to_string(U16(&v[nOff + 34])) + ":" + std::to_string(v[nOff + 200]) + " ";
        qktest::WriteText(nExtra, s);
        return 0;
    });
    // Each step: destination MAC byte 0, UDP source port (client port + flow), the byte after the frame.
    EXPECT_EQ(st.sExtra, "2:6000:238 2:6000:238 2:6000:238 2:6000:238 2:6001:238 2:6001:238 2:6001:238 2:6001:238 ");
    size_t nTables = 0;
    for (size_t n = st.sOut.find("**raw ethernet header"); n != std::string::npos; n = st.sOut.find("**raw ethernet header", n + 1))
        ++nTables;
    // Eight frames were built, yet two tables are expected, one for each flow.
    EXPECT_EQ(nTables, 2u);
}

TEST(RdmaRawEth, FlowSpecLines)
{
    test_params p = RawParams();
    GiveIpv4AndPorts(p);
    p.role = SERVER;
    p.output = OUTPUT_FULL;
    ibv_flow_attr* pstRule = nullptr;
    // Allocates the rule and hands it over through the pointer; the test frees it after the child
    // has printed it. The ports go in as destination, then source.
    build_flow_rule(&pstRule, &p, 5000, 6000);
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int) {
        print_flow_spec(pstRule, &p);
        print_flow_spec(nullptr, &p);
        return 0;
    });
    free(pstRule);
    EXPECT_EQ(st.sOut, "MAC attached  : 02:00:00:00:00:01\n"
                       "spec_info - dst_ip   : 10.0.0.1\n"
                       "spec_info - src_ip   : 10.0.0.2\n"
                       "spec_info - dst_port : 5000\n"
                       "spec_info - src_port : 6000\n");
    EXPECT_EQ(st.sErr, "error : flow rule is NULL");
}

}  // namespace
