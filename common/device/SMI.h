#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/NumaTopology.h"
#include "device/SmiRecords.h"
#include "driver/DevInfoLayout.h"
#include "driver/DriverRequest.h"
#include "driver/MemoryRecords.h"
#include "driver/QueryRecords.h"
#include "driver/TelemetryRecords.h"
#include "driver/TransRecords.h"

namespace qktools {

class CHardware;
class CDevice;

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
    int MeasureMcDDRBandwidth(T_DDR_BW_RESULT* ptOut);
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

    // CPU and card NUMA topology (SmiNuma.cpp). 0, -1, or the fetch's result.
    int GetNumaTopology(T_NUMA_TOPOLOGY* ptRecords);
    int GetNumaTopologyCount(T_NUMA_TOPOLOGY* ptRecords, int* pnCount);

    T_SMI_DEVINFO m_tDevinfo;
    int m_nFid = 0;                       // 0 while never opened, the negative open result after a failure
    uint8_t m_bNodeOpen = 0;
    std::weak_ptr<CSMI> m_wpMasterSmi;
    std::weak_ptr<CSMI> m_wpDieMasterSmi;
    int32_t m_nMaster = 0;                // the device's die_num
    CHardware* m_pParent = nullptr;       // the owning die, not owned
    std::string m_strCardType;
    uint8_t m_bInited = 0;                // 1 for the channel of a virtual function's die
    std::mutex m_tMutex;                  // held by the per-core memory access only
    uint32_t m_nDevice = 0;               // pciid of the device record
    uint32_t m_nBoardType = 0;            // the device's board_type word (EBoardFamily)
    qktools_sys_cfg_t m_tSysCfg{};        // the device record's sys_cfg
    int32_t m_nLastResult = 0;
    std::unique_ptr<uint8_t[]> m_pMcBwResult;   // QK_SMI_MC_RESULT_SIZE bytes
    std::unique_ptr<uint8_t[]> m_pMcBwSnap;     // QK_SMI_MC_SNAP_SIZE bytes
    uint8_t m_aucData[QK_SMI_DATA_SIZE];
    int32_t m_nCardStatus = 0;            // pci_state; 7 (debug mode) forbids management messages
    int32_t m_nLastError = 0;
};

} // namespace qktools
