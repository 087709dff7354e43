/*
 * Queries the device and port of a run and settles the parameters that depend on them, such as
 * link layer, port rate, inline size, outstanding reads and MTU. check_link_layer does much of
 * this, writing its results into test_params. It relies on device_kind_of, which turns vendor and
 * part ids into the small kind numbers that select inline and MTU defaults. Some requests beyond a
 * device limit are lowered with a message, while an inactive port or too many queue pairs refuses
 * the run. Return conventions differ: the ODP checks give 1 for supported, whereas
 * check_link_layer, check_qp_limit and verify_flow_steering give 0 for go ahead.
 */
#include "rdmatest/RdmaContext.h"
#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaVerbs.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <strings.h>

const rdma_hw_rate g_astRdmaHwRates[RDMA_HW_RATE_ROWS] = {
    {"2.5", 2}, {"5", 5}, {"10", 3}, {"14", 11}, {"20", 6}, {"25", 15}, {"28", 19}, {"30", 4},
    {"40", 7}, {"50", 20}, {"56", 12}, {"60", 8}, {"80", 9}, {"100", 16}, {"112", 13}, {"120", 10},
    {"168", 14}, {"200", 17}, {"300", 18}, {"400", 21}, {"600", 22}, {"MAX", 0},
};

namespace
{
// Both ends of a range are inclusive, and a single part id has nFirst equal to nLast. The table is
// scanned in order and the first match wins, so a new range must not overlap an earlier one of
// another kind.
struct T_KIND_RANGE
{
    int nFirst;
    int nLast;
    int nKind;
};

// Part ids matched whatever the vendor (vendors 0x1425 and 0x8086 are decided before this table).
const T_KIND_RANGE g_astKinds[] = {
    {25408, 25408, 1}, {25418, 25418, 1}, {25428, 25428, 1}, {25448, 25448, 1},
    {26418, 26418, 2}, {26428, 26428, 2}, {26438, 26438, 2}, {26448, 26448, 2}, {26458, 26458, 2},
    {26468, 26468, 2}, {26478, 26478, 2}, {4099, 4100, 3}, {4113, 4113, 4}, {4103, 4104, 8},
    {1824, 1824, 9}, {4115, 4116, 10}, {4117, 4118, 11}, {5684, 5684, 12}, {5700, 5700, 12},
    {5716, 5716, 12}, {5718, 5718, 12}, {5734, 5734, 12}, {32880, 32883, 13}, {32912, 32912, 13},
    {4119, 4120, 15}, {4121, 4122, 16}, {4123, 4124, 17}, {4125, 4125, 18}, {4126, 4126, 19},
    {41682, 41683, 20}, {41686, 41686, 21},
    {5638, 5638, 23}, {5652, 5652, 23}, {5824, 5825, 23}, {5827, 5827, 23}, {5839, 5839, 23},
    {5846, 5849, 23}, {5855, 5855, 23}, {5858, 5859, 23}, {5861, 5861, 23}, {5867, 5867, 23},
    {5869, 5869, 23}, {5871, 5873, 23}, {5968, 5968, 23}, {5984, 5984, 23}, {6169, 6169, 23},
    {55296, 55296, 23}, {55298, 55298, 23}, {55300, 55300, 23},
    {61344, 61347, 24}, {4127, 4127, 25}, {4129, 4129, 26}, {33136, 33136, 27}, {33168, 33168, 27},
    {41692, 41692, 28}, {4223, 4223, 29}, {41506, 41510, 30}, {41512, 41512, 30}, {41519, 41519, 30},
    {4131, 4131, 31},
};

const char* PortStateName(int nState)
{
    // Index 4 is the active state. Its text is empty because SetLinkLayer names a state only when
    // the port is not active.
    static const char* const apc[] = {"Nop", "Down", "Init", "Armed", "", "Active Defer"};
    return nState >= 0 && nState <= 5 ? apc[nState] : "Unknown";
}

int QueryPort(ibv_context* pstContext, uint8_t nPort, ibv_port_attr& stAttr)
{
    // Cleared first so that a field the query leaves unwritten reads as 0.
    memset(&stAttr, 0, sizeof(stAttr));
    return ibv_query_port(pstContext, nPort, reinterpret_cast<_compat_ibv_port_attr*>(&stAttr));
}

// The port must be active and its link layer known; an unset link layer takes the port's.
int SetLinkLayer(ibv_context* pstContext, uint8_t nPort, uint8_t& nLink)
{
    ibv_port_attr stAttr;
    bool bOk = false;
    if (QueryPort(pstContext, nPort, stAttr) != 0)
    {
        fprintf(stderr, " Unable to query port %d attributes\n", nPort);
    }
    else
    {
        // Filled in before the checks below, so a link layer set by the user and one taken from
        // the port pass the same test. Values 0 to 2 are accepted.
        if (nLink == LINK_UNSET) nLink = stAttr.link_layer;
        if (stAttr.state != IBV_PORT_ACTIVE)
            fprintf(stderr, " Port number %d state is %s\n", nPort, PortStateName(stAttr.state));
        else if (nLink > 2)
            fprintf(stderr, "Link layer on port %d is Unknown\n", nPort);
        else
            bOk = true;
    }
    if (bOk) return 0;
    fputs(" Couldn't set the link layer\n", stderr);
    return 1;
}

// The inline size used when the user gave none. GPU memory gets 0, as does any test other than
// latency. Otherwise the verb and connection type give a figure, which a device kind listed in the
// switch replaces: a latency SEND over RC gets 236, but 128 on kind 12.
int DefaultInline(const test_params* p, int nKind)
{
    if (p->mem_kind == MEM_CUDA)
    {
        puts("Rurazuri doesn't supports CUDA tests with inline messages: inline size set to 0");
        return 0;
    }
    if (p->test_kind != KIND_LAT) return 0;
    int nInline = 0;
    if (p->verb == SEND) nInline = p->conn_type == DC ? 150 : p->conn_type == UD ? 188 : 236;
    else if (p->verb == WRITE || p->verb == WRITE_IMM) nInline = p->conn_type == DC ? 150 : 220;
    switch (nKind)
    {
    case 12: return 128;
    case 22: return 48;
    case 23:
    case 29: return 96;
    case 24:
    case 30: return 32;
    case 32: return 101;
    default: return nInline;
    }
}
}  // namespace

