// PCIe sub-commands of command 241, answered by the driver itself, and the AI-utilisation reads
// that the profiler samples.

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "device/SMI.h"
#include "driver/BandwidthGetters.h"
#include "driver/RequestCodes.h"
#include "driver/SmiTransport.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

/// One command-241 message with sub-command nSub, no payload, the reply of nLen bytes into pvOut.
int Pcie(CSMI& oSmi, int nUnit, uint32_t nSub, uint32_t nLen, void* pvOut, bool bHead)
{
    // The sub-command travels as the flag, and nLen sizes both the zeroed request payload and the
    // reply, so pvOut must hold nLen bytes. With bHead false delivery starts at reply byte 0,
    // otherwise behind the head.
    return oSmi.ProcessCmd(SMI_CMD_PCIE, nUnit, static_cast<int>(nSub), nullptr, static_cast<int>(nLen), pvOut, true,
                           bHead);
}

/// Sub-commands that reset or reboot the card: only PF 0 without active VFs may send them.
bool FunctionMaySend(const qktools_sys_cfg_t& tSysCfg)
{
    return tSysCfg.pfn == 0 && tSysCfg.vf_active == 0;
}

int Acknowledged(CSMI& oSmi, int nUnit, uint32_t nSub)
{
    uint8_t abReply[QK_PCIE_ACK_SIZE] = {};
    return Pcie(oSmi, nUnit, nSub, sizeof abReply, abReply, false);
}

int Guarded(CSMI& oSmi, int nUnit, uint32_t nSub)
{
    // The refusal comes before any message is sent, so m_nLastResult still holds the previous
    // command's outcome.
    if (!FunctionMaySend(oSmi.m_tSysCfg))
        return QK_SMI_ERR_FUNCTION;
    return Acknowledged(oSmi, nUnit, nSub);
}

// Returns the first 64-bit word of the reply. The buffer is 64 bytes, so QK_PCIE_WORD_REPLY must
// not grow beyond that.
int64_t WordReply(CSMI& oSmi, int nUnit, uint32_t nSub, const char* pcFailure)
{
    uint64_t anReply[8] = {};
    if (Pcie(oSmi, nUnit, nSub, QK_PCIE_WORD_REPLY, anReply, false) < 0)
    {
        LOG_LINE(WARN, "%s\n", pcFailure);
        return -1;
    }
    return static_cast<int64_t>(anReply[0]);
}

// The element type sets the request size, nCount * sizeof(T). On failure the vector is emptied,
// since a full one of zeros would look like a real status.
template <class T>
std::vector<T> BarStatus(CSMI& oSmi, int nUnit, size_t nCount)
{
    std::vector<T> v(nCount);
    if (Pcie(oSmi, nUnit, PCIE_CMD_FLAG_BAR_STATUS, static_cast<uint32_t>(v.size() * sizeof(T)), v.data(), false) < 0)
    {
        LOG_LINE(WARN, "GetBarStatus fail in ProcessCmd\n");
        v.clear();
    }
    return v;
}

/// The AI-utilisation block of a die: a fetch of its own, no head.
int AiUtilization(CSMI& oSmi, char* pcOut, uint32_t nSize)
{
    if (!pcOut)
    {
        LOG_PRINT(ERROR, "the param is error\n");
        return -1;
    }
    std::unique_ptr<uint8_t[]> pBuf(new (std::nothrow) uint8_t[nSize]());
    if (!pBuf)
        return -1;
    // Device and die are derived from the die index here, not taken from dev_id and die_id of
    // m_tDevinfo as ProcessCmd does.
    const uint32_t nDieIndex = oSmi.m_tDevinfo.die_index;
    T_SMI_IOCTL_TRANS_DATA st{};
    st.dev_id = DieWordDevId(nDieIndex);
    st.die_id = DieWordDieId(nDieIndex);
    st.die_index = nDieIndex;
    st.flag = PCIE_CMD_FLAG_AI_UTILIZATION;
    st.output_buf = T_SMI_BUF{nSize, reinterpret_cast<uintptr_t>(pBuf.get())};
    const int nRet = qktools_ioctl_pcie_fetch_once(&st);
    // This fetch bypasses ProcessCmd, so its failure is not recorded in m_nLastResult, and pcOut
    // is left untouched.
    if (nRet < 0 || st.errcode < 0)
        return -1;
    std::memcpy(pcOut, pBuf.get(), nSize);
    return 0;
}

} // namespace

