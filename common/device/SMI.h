#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/NumaTopology.h"
#include "device/SmiRecords.h"
#include "driver/DevInfoLayout.h"
#include "driver/DriverRequest.h"
#include "driver/EventRecords.h"
#include "driver/MemoryRecords.h"
#include "driver/QkccrtRecords.h"
#include "driver/QueryRecords.h"
#include "driver/SmiCommands.h"
#include "driver/TelemetryRecords.h"
#include "driver/TransRecords.h"
#include "smi/MgmtRecords.h"
#include "smi/ProcessList.h"

namespace qktools {

class CHardware;
class CDevice;
struct T_EVENT_TEXT;
struct T_ERR_INFO_RESULT;
struct T_VGPU_VF_INFO;
struct T_VM_LIST;

constexpr uint32_t QK_SMI_MC_RESULT_SIZE = 337;   // latest memory-controller bandwidth result
constexpr uint32_t QK_SMI_MC_SNAP_SIZE = 976;     // controller counter snapshots and sample time
constexpr uint32_t QK_SMI_DATA_SIZE = 65536;      // perf-monitor read target

struct T_SMI_DEVINFO
{
    uint32_t dev_id = 0;
    uint32_t die_id = 0;
    uint32_t die_index = 0;   // the die word of the driver requests
};

/// A die's (or the host's) management channel: the die's driver ids, links to the channels of
/// its master dies, the device data copied while the die is built, and the channel's own node.
class CSMI
{
public:
    CSMI();
    virtual ~CSMI();
    CSMI(const CSMI&) = delete;
    CSMI& operator=(const CSMI&) = delete;

    virtual void DeInit() {}

    /// Clears the ids, node and parent and allocates the work buffers. 1, or 0 ("Malloc failed!").
    int Init();
    int SetDevInfo(uint32_t nDevId, uint32_t nDieId, uint32_t nDieIndex);
    int SetParent(CHardware* ptParent);
    CHardware* GetParent() const { return m_pParent; }
    void SetInited() { m_bInited = 1; }
    uint8_t IsInited() const { return m_bInited; }

    /// Links the device master's channel, with the device's die count and card-type text.
    int SetMasterSmi(const std::shared_ptr<CSMI>& ptMasterSmi, int32_t nMaster, const std::string& strCardType);
    /// Links the channel of the even die of this die's pair.
    int SetDieMasterSmi(const std::shared_ptr<CSMI>& ptMasterSmi);
    std::shared_ptr<CSMI> GetMasterSmi() const { return m_wpMasterSmi.lock(); }
    std::shared_ptr<CSMI> GetDieMasterSmi() const { return m_wpDieMasterSmi.lock(); }

    /// Closes the node when open and frees the work buffers; 1.
    int Release();

    // The channel's own node (SmiChannelNode.cpp). 1 success, 0 failure unless stated.
    int OpenNode();
    int CloseNode();
    /// Opens the node on first use and selects the category then (or again when forced).
    int SetCategory(int nMode, int nForce);
    int SetCategoryRecord(const T_CATEGORY_CMD* ptRecord, int nForce);
    /// One request on the node: the driver's result, -1 when the node is not open, else -errno.
    int IoCtl(uint32_t nCommand, void* pvBlock, uint32_t nLen);
    /// The form the channel's own operations use: the block's length comes from its record type.
    template <DriverRecord T>
    int IoCtl(uint32_t nCommand, T& stBlock)
    {
        return IoCtl(nCommand, &stBlock, sizeof stBlock);
    }
    /// One read on the node: its result; -1 when the node is not open or nothing is to be read.
    long Read(void* pvBuf, int nSize);
    int WriteRegister(uint64_t nBufAddr, int nLen, uint32_t nWord);
    int ReadRegister(uint64_t nBufAddr, int nLen, uint32_t nWord);