// Gives -1 when the device cannot be queried and 0 when it is not recognized. check_link_layer
// treats both as unknown, so a valid kind must stay above 0.
int device_kind_of(ibv_context* context)
{
    ibv_device_attr stAttr;
    memset(&stAttr, 0, sizeof(stAttr));
    if (ibv_query_device(context, &stAttr) != 0) return -1;
    const uint32_t nVendor = stAttr.vendor_id;
    const uint32_t nPart = stAttr.vendor_part_id;
    if (nVendor == 0x1425)
    {
        // For this vendor the bits above the low twelve of the part id select the kind: 0x5410 >>
        // 12 is 5, which gives kind 7.
        switch (nPart >> 12)
        {
        case 4: return 6;
        case 5: return 7;
        case 6: return 14;
        case 10: return 6;
        case 11: return 7;
        default: return 0;
        }
    }
    if (nVendor == 0x8086) return nPart == 0x37d1 ? 22 : 32;
    for (const T_KIND_RANGE& st : g_astKinds)
        if (nPart >= static_cast<uint32_t>(st.nFirst) && nPart <= static_cast<uint32_t>(st.nLast)) return st.nKind;
    return 0;
}

namespace
{
// The port's link rate: lanes times a lane's rate, as the verbs encode them; 0 for an unknown code.
double PortRateGbps(ibv_context* pstContext, uint8_t nPort)
{
    ibv_port_attr stAttr;
    if (QueryPort(pstContext, nPort, stAttr) != 0) return 0;
    double dLanes = 0;
    // The width is a code, not a lane count: 2 stands for four lanes and 16 for two. With width 2
    // and speed 32 the result is 4 * 25.78125 = 103.125 Gbps.
    switch (stAttr.active_width)
    {
    case 1: dLanes = 1; break;
    case 2: dLanes = 4; break;
    case 4: dLanes = 8; break;
    case 8: dLanes = 12; break;
    case 16: dLanes = 2; break;
    default: return 0;
    }
    double dLane = 0;
    switch (stAttr.active_speed)
    {
    case 1: dLane = 2.5; break;
    case 2: dLane = 5; break;
    case 4: dLane = 10; break;
    case 8: dLane = 10.3125; break;
    case 16: dLane = 14.0625; break;
    case 32: dLane = 25.78125; break;
    case 64: dLane = 53.125; break;
    case 128: dLane = 106.25; break;
    default: return 0;
    }
    return dLanes * dLane;
}
}  // namespace