// QK_PCIE_BANDWIDTH_COUNTERS is a byte count and must stay a multiple of 8: the vector holds an
// eighth as many words, while the full byte count is copied into it.
std::vector<uint64_t> CSMI::GetPcieBandwidthCounters(int nUnit)
{
    std::vector<uint64_t> v(QK_PCIE_BANDWIDTH_COUNTERS / sizeof(uint64_t));
    if (Pcie(*this, nUnit, PCIE_CMD_FLAG_PCIE_BANDWIDTH, QK_PCIE_BANDWIDTH_COUNTERS, v.data(), true) != 0)
        v.clear();
    return v;
}

int CSMI::PcieCommand2(int nUnit) { return Guarded(*this, nUnit, QK_PCIE_SUB_2); }
int CSMI::PcieReboot(int nUnit) { return Guarded(*this, nUnit, PCIE_CMD_FLAG_PCIE_REBOOT); }
// Unlike its neighbours this one goes out without the function check.
int CSMI::PcieCommand4(int nUnit) { return Acknowledged(*this, nUnit, QK_PCIE_SUB_4); }
int CSMI::PcieCommand16(int nUnit) { return Guarded(*this, nUnit, QK_PCIE_SUB_16); }

int CSMI::GetVersionText(T_PCIE_VERSION_TEXT* ptOut, int nUnit)
{
    return Pcie(*this, nUnit, PCIE_CMD_FLAG_VERSION, sizeof(T_PCIE_VERSION_TEXT), ptOut, false);
}

// An empty list means either no entries or a failed command; pnResult, set in both cases, tells
// them apart.
std::vector<T_PCIE_ENTRY> CSMI::GetPcieEntryList(int nSubCommand, int* pnResult)
{
    std::vector<uint8_t> vReply(QK_PCIE_ENTRY_LIST_SIZE);
    const int nRet = Pcie(*this, 0, static_cast<uint32_t>(nSubCommand), QK_PCIE_ENTRY_LIST_SIZE, vReply.data(), true);
    if (pnResult)
        *pnResult = nRet;
    if (nRet != 0)
    {
        // A reply that never came is no list at all: its zeros would read as "no entries".
        LOG_LINE(WARN, "GetPcieEntryList %d fail in ProcessCmd\n", nSubCommand);
        return {};
    }
    // The payload opens with a 32-bit count and the entries begin at QK_PCIE_ENTRIES_AT. A count
    // of 3 copies three entries from there.
    uint32_t nCount;
    std::memcpy(&nCount, vReply.data(), sizeof nCount);
    // The count is the driver's word; the list never reads past the entries the reply can hold.
    if (nCount > QK_PCIE_ENTRY_MAX)
    {
        LOG_PRINT(ERROR, "entry list %d: count %u above the %u the reply holds\n", nSubCommand, nCount,
                  QK_PCIE_ENTRY_MAX);
        nCount = QK_PCIE_ENTRY_MAX;
    }
    std::vector<T_PCIE_ENTRY> vEntries(nCount);
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (nCount != 0)
        std::memcpy(vEntries.data(), vReply.data() + QK_PCIE_ENTRIES_AT, nCount * sizeof(T_PCIE_ENTRY));
    return vEntries;
}

std::vector<T_PCIE_ENTRY> CSMI::GetPcieEntryList6(int* pnResult)
{
    return GetPcieEntryList(QK_PCIE_SUB_ENTRY_LIST_6, pnResult);
}
std::vector<T_PCIE_ENTRY> CSMI::GetPcieEntryList7(int* pnResult)
{
    return GetPcieEntryList(QK_PCIE_SUB_ENTRY_LIST_7, pnResult);
}