    // Per-core trace access and core time sync (SmiCoreAccess.cpp).
    int AccessCoreMemory(void* pvBuf, uint32_t nLen, uint32_t nType, uint32_t nCoreIndex, uint64_t nAddress);
    /// AccessCoreMemory, unless another caller still holds the channel at tUntil (a driver call that
    /// does not return): then -1, and nothing is sent.
    int AccessCoreMemoryBefore(std::chrono::steady_clock::time_point tUntil, void* pvBuf, uint32_t nLen,
                               uint32_t nType, uint32_t nCoreIndex, uint64_t nAddress);
    /// The per-core access (type, core) that holds the channel now; none while it is free. Names the
    /// driver call that does not return when a stop cannot have the channel.
    std::optional<std::pair<uint32_t, uint32_t>> HeldCoreAccess() const noexcept;
    /// The die word the channel was given (SetDevInfo).
    uint32_t DieIndex() const noexcept { return m_tDevinfo.die_index; }
    int CoreTimestampSync(void* pvBuf, int nLen, int nFlag, uint32_t nAddress);

    // Memory-controller monitors and DDR bandwidth (SmiMonitor.cpp).
    uint64_t GetPerfMonBaseAddr(int nHWFlag);
    int ClearPerfMonFlag(int nHWFlag, uint8_t nFlag);
    int StartPerfMon(const T_PERFMON_SETTINGS* ptSettings, int nLen, int nHWFlag, int nFlag);
    int StopPerfMon(int nHWFlag);
    int64_t CurrentTimeMillis();
    uint32_t MakeMcMonitorWord(uint32_t nSelection, uint32_t nDirection);
    int CalcMcMonitorCounts(const void* pvEntries, uint32_t nSelection, uint32_t nDirection, T_MC_BW_RESULT* ptResult);
    int UpdateBandwidth(const T_MC_BW_RESULT* ptResult);
    int GetMcDDRBandwidth();
    /// 0; -1 when the measured run read no counters (nothing measured: *ptOut is left as it was).
    int MeasureMcDDRBandwidth(T_DDR_BW_RESULT* ptOut);
    /// 0; the fetch's error; -EINVAL for an interval of 0 (KX100) or driver samples less than 1 ms
    /// apart (KW100), the caller's buffer left as it was.
    int GetDDRBandwidthDetail(void* pvDetail, uint64_t nIntervalUs);
    /// Totals in MiB/s in vResult[0]; an empty vector when nothing could be measured.
    int GetDDRBandwidth(int nIgnored, std::vector<T_DDR_BW_RESULT>& vResult, void* pvDetail, uint64_t nIntervalUs);

    // Die-level operations (SmiDieOps.cpp).
    int GetResetEvent(int nIgnored, T_RESET_EVENT_LIST* ptList, int nFilterType);
    int GetBmcuXspiVersion(T_BMCU_XSPI_VERSION* ptVersion);
    int GetSriovNumber(T_SRIOV_NUMBER* ptSriov);
    int GetVersionText(char* pcBuf, int nLen);
    int PcieFetchBlock(T_SMI_IOCTL_TRANS_DATA* ptData);
    int GetPcieWord(uint32_t* pnHigh, uint32_t* pnLow);
    int SetPcieWord(uint32_t nValue);
    int ReadMem(uint64_t nAddress, int nLen, void* pvBuf, uint32_t nDieIndex);
    int WriteMem(uint64_t nAddress, int nLen, const void* pvBuf, uint32_t nDieIndex);
    int UpdateBmcuImage(void* pvImageBlock);
    int UpdateXspiImage(void* pvImageBlock);
    int GetUpgradeStatus();
    int GetUpgradeStatus2();
    int SendDieBuffer5(void* pvBuffer);
    int SendDieBuffer6(void* pvBuffer);
    int GetHeartbeatCounts(uint32_t nDieIndex, qktools_heartbeat_count_t* ptCounts);
    int CompareHeartBeat(uint32_t* pnResult);
    static uint32_t GetLpddr5Density(uint32_t nModeRegister);
    static uint32_t GetLpddr5IoWidth(uint32_t nModeRegister);
    int DmaRead(uint64_t nAddress, void* pvBuf, int nSize);
    int DmaWrite(uint64_t nAddress, const void* pvBuf, int nSize);
    int VfPerfRead(qktools_vf_perf_info_t* ptReq, void* pvBuf, uint32_t nSize);
    int GetShareMemory(int nInfoType, void* pvBuf, uint32_t nMaxLen, const void* pvRecord);
    int RunDiag1();
    int RunDiag2();
    int PcieFetch(uint64_t nAddress, void* pvDest, uint32_t nLen, int nFlag);
    int GetGfxUtilization(uint32_t* pnUtil);
    int GetGfxMemoryUtil(void* pvBlock, float* pfUtil);
    int GetGfxProcessMemoryUsage(qktools_gfx_process_memory_usage_t* ptOut);
    int GetGfxProcessUtilization(qktools_gfx_process_utilization_t* ptOut);
    int GetGfxCoreUtilization(qktools_gfx_core_utilization_t* ptOut);
    int GetVfGfxMemUsage(void* pvOut);
    int GetVideoBalance(void* pvBlock);
    int GetRingBufferUtilization(int nIgnored, void* pvBuf);
    int GetConfigAttribute(uint32_t nKey, uint64_t* pnValue);
    int GetGuestOsType(uint32_t* pnType);
    std::vector<uint32_t> GetShareMemoryLoad();
    int FillVgpuVfNames(const std::shared_ptr<CDevice>& ptDevice, void* pvBlock, uint32_t nCount);
    int GetDieWorkMode() const;
    int StubZero() { return 0; }
    void StubNone() {}