int check_link_layer(ibv_context* context, test_params* p)
{
    p->transport_type = context->device != nullptr ? context->device->transport_type : 0;
    if (SetLinkLayer(context, p->ib_port, p->port_link_layer) != 0) return 1;
    if (p->dualport && SetLinkLayer(context, p->second_ib_port, p->port_link_layer2) != 0) return 1;
    p->port_rate_gbps = PortRateGbps(context, p->ib_port);
    if (p->dualport)
    {
        const double d = PortRateGbps(context, p->second_ib_port);
        // The sum counts only when both rates are known. With one missing the total becomes 0,
        // meaning unknown, rather than the rate of a single port.
        p->port_rate_gbps = p->port_rate_gbps > 0 && d > 0 ? p->port_rate_gbps + d : 0;
    }
    if (p->port_link_layer == IBV_LINK_LAYER_ETHERNET)
    {
        // On Ethernet, peers are addressed by GID, so an index is needed even when the user chose
        // none (-1). The first port falls back to 0 and the second to 1.
        if (p->gid_index == -1) p->gid_index = 0;
    }
    else if (p->conn_type == RawEth)
    {
        fputs(" Raw Etherent test can only run on Ethernet link! exiting ...\n", stderr);
        return 1;
    }
    if (p->dualport && p->port_link_layer2 == IBV_LINK_LAYER_ETHERNET && p->second_gid_index == -1) p->second_gid_index = 1;

    const int nKind = device_kind_of(context);
    if (nKind <= 0)
    {
        // Here -1 means that no inline size was asked for. The message appears only when the user
        // gave one, but the size becomes 0 either way.
        if (p->inline_size != -1)
        {
            print_separator();
            fputs("Device not recognized to implement inline feature. Disabling it\n", stderr);
        }
        p->inline_size = 0;
    }
    else if (p->inline_size == -1)
    {
        p->inline_size = DefaultInline(p, nKind);
    }
    // Outstanding reads matter only to READ and ATOMIC, so other verbs get 1 without asking the
    // device.
    p->max_outstanding_reads = (p->verb == READ || p->verb == ATOMIC) ? check_out_reads(context, p) : 1;
    if (p->pkey_index > 0) p->pkey_index = check_pkey_index(context, p->pkey_index);
    return 0;
}

int check_out_reads(ibv_context* context, test_params* p)
{
    // Stays negative until a limit is known, which sends a DC run whose direct device command
    // fails to the ordinary attribute query, like other connection types.
    int nLimit = -1;
    if (p->conn_type == DC)
    {
        const uint8_t anIn[16] = {0x01, 0, 0, 0, 0, 0, 0, 0x01};
        uint8_t anOut[272] = {};
        // The low five bits of this byte hold the limit as a power of two: 4 there means 16
        // outstanding reads.
        if (mlx5dv_devx_general_cmd(context, anIn, sizeof(anIn), anOut, sizeof(anOut)) == 0)
            nLimit = 1 << (anOut[53] & 31);
    }
    if (nLimit < 0)
    {
        ibv_device_attr stAttr;
        memset(&stAttr, 0, sizeof(stAttr));
        nLimit = ibv_query_device(context, &stAttr) == 0 ? stAttr.max_qp_rd_atom : 0;
    }
    if (p->max_outstanding_reads > nLimit)
    {
        print_separator();
        fprintf(stderr, " Number of outstanding reads is above max = %d\n", nLimit);
        fputs(" Changing to that max value\n", stderr);
        return nLimit;
    }
    // A request of 0 or less takes the device's limit; a positive one within the limit stands.
    return p->max_outstanding_reads > 0 ? p->max_outstanding_reads : nLimit;
}