// A negative size is treated as 0, and the message is still sent then, with no output buffer. An
// empty result therefore proves a failure only when nSize was positive.
std::vector<uint8_t> CSMI::GetPcieData10(int nUnit, int nSize)
{
    std::vector<uint8_t> v(static_cast<size_t>(nSize < 0 ? 0 : nSize));
    if (const int nRet = Pcie(*this, nUnit, QK_PCIE_SUB_DATA_10, static_cast<uint32_t>(v.size()),
                              v.empty() ? nullptr : v.data(), true);
        nRet != 0)
    {
        std::printf("get data failed [%d]\n", nRet);
        v.clear();
    }
    LogHexDump(DEBUG, __FILE__, __LINE__, "Data", v.data(), static_cast<int>(v.size()));
    return v;
}

std::vector<uint32_t> CSMI::GetHeartBeat(int nUnit)
{
    // The word count depends on the board family, so m_nBoardType must be set before the call;
    // callers learn the count from the vector's size.
    std::vector<uint32_t> v(HeartbeatWords(FamilyOfBoardType(m_nBoardType)));
    if (Pcie(*this, nUnit, PCIE_CMD_FLAG_HEARTBEAT, static_cast<uint32_t>(v.size() * sizeof(uint32_t)), v.data(),
             false) < 0)
    {
        // Zero counts would read as cores whose heartbeat stopped.
        LOG_LINE(WARN, "GetHeartBeat fail in ProcessCmd\n");
        v.clear();
    }
    return v;
}

int64_t CSMI::SetBarReset(int nUnit)
{
    return WordReply(*this, nUnit, PCIE_CMD_FLAG_BAR_RESET, "SetBarReset fail in ProcessCmd");
}

// Both specialisations send the same sub-command and differ in the length they ask for: raw bytes
// here, whole entries below.
template <>
std::vector<uint8_t> CSMI::GetBarStatus<uint8_t>(int nUnit)
{
    return BarStatus<uint8_t>(*this, nUnit, QK_BAR_STATUS_SIZE);
}

template <>
std::vector<T_BAR_STATUS_ENTRY> CSMI::GetBarStatus<T_BAR_STATUS_ENTRY>(int nUnit)
{
    return BarStatus<T_BAR_STATUS_ENTRY>(*this, nUnit, QK_BAR_STATUS_ENTRIES);
}

int64_t CSMI::SetPcieRebootDdrbw(int nUnit)
{
    return WordReply(*this, nUnit, PCIE_CMD_FLAG_PCIE_REBOOT_DDRBW, "SetPcieRebootDdrbw fail in ProcessCmd");
}

int64_t CSMI::SetPcieBandwidthTest(int nUnit)
{
    return WordReply(*this, nUnit, PCIE_CMD_FLAG_PCIE_BANDWIDTH_TEST, "SetPcieBandwidthTest fail in ProcessCmd");
}

// Returns 0 when the monitor filled the record, 1 when the counters came from command 241 instead,
// -1 on a null record or when both sources failed.
int CSMI::GetPcieBandwidth(qktools_pcie_bw_monitor_t* ptRecord)
{
    if (!ptRecord)
    {
        LOG_PRINT(ERROR, "Input buffer is null.\n");
        return -1;
    }
    if (qktools_get_pcie_bw_monitor(static_cast<int>(m_tDevinfo.die_index), ptRecord) == 0)
        return 0;
    uint64_t anCounts[2] = {};
    if (Pcie(*this, 1, PCIE_CMD_FLAG_PCIE_BANDWIDTH, sizeof anCounts, anCounts, true) != 0)
    {
        LOG_PRINT(ERROR, "Get pcie bandwidth failed!\n");
        return -1;
    }
    // The fallback knows only two counts: the rest of the record keeps whatever the monitor call
    // or the caller left there.
    ptRecord->link[0].upstream_count = anCounts[0];
    ptRecord->link[0].downstream_count = anCounts[1];
    return 1;
}

// pcOut must hold the whole block, QK_AI_UTIL_KW100 bytes here and QK_AI_UTIL_KX100 below.
int CSMI::GetAIUtilizeKw100(char* pcOut) { return AiUtilization(*this, pcOut, QK_AI_UTIL_KW100); }
int CSMI::GetAIUtilizeKx100(char* pcOut) { return AiUtilization(*this, pcOut, QK_AI_UTIL_KX100); }

} // namespace qktools