    // DDR tests (SmiDdrTest.cpp).
    int DdrTestAllocBuffer(int* pnFd, const void* pvData, uint64_t nDataSize);
    int DdrTestStart(int nFd, uint32_t nTestWord, uint32_t nMode, uint32_t nLen);
    int DdrTestP2P(uint32_t nTestWord, uint32_t nDstDieIndex, uint32_t nLen);
    int DdrTestP2P(uint32_t nTestWord, uint32_t nDstDieIndex, uint32_t nLen, uint64_t nSrcAddr, uint64_t nDstAddr);
    int DdrTestD2D(uint32_t nTestWord, uint64_t nLen);
    int DdrTestD2D(const T_DDR_D2D_PARAM* ptParam);
    int DdrTestFree(int nFd);

    // Runtime queries keyed by this die (smi/RuntimeSmi.cpp): the runtime device is the top byte of
    // the die_index, the board type selects the DDR figures and, in a container, pid or vpid. 0.
    int GetDdrUsage(T_DDR_USAGE* ptUsage);
    std::vector<T_PROC_INFO> GetProcessDdrList();
    std::vector<T_AI_MODEL_INFO> GetAiModelList();
    int GetAiModelList(std::vector<T_AI_MODEL_INFO>& vList);

    // CPU and card NUMA topology (SmiNuma.cpp). 0, -1, or the fetch's result. ptRecords holds
    // nCapacity records; a text of more groups fills those and gives -1 (the count tells how many).
    int GetNumaTopology(T_NUMA_TOPOLOGY* ptRecords, int nCapacity = QK_NUMA_MAX_GROUPS);
    int GetNumaTopologyCount(T_NUMA_TOPOLOGY* ptRecords, int* pnCount, int nCapacity = QK_NUMA_MAX_GROUPS);

    // Management messages (smi/SmiMessage.cpp). Results: 0; a transport's negative code or the
    // driver's errcode; -(0x1000 + reply flag) when the firmware refused (-4228: not supported);
    // -1 when no message could be built; -10002 when the card status forbids the firmware path.
    int DoProcessCmd(T_SMI_PROCESS_REQ& stReq, bool IsPcie, bool IsRespMsgHead);
    int ProcessCmd(int nCmd, int nUnit, int nFlag, uint64_t nAddr, const void* pvBuf, int nLen, void* pvOut, bool IsPcie,
                   bool IsRespMsgHead);
    int ProcessCmd(int nCmd, int nUnit, int nFlag, const void* pvBuf, int nLen, void* pvOut, bool IsPcie,
                   bool IsRespMsgHead);
    /// The gate of the firmware transport: refuses every message while the card status is 7.
    int SmiFetch(T_SMI_IOCTL_TRANS_DATA& stData);
    /// DoProcessCmd as the front ends run it: the outcome becomes the last result and is logged.
    int SendProcessReq(T_SMI_PROCESS_REQ& stReq, bool IsPcie, bool IsRespMsgHead);