int check_qp_limit(ibv_context* context, const test_params* p)
{
    ibv_device_attr stAttr;
    memset(&stAttr, 0, sizeof(stAttr));
    if (ibv_query_device(context, &stAttr) != 0 || stAttr.max_qp <= 0) return 0;   // no limit known: creation decides
    // The side channel over the connection manager holds a pair of the same device.
    const int64_t nSide = p->oob_over_cm ? 1 : 0;
    // Widened before the addition so that a count near the top of int cannot overflow.
    const int64_t nNeeded = static_cast<int64_t>(p->qp_count) + nSide;
    if (nNeeded <= stAttr.max_qp) return 0;
    const char* pcDev = p->ib_dev != nullptr ? p->ib_dev : ibv_get_device_name(context->device);
    // The advice leaves out the side channel's pair and is halved for duplex DC and XRC, where one
    // unit of -q is taken as two queue pairs. With max_qp 257 and the side channel in use, such a
    // run is told 256 / 2 = 128.
    fprintf(stderr, " %lld queue pairs%s are more than device %s allows (max_qp %d): give -q %lld or fewer\n",
            static_cast<long long>(nNeeded), nSide != 0 ? " (with the side channel's over rdma_cm)" : "",
            pcDev != nullptr ? pcDev : "?", stAttr.max_qp,
            static_cast<long long>(stAttr.max_qp - nSide) / (p->duplex && (p->conn_type == DC || p->is_xrc) ? 2 : 1));
    return 1;
}

int check_pkey_index(ibv_context* context, int pkey_index)
{
    ibv_device_attr stAttr;
    memset(&stAttr, 0, sizeof(stAttr));
    if (ibv_query_device(context, &stAttr) != 0)
    {
        fputs(" Unable to validata PKey Index, changing to 0\n", stderr);
        return 0;
    }
    // Valid indexes run from 0 to max_pkeys - 1, so an index equal to max_pkeys is already too
    // high.
    if (pkey_index < stAttr.max_pkeys) return pkey_index;
    print_separator();
    fprintf(stderr, " Specified PKey Index, %i, greater than allowed max, %i\n", pkey_index, stAttr.max_pkeys - 1);
    fputs(" Changing to 0\n", stderr);
    return 0;
}

// Takes the MTU in bytes, with 0 for the default, and returns the verbs code. The size is 128 <<
// code, so code 3 is 1024 bytes. A failed port query ends the process instead of returning, so
// callers get no error value to test.
int check_ib_mtu(ibv_context* context, uint8_t ib_port, int mtu)
{
    ibv_port_attr stAttr;
    if (QueryPort(context, ib_port, stAttr) != 0)
    {
        fputs(" Error when trying to query port\n", stderr);
        rdma_exit(1);
    }
    const int nActive = stAttr.active_mtu;
    if (mtu == 0)
    {
        if (nActive == IBV_MTU_4096)
        {
            const int nKind = device_kind_of(context);
            // These two kinds default to 2048 even on a 4096 port. An explicit request for 4096
            // doesn't pass through here and is still granted.
            if (nKind == 3 || nKind == 8) return IBV_MTU_2048;
        }
        return nActive;
    }
    int nCode = 0;
    switch (mtu)
    {
    case 256: nCode = IBV_MTU_256; break;
    case 512: nCode = IBV_MTU_512; break;
    case 1024: nCode = IBV_MTU_1024; break;
    case 2048: nCode = IBV_MTU_2048; break;
    case 4096: nCode = IBV_MTU_4096; break;
    default:
        printf(" Invalid MTU - %d \n", mtu);
        printf(" Please choose mtu from {256,512,1024,2048,4096}\n");
        printf(" Will run with the port active mtu - %d\n", 128 << nActive);
        return nActive;
    }
    // The codes rise with the sizes, so comparing codes compares MTUs. A request above the active
    // MTU is lowered to it.
    if (nCode > nActive)
    {
        printf("Requested mtu is higher than active mtu \n");
        printf("Changing to active mtu - %d\n", 128 << nActive);
        return nActive;
    }
    return nCode;
}

