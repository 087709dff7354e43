#pragma once

// Small queries about the host's network interfaces (the RDMA-capable cards beside the accelerator
// cards): the RDMA link table, hardware addresses, byte counters from the kernel's statistics text
// or from the card's ethtool statistics, and the interfaces with an IPv4 address. The system's
// rdma and ethtool programs are started without a shell; their output is filtered here.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/RecordAssert.h"

namespace qktools {

/// One RDMA link, from one element of "rdma link -j". Texts are cut to leave a terminator.
struct __attribute__((packed)) T_RDMA_LINK_INFO
{
    int32_t ifindex;           // @0
    char ifname[36];           // @4
    char netdev[36];           // @40
    int32_t port;              // @76
    char state[12];            // @80
    char physical_state[12];   // @92
    int32_t netdev_index;      // @104
};
QK_RECORD_SIZE(T_RDMA_LINK_INFO, 108);
QK_FIELD_AT(T_RDMA_LINK_INFO, port, 76);
QK_FIELD_AT(T_RDMA_LINK_INFO, netdev_index, 104);

/// Entry i of the caller's nCapacity zero-filled entries describes link i; *pnCount (when given)
/// receives the number written. When rdma cannot be started, "popen rdma link -j error" goes to
/// standard output and nothing is written. @return 0.
int GetRdmaLinkTable(T_RDMA_LINK_INFO* pstEntries, uint32_t nCapacity, uint32_t* pnCount);

/// The interface's 6-byte hardware address. @return 0; -1 for a null argument or a name longer than
/// an interface name can be (15 characters); the address request's negative result when it fails.
int GetMacAddress(const char* pcName, std::array<uint8_t, 6>* pMac);

/// Receive and transmit bytes of the interface named exactly pcName in a stream of the kernel's
/// per-interface statistics text (/proc/net/dev layout). Counters are 64-bit decimals of up to 20
/// digits. @return 0; -1 when the stream cannot be read, the interface is not in it or its counters
/// are no numbers.
int GetNetDevBytes(FILE* pFile, const char* pcName, uint64_t* pnRx, uint64_t* pnTx);

/// rx_bytes_phy and tx_bytes_phy of "ethtool -S <name>". @return 0; -1 for a missing or bad name
/// (1 to 32 characters), ethtool not starting, a statistic it does not report, or no number.
/// A missing transmit counter leaves the receive counter written.
int GetEthtoolByteCount(const char* pcName, uint64_t* pnRx, uint64_t* pnTx);

/// Per name in order: its ethtool counters and its address text "%02X:..:%02X" appended. Stops at
/// the first failing name and returns its result; what earlier names appended stays. @return 0.
int GetRdmaBandwidth(const std::vector<std::string>& vNames, std::vector<uint64_t>& vRx, std::vector<uint64_t>& vTx,
                     std::vector<std::string>& vMacs);

/// Appends the name of every interface address of family AF_INET, in list order (an interface with
/// several IPv4 addresses once per address). @return 0; -1 when the list cannot be had.
int GetInterfaceNames(std::vector<std::string>& vNames);

} // namespace qktools