    // Bulk transfers to the firmware (smi/SmiTransData.cpp): 0, -1 for bad arguments, or the
    // transport's and driver's codes (4099 counts as 0).
    int ReadTransData(uint64_t nAddr, void* pvOut, unsigned nLen, int nUnit);
    int WriteTransData(uint64_t nAddr, const void* pvData, unsigned nLen, int nUnit);
    int ReadTransDataBlock(uint64_t nAddr, void* pvOut, unsigned nLen, int nUnit);
    int ExchangeTransData(uint64_t nAddr, void* pvBuf, unsigned nLen, int nUnit);
    int CheckInventoryModel();
    uint32_t ReadInventoryWord();

    // One method per firmware command (smi/SmiCommands.cpp). Getters return an empty vector (words:
    // their failure value) when the message fails; setters and exchanges return its result.
    int SetCmd18(int nUnit, int nCount, const void* pvValues);
    int SetCmd1B(int nUnit, int nCount, const void* pvValues);
    int SetCmd1D(int nUnit, int nCount, const void* pvValues);
    int SetCmd23(int nUnit, int nCount, const void* pvValues);
    int SetCmd24(int nUnit, int nCount, const void* pvValues);
    int SetCmd31(const void* pvValues, int nCount, int nUnit);
    int SetClocks(int nUnit, int nCount, const void* pvValues);
    int SetAicPinVolt(int nUnit, int nCount, const void* pvValues);
    int SetCmd92(int nUnit, int nCount, const void* pvValues);
    int SetCmdA6(int nUnit, int nCount, const void* pvValues);
    std::vector<uint32_t> GetCmd06(int nUnit, int nCount);
    std::vector<uint32_t> GetCmd07(int nUnit, int nCount);
    /// One clock per slot, in Hz; *pnResult (when given) receives the message result.
    std::vector<uint64_t> GetClocks(int nUnit, int nCount, int* pnResult = nullptr);
    std::vector<uint32_t> GetCmd11(int nUnit, int nCount);
    std::vector<uint32_t> GetCmd12(int nUnit, int nCount);
    std::vector<uint32_t> GetCmd13(int nUnit, int nCount);
    std::vector<uint32_t> GetCmd14(int nUnit, int nCount);
    std::vector<uint32_t> GetCmd15(int nUnit, int nCount);
    std::vector<uint32_t> GetCmd19(int nUnit, int nCount);
    std::vector<uint8_t> GetCmd19Bytes(int nUnit, int nBytes);
    std::vector<uint16_t> GetCmd25(int nUnit, int nCount);
    std::vector<uint32_t> GetCmd26(int nUnit, int nCount);
    std::vector<uint32_t> GetCmd30(int nUnit, int nCount);
    std::vector<uint32_t> GetCmd98(int nUnit, int nCount);
    std::vector<uint32_t> GetCmd1C(int nUnit);
    uint32_t GetCmd0F(int nUnit);
    uint32_t GetCmd1A(int nUnit);
    uint32_t GetCmd1F(int nUnit);
    uint32_t GetCmd20(int nUnit);
    uint32_t GetCmd8F(int nUnit);
    int ExchangeCmd29(int nUnit, void* pvBuf);
    int ExchangeCmd22(void* pvBuf);
    std::vector<uint8_t> ExchangeCmd16(const void* pvData, unsigned nSize);
    std::vector<uint8_t> ExchangeCmd28(int nUnit, const void* pvData, unsigned nSize);
    std::vector<uint8_t> ExchangeCmd10(int nUnit, uint64_t nAddr, unsigned nLen, const void* pvData);
    int SendCmd17(const void* pvData, unsigned nSize);
    int SendCmd27(int nUnit, const void* pvData, unsigned nSize);
    /// Word 0 of command 0x30 into the ECC status word of the first nCount vGPU information slots.
    int GetEccStatus(void* pvSlots, unsigned nCount);