// Unlike check_ib_mtu, works in bytes throughout and stores the result in the parameters. An MTU
// of 0 becomes 1518, and one outside 64 to 9600 gives -1 with active_mtu left as it was.
int check_eth_mtu(test_params* p)
{
    if (p->mtu == 0) p->mtu = 1518;
    if (p->mtu < 64 || p->mtu > 9600)
    {
        printf(" Invalid MTU - %d \n", p->mtu);
        printf(" Please choose mtu form {64, 9600}\n");
        return -1;
    }
    p->active_mtu = p->mtu;
    return 0;
}

void print_hw_rates()
{
    for (const rdma_hw_rate& st : g_astRdmaHwRates) fprintf(stderr, "\t\t\t %s Gbps \t\t\n", st.text);
}

// The whole text must match a row, so "2.5" is found but "2.50" is not. The code for "MAX" is 0,
// which is a valid result; failure is -1.
int lookup_hw_rate(const char* text)
{
    if (text != nullptr)
        for (const rdma_hw_rate& st : g_astRdmaHwRates)
            if (strcmp(text, st.text) == 0) return st.code;
    fputs("\x1b[31mThe input value for hw rate limit is not supported\x1b[0m\n", stderr);
    print_hw_rates();
    return -1;
}

// Compares prefixes without regard to case, so "ib" and any longer text starting with it give 1.
// The results are the verbs' link layer codes.
int parse_link_layer(const char* text)
{
    if (strncasecmp(text, "IB", 2) == 0) return 1;
    if (strncasecmp(text, "Ethernet", 8) == 0) return 2;
    return -1;
}

const char* link_layer_name(int link_layer)
{
    // Tested first because a negative value such as -1 would otherwise pass the next comparison
    // and be named IB.
    if (link_layer & 0x80) return "Unknown";
    if (link_layer < 2) return "IB";
    return link_layer == 2 ? "Ethernet" : "Unknown";
}

const char* transport_name(int transport)
{
    return transport == 0 ? "IB" : transport == 1 ? "IW" : "Unknown";
}

// These two pass on inet_pton's result: 1 for success and 0 for malformed text, the reverse of the
// functions here that return 0 on success. The address is written in network byte order.
int parse_ipv4(const char* text, uint32_t* out) { return inet_pton(AF_INET, text, out); }
int parse_ipv6(const char* text, uint8_t* out) { return inet_pton(AF_INET6, text, out); }
int always_one() { return 1; }

