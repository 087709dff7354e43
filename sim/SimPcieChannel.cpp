// Pcie fetch queries behind the channel's die operations: the pcie word (11 set,
// 12 get), the NUMA topology text (25) and the ring-buffer utilisation (27).

#include <vector>

#include "SimChannel.h"
#include "SimDevInfo.h"
#include "SimJson.h"

namespace qktools::sim {

namespace {

// In bytes: 800 words of 4 bytes. A caller's buffer must hold all of it, since a shorter one is
// refused rather than filled in part.
constexpr uint32_t kRingBufferUtil = 3200;

// Writes the whole field of nField bytes, not just the text: a short text is padded with zeros and
// a long one cut to nField - 1 bytes, so the field ends in a zero byte either way. A buffer
// smaller than the field is refused even when the text would fit.
int StoreText(const T_SMI_IOCTL_TRANS_DATA& st, const std::string& strText, uint32_t nField)
{
    if (st.output_buf.buf_size < nField)
        return -EINVAL;
    std::vector<char> v(nField, '\0');
    std::memcpy(v.data(), strText.data(), std::min<size_t>(strText.size(), nField - 1));
    return CSimRequest::ToUser(st.output_buf.buf_addr, v.data(), v.size());
}

/// One group per physical function of the card: its bus name, the node of the card's socket and its CPUs.
std::string DefaultNumaText(const CSimConfig& oCfg, const T_SIM_DIE& stDie)
{
    const T_SIM_CARD& stCard = oCfg.Cards()[stDie.nCard];
    // The parity of the device id picks the socket, and each node has 24 CPUs: an odd id gives
    // node 1 with CPUs 24-47, an even one node 0 with CPUs 0-23.
    const uint32_t nNode = stCard.nDevId % 2;
    std::string str;
    for (const T_SIM_FUNCTION& tFn : CardFunctions(oCfg, stDie.nCard))
    {
        if (tFn.bVf)
            continue;
        char ac[160];
        std::snprintf(ac, sizeof ac, "pci_name:[%s]*numa_node:[%u]*node_cpus:[%u-%u];", tFn.Address().c_str(), nNode,
                      nNode * 24, nNode * 24 + 23);
        str += ac;
    }
    return str;
}

} // namespace

int FlagChannelQuery(CSimRequest& oReq, T_SMI_IOCTL_TRANS_DATA& st, const T_SIM_DIE& stDie)
{
    CSimDieMemory* pMem = oReq.Host().DieMemory(stDie.nSeq);
    if (!pMem)
        return -EIO;
    // Flags 11 and 12 share this one word of the die's memory, so a get returns what an earlier
    // set left there.
    const uint64_t nWordAt = QK_SIM_DRV_AT + QK_SIM_DRV_CHANNEL + offsetof(T_SIM_CHANNEL_STATE, nPcieWord);
    switch (st.flag)
    {
    case 11:
        return pMem->Write(nWordAt, &st.address, sizeof st.address);
    case 12:
    {
        // The answer travels in the caller's block itself.
        uint64_t nWord = 0;
        pMem->Read(nWordAt, &nWord, sizeof nWord);
        return CSimRequest::ToUser(reinterpret_cast<uint64_t>(oReq.Arg()) + offsetof(T_SMI_IOCTL_TRANS_DATA, address),
                                   &nWord, sizeof nWord);
    }
    case PCIE_CMD_FLAG_NUMA_TOPOLOGY:
        return StoreText(st, CardString(oReq.Config(), stDie, "numa_topology", DefaultNumaText(oReq.Config(), stDie)),
                         QK_NUMA_TEXT_SIZE);
    case PCIE_CMD_FLAG_RING_BUFFER_UTILIZATION:
    {
        if (st.output_buf.buf_size < kRingBufferUtil)
            return -EINVAL;
        std::vector<uint8_t> v(kRingBufferUtil);
        const uint32_t nTick = static_cast<uint32_t>(oReq.Host().NextTick(stDie.nSeq));
        for (uint32_t i = 0; i < kRingBufferUtil / 4; ++i)
        {
            // A percentage from 0 to 100, 7 apart between neighbours until it wraps: at tick 5,
            // word 13 is 96 and word 14 is 103 % 101 = 2.
            const uint32_t nUse = (nTick + i * 7) % 101;
            std::memcpy(v.data() + 4 * i, &nUse, sizeof nUse);
        }
        return CSimRequest::ToUser(st.output_buf.buf_addr, v.data(), v.size());
    }
    default:
        return -EINVAL;
    }
}

} // namespace qktools::sim