    // PCIe sub-commands of command 241 and the AI-utilisation reads (smi/SmiPcieCommands.cpp).
    std::vector<uint64_t> GetPcieBandwidthCounters(int nUnit);
    int PcieCommand2(int nUnit);
    int PcieReboot(int nUnit);
    int PcieCommand4(int nUnit);
    int PcieCommand16(int nUnit);
    int GetVersionText(T_PCIE_VERSION_TEXT* ptOut, int nUnit);
    /// The driver's entries; empty also when the request failed, which *pnResult (when given) tells
    /// apart from an empty list: it receives the message result.
    std::vector<T_PCIE_ENTRY> GetPcieEntryList(int nSubCommand, int* pnResult = nullptr);
    std::vector<T_PCIE_ENTRY> GetPcieEntryList6(int* pnResult = nullptr);
    std::vector<T_PCIE_ENTRY> GetPcieEntryList7(int* pnResult = nullptr);
    std::vector<uint8_t> GetPcieData10(int nUnit, int nSize);
    /// The family's heartbeat words; empty when the request failed.
    std::vector<uint32_t> GetHeartBeat(int nUnit);
    int64_t SetBarReset(int nUnit);
    /// uint8_t: the 480-byte block; T_BAR_STATUS_ENTRY: the seven entries.
    template <class T>
    std::vector<T> GetBarStatus(int nUnit);
    int64_t SetPcieRebootDdrbw(int nUnit);
    int64_t SetPcieBandwidthTest(int nUnit);
    /// 0 when the bandwidth monitor answered, 1 when sub-command 1 did, -1 on failure.
    int GetPcieBandwidth(qktools_pcie_bw_monitor_t* ptRecord);
    int GetAIUtilizeKw100(char* pcOut);
    int GetAIUtilizeKx100(char* pcOut);

    // Register space, memory-controller windows and the link-ECC scan (smi/SmiRegisters.cpp).
    std::vector<uint8_t> ReadData(uint64_t nAddr, unsigned nLen);
    int WriteData(uint64_t nAddr, unsigned nLen, const void* pvData);
    int WriteData8(uint64_t nAddr, const void* pvData);
    /// The register's value, 0 when the read fails.
    uint32_t ReadReg(uint64_t nAddr);
    /// The same, telling a failed read apart: 0 with the value, or the message result.
    int TryReadReg(uint64_t nAddr, uint32_t& nValue);
    int WriteReg(uint64_t nAddr, uint32_t nValue);
    uint32_t ReadMcReg(uint32_t nMc, uint32_t nOffset);
    int WriteMcReg(uint32_t nMc, uint32_t nOffset, uint32_t nValue);
    int SetMcCtrlBit2(uint32_t nMc);
    int SetMcCtrlBit6(uint32_t nMc);
    /// A DDR mode register of a controller and rank; 0 when it cannot be read.
    uint32_t ReadDdrModeReg(int nMc, int nMr, int nRank);
    /// The same: 0 with the value; -ETIMEDOUT when a busy flag never clears; a failed message's code.
    int TryReadDdrModeReg(int nMc, int nMr, int nRank, uint32_t& nValue);
    /// 0, or the first failure of the sequence (-ETIMEDOUT for a step that never completes).
    int SaveEccLinkErrorMsg(int nList, int nRank, T_LINK_ECC_INFO& tInfo);
    int ScanLinkEcc(T_LINK_ECC_INFO& tInfo);

    // Virtual-function queries (smi/SmiVfQueries.cpp).
    int ReadGuestDriverVersions(T_GUEST_DRIVER_VERSIONS* ptOut);
    int GetBdf(T_VF_BDF_LIST* ptList);
    /// Bit 0 (the PF) always, bit k when VF k is enabled.
    int GetVfEnableBitmap(uint32_t* pnBitmap);
    int GetVfNumber(int* pnNumber);

    // vGPU information block (telemetry/VgpuInfo.cpp): one slot per VF, VF k in slot k - 1; the
    // caller zeroes the block of QK_VGPU_BLOCK_SLOTS slots. 0, -1, or the failing step's result.
    int GetVgpuInfo(const std::shared_ptr<CDevice>& ptDevice, T_VGPU_VF_INFO* ptBlock, const T_VM_LIST* ptVmList,
                    bool bDebug);
    int GetGuestDriverVersion(T_VGPU_VF_INFO* ptBlock, uint32_t n);
    int GetVgpuTypeAndName(const std::shared_ptr<CDevice>& ptDevice, T_VGPU_VF_INFO* ptBlock, uint32_t n);
    int GetFbMemory(T_VGPU_VF_INFO* ptBlock, uint32_t n);
    int GetVfVideo(T_VGPU_VF_INFO* ptBlock, uint32_t n, bool bDebug);
    /// Running machines of the configured libvirt connection (telemetry/VmDiscovery.cpp); the
    /// channel is not used.
    int GetRunningVmList(T_VM_LIST* ptList, uint32_t nCapacity);