// Checks one transport's capability bits against what this side will do, returning 1 when they
// suffice. For SEND the need depends on the role, as a client sends and a server receives. For the
// other verbs the same bit is required on both sides.
int verify_odp_transport_caps(int nType, int nDuplex, int nRole, int nVerb, uint32_t nCaps)
{
    const char* pcName = connection_name(nType);
    if (nVerb == SEND)
    {
        if (nDuplex)
        {
            // A duplex side both sends and receives. Either receive bit will do, whether for the
            // pair's own queue or for a shared one.
            if (!(nCaps & IBV_ODP_SUPPORT_SEND) || !(nCaps & (IBV_ODP_SUPPORT_RECV | IBV_ODP_SUPPORT_SRQ_RECV)))
            {
                fprintf(stderr, " ODP bidirectional Send is not supported for %s transport.\n", pcName);
                return 0;
            }
        }
        else if (nRole == CLIENT && !(nCaps & IBV_ODP_SUPPORT_SEND))
        {
            fprintf(stderr, " ODP Send is not supported for %s transport.\n", pcName);
            return 0;
        }
        else if (nRole == SERVER && !(nCaps & (IBV_ODP_SUPPORT_RECV | IBV_ODP_SUPPORT_SRQ_RECV)))
        {
            fprintf(stderr, " ODP Recv is not supported for %s transport.\n", pcName);
            return 0;
        }
    }
    else if ((nVerb == WRITE || nVerb == WRITE_IMM) && !(nCaps & IBV_ODP_SUPPORT_WRITE))
    {
        fprintf(stderr, " ODP Write is not supported for %s transport.\n", pcName);
        return 0;
    }
    else if (nVerb == READ && !(nCaps & IBV_ODP_SUPPORT_READ))
    {
        fprintf(stderr, " ODP Read is not supported for %s transport.\n", pcName);
        return 0;
    }
    else if (nVerb == ATOMIC && !(nCaps & IBV_ODP_SUPPORT_ATOMIC))
    {
        fprintf(stderr, " ODP Atomics are not supported for %s transport.\n", pcName);
        return 0;
    }
    return 1;
}

int verify_odp_caps(ibv_context* pCtx, test_params* p)
{
    ibv_device_attr_ex stAttr{};
    if (ibv_query_device_ex(pCtx, nullptr, &stAttr) != 0)
    {
        fputs(" Couldn't query device for On-Demand Paging capabilities.\n", stderr);
        return 0;
    }
    if (!(stAttr.odp_caps.general_caps & IBV_ODP_SUPPORT))
    {
        fputs(" The device does not support On-Demand Paging.\n", stderr);
        return 0;
    }
    uint32_t nCaps = 0;
    switch (p->conn_type)
    {
    case RC: nCaps = stAttr.odp_caps.per_transport_caps.rc_odp_caps; break;
    // The XRC bits have a field of their own, outside the per-transport group that holds those of
    // RC.
    case XRC: nCaps = stAttr.xrc_odp_caps; break;
    case UD:
    // Accepted on the device's general support alone, without a check of the bits for the verb.
    case DC: return 1;
    case UC: fputs(" ODP is not available on UC transport.\n", stderr); return 0;
    case SRD: fputs(" ODP is not available on SRD transport.\n", stderr); return 0;
    default: fputs(" Unsupported connection type.\n", stderr); return 0;
    }
    return verify_odp_transport_caps(p->conn_type, p->duplex, p->role, p->verb, nCaps);
}

// Returns 0 when the run may go on and 1 after printing instructions. An mlx5 device name passes
// at once, and so does a system where the driver parameter cannot be opened or is empty.
int verify_flow_steering(const char* pcDev)
{
    if (pcDev != nullptr && strstr(pcDev, "mlx5") != nullptr) return 0;
    FILE* pf = fopen("/sys/module/mlx4_core/parameters/log_num_mgm_entry_size", "re");
    if (pf == nullptr) return 0;
    char ac[4] = {};
    // At most three bytes are read into four, so the text stays terminated for atoi. "-1" is
    // negative and passes, while "10" leads to the refusal.
    const size_t nRead = fread(ac, 1, 3, pf);
    fclose(pf);
    if (nRead == 0 || atoi(ac) < 0) return 0;
    fputs("flow steering is not supported.\n", stderr);
    fputs(" please run: echo options mlx4_core log_num_mgm_entry_size=-1 >> /etc/modprobe.d/mlnx.conf\n", stderr);
    // Only the wording of the restart advice depends on this script; the result is 1 in both
    // cases.
    if (::access("/etc/init.d/openibd", F_OK) != 0)
        fputs(" and restart the driver: modprobe -r mlx4_core; modprobe mlx4_core \n", stderr);
    else
        fprintf(stderr, " and restart the driver: %s restart \n", "/etc/init.d/openibd");
    return 1;
}