    // Firmware events of this die, decoded with its board type and MCU selectors (telemetry/SmiEvents.cpp).
    /// Fetches the die's error records and decodes those not older than nMaxAge seconds into the
    /// result's slots (at most its 100). @return the fetch's result; -997 for a null buffer or result.
    /// A failed fetch leaves the result as it was.
    int GetErrInfo(T_ERR_INFO_BUF* ptBuf, T_ERR_INFO_RESULT* ptResult, uint32_t nMaxAge);
    int ParseErrRecordKx100(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    int ParseErrRecordKw100(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    int ParseErrRecord(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void ParseCoreEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void ParseVideoEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void ParseDdrEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void ParsePcieEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void ParseDmaEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void ParsePvtEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void ParseAiEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void ParseAiEventByType(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void ParseGfxEventByType(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void ParsePvtEventByType(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void ParseMmuEventByType(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void ParseMpuEventByType(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void ParseOthersEventByType(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void FillEventTime(uint32_t nTime, T_EVENT_TEXT* ptText);
    void FillEventSeverity(uint8_t nByte9, T_EVENT_TEXT* ptText);
    void FormatCoreEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void FormatAiEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void FormatDdrEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void FormatPcieEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void FormatDmaEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    void FormatVideoEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText);
    const char* CoreExceptionName(uint32_t nCode) const;
    const char* AiCoreName(uint32_t nCode) const;
    const char* AiErrorName(uint32_t nCode) const;
    const char* VideoCoreName(uint32_t nCode) const;
    const char* ResetProcessName(uint32_t nCode) const;
    const char* ResetStatusName(uint32_t nCode) const;
    const char* VideoExceptionName(uint32_t nCode) const;
    const char* DdrEccCauseName(uint32_t nCode) const;

    /// AccessCoreMemory's work, m_tMutex held.
    int AccessCoreMemoryHeld(void* pvBuf, uint32_t nLen, uint32_t nType, uint32_t nCoreIndex, uint64_t nAddress);

    T_SMI_DEVINFO m_tDevinfo;
    int m_nFid = 0;                       // 0 while never opened, the negative open result after a failure
    uint8_t m_bNodeOpen = 0;
    std::weak_ptr<CSMI> m_wpMasterSmi;
    std::weak_ptr<CSMI> m_wpDieMasterSmi;
    int32_t m_nMaster = 0;                // the device's die_num
    CHardware* m_pParent = nullptr;       // the owning die, not owned
    std::string m_strCardType;
    uint8_t m_bInited = 0;                // 1 for the channel of a virtual function's die
    std::timed_mutex m_tMutex;            // held by the per-core memory access only
    std::atomic<uint64_t> m_nHeldAccess{0};   // while held: 1 << 63 | type << 32 | core
    uint32_t m_nDevice = 0;               // pciid of the device record
    uint32_t m_nBoardType = 0;            // the device's board_type word (EBoardFamily)
    qktools_sys_cfg_t m_tSysCfg{};        // the device record's sys_cfg
    int32_t m_nLastResult = 0;
    std::unique_ptr<uint8_t[]> m_pMcBwResult;   // QK_SMI_MC_RESULT_SIZE bytes
    std::unique_ptr<uint8_t[]> m_pMcBwSnap;     // QK_SMI_MC_SNAP_SIZE bytes
    /// The perf-monitor read target, zeroed on first use: most channels never read one.
    uint8_t* DataBuffer();
    std::unique_ptr<uint8_t[]> m_pData;   // QK_SMI_DATA_SIZE bytes once DataBuffer was called
    std::once_flag m_tDataOnce;
    int32_t m_nCardStatus = 0;            // pci_state; 7 (debug mode) forbids management messages
    int32_t m_nLastError = 0;             // the last fetch error: -10002 after a refused firmware message
};

template <>
std::vector<uint8_t> CSMI::GetBarStatus<uint8_t>(int nUnit);
template <>
std::vector<T_BAR_STATUS_ENTRY> CSMI::GetBarStatus<T_BAR_STATUS_ENTRY>(int nUnit);

} // namespace qktools
