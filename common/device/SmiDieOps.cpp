// Die-level operations of the management channel: forwards of one driver call with the channel's ids,
// and the few with logic of their own (firmware busy, heartbeat compare, fetch with copy-out,
// utilisation and configuration lookups, share-memory load, vGPU names).

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/SMI.h"
#include "driver/BandwidthGetters.h"
#include "driver/CardMemory.h"
#include "driver/CategoryRequests.h"
#include "driver/DeviceQuery.h"
#include "driver/FieldText.h"
#include "driver/GfxGetters.h"
#include "driver/RequestCodes.h"
#include "driver/SmiTransport.h"
#include "log/LogManager.h"
#include "log/TextException.h"

namespace qktools {

namespace {

constexpr uint32_t kVersionTextSize = 4096;
constexpr uint32_t kRingBufferUtilSize = 3200;
// 1,048,575 bytes, one short of 1 MiB; a longer PcieFetch is refused, not split.
constexpr uint32_t kPcieFetchMax = 0xFFFFF;
constexpr uint32_t kShareMemoryMax = 4u << 20;
// The 4 MiB read buffer has room for 9279 whole records of this size.
constexpr uint32_t kShareRecordSize = 452;
constexpr uint32_t kGuestOsWords = 7;
// Expected in both of the last two table entries before a second-version key is believed.
constexpr uint64_t kConfigMarker = 0xFF5A5A5AFFA5A5A5ULL;
constexpr uint64_t kConfigInvalid = 0x5A5A5A5A5A5A5A5AULL;
// The table is counted in 8-byte entries, so this is also the bound for a key used as an index.
constexpr uint32_t kConfigEntries = QK_CONFIG_ADDRESSES_SIZE / 8;

// Reads a field by copying its bytes, so the offset need not be aligned for T and no struct has to
// be laid over the block. The caller must make sure that nOffset plus the size of T stays inside
// the block.
template <class T>
T LoadAt(const void* pv, size_t nOffset)
{
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(pv) + nOffset, sizeof v);
    return v;
}

T_SMI_BUF Buf(uint32_t nSize, const void* pv)
{
    return T_SMI_BUF{nSize, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pv))};
}

} // namespace

/// A transfer block for the pcie fetch with the ids derived from the die word.
static T_SMI_IOCTL_TRANS_DATA DerivedBlock(const T_SMI_DEVINFO& t, uint32_t nFlag)
{
    // Value initialisation clears the address, both buffers and errcode, so callers set just the
    // fields their request needs.
    T_SMI_IOCTL_TRANS_DATA st{};
    st.dev_id = DieWordDevId(t.die_index);
    st.die_id = DieWordDieId(t.die_index);
    st.die_index = t.die_index;
    st.flag = nFlag;
    return st;
}

/// The same with the ids as the channel stores them.
static T_SMI_IOCTL_TRANS_DATA StoredBlock(const T_SMI_DEVINFO& t, uint32_t nFlag)
{
    T_SMI_IOCTL_TRANS_DATA st{};
    st.dev_id = t.dev_id;
    st.die_id = t.die_id;
    st.die_index = t.die_index;
    st.flag = nFlag;
    return st;
}

// The first argument has no effect; the filter goes to the driver as given.
int CSMI::GetResetEvent(int nIgnored, T_RESET_EVENT_LIST* ptList, int nFilterType)
{
    (void)nIgnored;
    return qktools_get_reset_event(ptList, nFilterType);
}

int CSMI::GetBmcuXspiVersion(T_BMCU_XSPI_VERSION* ptVersion) { return qktools_get_bmcu_xspi_version(ptVersion); }

int CSMI::GetSriovNumber(T_SRIOV_NUMBER* ptSriov)
{
    if (!ptSriov)
        return -1;
    // Whatever dev_id the caller left in the record is replaced with the channel's.
    ptSriov->dev_id = m_tDevinfo.dev_id;
    return qktools_get_sriov_number(ptSriov);
}

int CSMI::GetVersionText(char* pcBuf, int nLen)
{
    // The comparison is made in int so that a negative length is refused too; as unsigned, -1
    // would pass for a huge buffer. A larger buffer is accepted, but its bytes past 4096 are
    // neither cleared nor offered to the driver.
    if (!pcBuf || nLen < static_cast<int>(kVersionTextSize))
        return -1;
    std::memset(pcBuf, 0, kVersionTextSize);
    T_SMI_IOCTL_TRANS_DATA st = DerivedBlock(m_tDevinfo, PCIE_CMD_FLAG_VERSION);
    st.output_buf = Buf(kVersionTextSize, pcBuf);
    return qktools_ioctl_pcie_fetch_once(&st);
}

int CSMI::PcieFetchBlock(T_SMI_IOCTL_TRANS_DATA* ptData) { return qktools_ioctl_pcie_fetch_once(ptData); }

int CSMI::GetPcieWord(uint32_t* pnHigh, uint32_t* pnLow)
{
    if (!pnHigh || !pnLow)
        return -1;
    T_SMI_IOCTL_TRANS_DATA st = StoredBlock(m_tDevinfo, 12);
    const int nRet = qktools_ioctl_pcie_fetch_once(&st);
    // The answer comes back in the address field. It is split into halves: 0x0000000180000002
    // gives high 1 and low 0x80000002. Both outputs are written even when the request fails, so
    // check the return value before using them.
    const uint64_t nWord = st.address;
    *pnHigh = static_cast<uint32_t>(nWord >> 32);
    *pnLow = static_cast<uint32_t>(nWord);
    return nRet;
}

int CSMI::SetPcieWord(uint32_t nValue)
{
    T_SMI_IOCTL_TRANS_DATA st = StoredBlock(m_tDevinfo, 11);
    // The value travels in the 64-bit address field, with its upper half 0.
    st.address = nValue;
    return qktools_ioctl_pcie_fetch_once(&st);
}

// The die is the caller's nDieIndex, not the channel's own, and the driver call takes buffer and
// length in the opposite order. DmaRead and DmaWrite, by contrast, work on the channel's die.
int CSMI::ReadMem(uint64_t nAddress, int nLen, void* pvBuf, uint32_t nDieIndex)
{
    return qktools_read_mem(nAddress, pvBuf, nLen, nDieIndex);
}

int CSMI::WriteMem(uint64_t nAddress, int nLen, const void* pvBuf, uint32_t nDieIndex)
{
    return qktools_write_mem(nAddress, pvBuf, nLen, nDieIndex);
}

/// A busy driver (-16) is the one failure that leaves as an exception: the caller must wait and retry.
static int UpdateFirmwareImage(int nType, void* pvImageBlock)
{
    const int nRet = qktools_update_bmcu_xspi(nType, pvImageBlock);
    // Other results, negative ones included, go back to the caller as ordinary return values.
    if (nRet == -16)
        throw CTextException("Current firmware is busy, please wait!");
    return nRet;
}

int CSMI::UpdateBmcuImage(void* pvImageBlock) { return UpdateFirmwareImage(QK_IMAGE_BMCU, pvImageBlock); }
int CSMI::UpdateXspiImage(void* pvImageBlock) { return UpdateFirmwareImage(QK_IMAGE_XSPI, pvImageBlock); }

int CSMI::GetUpgradeStatus()
{
    T_UPGRADE_STATUS st{m_tDevinfo.die_index, 0, 0};
    qktools_get_upgrade_status(&st);
    return st.status;
}

int CSMI::GetUpgradeStatus2()
{
    // Differs from GetUpgradeStatus in the second word, 1 instead of 0, and in the driver call
    // used.
    T_UPGRADE_STATUS st{m_tDevinfo.die_index, 1, 0};
    qktools_get_upgrade_status2(&st);
    return st.status;
}

int CSMI::SendDieBuffer5(void* pvBuffer) { return qktools_send_die_buffer(m_tDevinfo.die_index, 5, pvBuffer); }
int CSMI::SendDieBuffer6(void* pvBuffer) { return qktools_send_die_buffer(m_tDevinfo.die_index, 6, pvBuffer); }

int CSMI::GetHeartbeatCounts(uint32_t nDieIndex, qktools_heartbeat_count_t* ptCounts)
{
    return qktools_get_heartbeat_counts(static_cast<int>(nDieIndex), ptCounts);
}

// Finds cores whose heartbeat stands still by comparing three samples of the driver's history, and
// reports them as a bit mask with bit c for core c. Returns 0 when the comparison was made, even
// if cores are stuck; negative values mean that the counts could not be obtained or used.
int CSMI::CompareHeartBeat(uint32_t* pnResult)
{
    try
    {
        auto p = std::make_unique<qktools_heartbeat_count_t>();
        std::memset(p.get(), 0, sizeof *p);
        const int nRet = qktools_get_heartbeat_counts(static_cast<int>(m_tDevinfo.die_index), p.get());
        if (nRet < 0)
        {
            LOG_PRINT(ERROR, "qktools_get_heartbeat_counts called for die_index=%x failed, ret=%d.\n",
                      m_tDevinfo.die_index, nRet);
            return nRet;
        }
        const uint32_t nBlockDie = p->die_index;
        // Counts that belong to another die would put the wrong cores in the mask, so a block with
        // a foreign index is rejected.
        if (nBlockDie != m_tDevinfo.die_index)
        {
            LOG_PRINT(ERROR, "qktools_get_heartbeat_counts die_index(%x) mismatch heartbeat_count die_index(%x).\n",
                      m_tDevinfo.die_index, nBlockDie);
            return -1;
        }
        uint32_t nBits = 0;
        for (int c = 0; c < QK_HEARTBEAT_CORES; ++c)
        {
            const uint32_t nNow = p->count[0][c];
            // Samples 0, 1 and 20 must agree: 500, 500, 500 sets the bit, while 500, 499, 480 does
            // not. A count of 0 is left out, so a core that has not begun counting is not reported
            // as stuck. The shift requires at most 32 cores.
            if (nNow != 0 && nNow == p->count[1][c] && nNow == p->count[20][c])
                nBits |= 1u << c;   // the heartbeat has not moved for a minute
        }
        LOG_LINE(INFO, " The compare result between current and previous 3th second or (1 minutues） heart beat counts is %d.\n",
                 static_cast<int>(nBits));
        // The result pointer is optional; without it the mask is just logged.
        if (pnResult)
            *pnResult = nBits;
        return 0;
    }
    catch (const std::bad_alloc&)
    {
        LOG_PRINT(ERROR, "the function catch\n");
        return -1;
    }
}

// Returns the density in gigabits from bits 2 to 5 of the register. The code is an index into the
// table: 0x58 gives code 6 and so 16. Codes 9 to 15 have no entry and give 0.
uint32_t CSMI::GetLpddr5Density(uint32_t nModeRegister)
{
    static constexpr uint32_t kanGigabits[] = {2, 3, 4, 6, 8, 12, 16, 24, 32};
    const uint32_t nCode = (nModeRegister >> 2) & 0xF;
    return nCode < std::size(kanGigabits) ? kanGigabits[nCode] : 0;
}

// Bits 6 and 7 hold the width code; 1 means 8 and the other codes give 16. The same 0x58 has code
// 1 and so width 8.
uint32_t CSMI::GetLpddr5IoWidth(uint32_t nModeRegister) { return ((nModeRegister >> 6) & 3) == 1 ? 8 : 16; }

int CSMI::DmaRead(uint64_t nAddress, void* pvBuf, int nSize)
{
    return qktools_dma_read(nAddress, pvBuf, nSize, m_tDevinfo.die_index);
}

int CSMI::DmaWrite(uint64_t nAddress, const void* pvBuf, int nSize)
{
    return qktools_dma_write(nAddress, pvBuf, nSize, m_tDevinfo.die_index);
}

int CSMI::VfPerfRead(qktools_vf_perf_info_t* ptReq, void* pvBuf, uint32_t nSize)
{
    return qktools_vf_perf_read(static_cast<int>(m_tDevinfo.die_index), ptReq, pvBuf, nSize);
}

int CSMI::GetShareMemory(int nInfoType, void* pvBuf, uint32_t nMaxLen, const void* pvRecord)
{
    return qktools_get_sharememory(m_tDevinfo.die_index, nInfoType, pvBuf, nMaxLen, pvRecord);
}

// The die index goes both into the record and into the call. The record is local, so the caller
// sees just the call's result and not what the driver may write into the record.
static int RunDiag(uint32_t nDieIndex, uint32_t nKind)
{
    T_DIAG_RECORD st{};
    st.die_index = nDieIndex;
    st.kind = nKind;
    return qktools_diag_command(static_cast<int>(nDieIndex), &st);
}

int CSMI::RunDiag1() { return RunDiag(m_tDevinfo.die_index, 1); }
int CSMI::RunDiag2() { return RunDiag(m_tDevinfo.die_index, 2); }

// Returns 1 or 0, unlike the other fetches here, which pass on the driver's code. The data goes
// through a buffer of its own, so pvDest is left untouched by a failed fetch.
int CSMI::PcieFetch(uint64_t nAddress, void* pvDest, uint32_t nLen, int nFlag)
{
    if (!pvDest || nLen == 0)
    {
        LOG_PRINT(ERROR, "the param is error\n");
        return 0;
    }
    if (nLen > kPcieFetchMax)
    {
        LOG_PRINT(ERROR, "the len too larger\n");
        return 0;
    }
    // The nothrow form turns a lack of memory into a return of 0, and the trailing parentheses
    // zero the buffer.
    std::unique_ptr<uint8_t[]> pBuf(new (std::nothrow) uint8_t[nLen]());
    if (!pBuf)
        return 0;
    T_SMI_IOCTL_TRANS_DATA st = DerivedBlock(m_tDevinfo, static_cast<uint32_t>(nFlag));
    st.address = nAddress;
    st.output_buf = Buf(nLen, pBuf.get());
    const int nRet = qktools_ioctl_pcie_fetch_once(&st);
    // Both must be checked: the request can get through and still carry a negative status from the
    // driver.
    if (nRet < 0 || st.errcode < 0)
        return 0;
    std::memcpy(pvDest, pBuf.get(), nLen);
    return 1;
}

int CSMI::GetGfxUtilization(uint32_t* pnUtil)
{
    auto p = std::make_unique<qktools_gfx_utilization_t>();
    std::memset(p.get(), 0, sizeof *p);
    const int nRet = qktools_get_gfx_utilization(static_cast<int>(m_tDevinfo.die_index), static_cast<int>(m_tDevinfo.dev_id), p.get());
    if (nRet != 0)
    {
        LOG_PRINT(ERROR, "Get gfx utilization failed\n");
        return nRet;
    }
    // Offset 4 of the answer names the device it is for; figures for a different device are
    // refused with -1.
    if (LoadAt<uint32_t>(p.get(), 4) != m_tDevinfo.dev_id)
        return -1;
    const uint32_t nUtil = LoadAt<uint32_t>(p.get(), 8);
    if (pnUtil)
        *pnUtil = nUtil;
    LOG_PRINT(ERROR, "Get gfx utilization %d\n", static_cast<int>(nUtil));
    return 0;
}

// pvBlock must hold QK_VF_GFX_MEM_USAGE_SIZE bytes, which are cleared before the request. The
// driver's answer stays in it for the caller, and the percentage is worked out from two of its
// fields.
int CSMI::GetGfxMemoryUtil(void* pvBlock, float* pfUtil)
{
    if (!pvBlock)
    {
        LOG_PRINT(ERROR, "gfx_mem_info is nullptr\n");
        return -1;
    }
    std::memset(pvBlock, 0, QK_VF_GFX_MEM_USAGE_SIZE);
    auto* pst = static_cast<qktools_gfx_memory_usage_t*>(pvBlock);
    const int nRet = qktools_get_gfx_memory_usage(static_cast<int>(m_tDevinfo.die_index), static_cast<int>(m_tDevinfo.dev_id), pst);
    if (nRet != 0)
    {
        LOG_PRINT(ERROR, "Get gfx memory failed\n");
        return nRet;
    }
    const uint64_t nHeap = LoadAt<uint64_t>(pvBlock, 8);
    const uint64_t nUsed = LoadAt<uint64_t>(pvBlock, 112);
    float fUtil = 0.0f;
    // A heap size of 0 would divide by zero and is reported as 0 percent. With a heap of 8 GiB and
    // 2 GiB used the result is 25.
    if (nHeap != 0)
    {
        fUtil = static_cast<float>(nUsed) / static_cast<float>(nHeap) * 100.0f;
        LOG_PRINT(DEBUG, "Get heap util %f\n", static_cast<double>(fUtil));
    }
    if (pfUtil)
        *pfUtil = fUtil;
    return 0;
}

int CSMI::GetGfxProcessMemoryUsage(qktools_gfx_process_memory_usage_t* ptOut)
{
    return qktools_get_gfx_process_memory_usage(static_cast<int>(m_tDevinfo.die_index), static_cast<int>(m_tDevinfo.dev_id), ptOut);
}

int CSMI::GetGfxProcessUtilization(qktools_gfx_process_utilization_t* ptOut)
{
    return qktools_get_gfx_process_utilization(static_cast<int>(m_tDevinfo.die_index), static_cast<int>(m_tDevinfo.dev_id), ptOut);
}

int CSMI::GetGfxCoreUtilization(qktools_gfx_core_utilization_t* ptOut)
{
    return qktools_get_gfx_core_utilization(static_cast<int>(m_tDevinfo.die_index), static_cast<int>(m_tDevinfo.dev_id), ptOut);
}

int CSMI::GetVfGfxMemUsage(void* pvOut)
{
    return qktools_get_vf_gfx_mem_usage(static_cast<int>(m_tDevinfo.die_index), static_cast<int>(m_tDevinfo.dev_id), pvOut);
}

int CSMI::GetVideoBalance(void* pvBlock)
{
    if (!pvBlock)
        return -1;
    const uint32_t nDie = m_tDevinfo.die_index;
    // The driver reads the die from offset 4 of the caller's block, so that word is overwritten
    // before the request. The block serves for both the request and the answer.
    std::memcpy(static_cast<uint8_t*>(pvBlock) + 4, &nDie, sizeof nDie);
    const int nRet = qktools_video_command(static_cast<int>(nDie), pvBlock);
    if (nRet < 0)
        LOG_PRINT(ERROR, "Get video balance failed. ret = %d.\n", nRet);
    return nRet;
}

int CSMI::GetRingBufferUtilization(int nIgnored, void* pvBuf)
{
    (void)nIgnored;
    if (!pvBuf)
        return -1;
    T_SMI_IOCTL_TRANS_DATA st = DerivedBlock(m_tDevinfo, PCIE_CMD_FLAG_RING_BUFFER_UTILIZATION);
    // There is no length parameter to check, so the caller must supply at least 3200 bytes.
    st.output_buf = Buf(kRingBufferUtilSize, pvBuf);
    const int nRet = qktools_ioctl_pcie_fetch_once(&st);
    if (nRet < 0)
        LOG_PRINT(ERROR, "Get ring buffer utilization failed, ret=%d\n", nRet);
    return nRet;
}

// Looks one key up in the driver's configuration table and returns 1 if *pnValue is usable,
// otherwise 0. Judge by the return value and not by *pnValue, which after an invalid entry still
// holds the invalid pattern.
int CSMI::GetConfigAttribute(uint32_t nKey, uint64_t* pnValue)
{
    if (!pnValue)
    {
        LOG_PRINT(ERROR, "Input buffer is null.\n");
        return 0;
    }
    // First-version keys end below the one second-version key of each family; other boards take any key.
    const EBoardFamily eFamily = BoardFamily(m_nBoardType);
    const bool bFamily = IsBoardFamily(eFamily);
    const uint32_t nV2Key = eFamily == EBoardFamily::KX100 ? 23 : 33;
    // On a KX100 board, keys 0 to 22 are first version, 23 is second version and 24 is refused.
    // The second test covers boards outside the families, where it keeps the key inside the table.
    if ((bFamily && nKey > nV2Key) || nKey >= kConfigEntries)
    {
        LOG_PRINT(ERROR, "key:%d is invalid.\n", static_cast<int>(nKey));
        return 0;
    }
    // The table starts zeroed, so a driver that does not fill its end fails the marker test below.
    std::vector<uint64_t> vTable(kConfigEntries, 0);
    *pnValue = 0;
    if (qktools_get_config_addresses(static_cast<int>(m_tDevinfo.die_index), vTable.data()) < 0)
    {
        LOG_PRINT(INFO, "Get key:%d config failed.\n", static_cast<int>(nKey));
        return 0;
    }
    // First-version keys skip the marker and invalid-pattern tests, so they also work with a
    // driver that writes no markers.
    if (bFamily && nKey < nV2Key)
    {
        *pnValue = vTable[nKey];
        LOG_PRINT(INFO, "Get key (v1):%d config attribute: 0x%llx.\n", static_cast<int>(nKey),
                  static_cast<unsigned long long>(*pnValue));
        return 1;
    }
    if (vTable[kConfigEntries - 2] != kConfigMarker || vTable[kConfigEntries - 1] != kConfigMarker)
    {
        LOG_PRINT(INFO, "Get key(v2):%d driver not support.\n", static_cast<int>(nKey));
        return 0;
    }
    *pnValue = vTable[nKey];
    if (*pnValue == kConfigInvalid)
    {
        LOG_PRINT(INFO, "Get key(v2):%d invalid config attribute: 0x%llx.\n", static_cast<int>(nKey),
                  static_cast<unsigned long long>(*pnValue));
        return 0;
    }
    LOG_PRINT(INFO, "Get key(v2):%d config attribute: 0x%llx.\n", static_cast<int>(nKey),
              static_cast<unsigned long long>(*pnValue));
    return 1;
}

// Returns 0 when the driver answered, even if no entry names a type; *pnType is then 0.
int CSMI::GetGuestOsType(uint32_t* pnType)
{
    std::unique_ptr<uint8_t[]> pBlock(new (std::nothrow) uint8_t[QK_GUEST_OS_INFO_SIZE]());
    if (!pBlock)
        return -1;
    const int nRet = qktools_get_guest_os_info(static_cast<int>(m_tDevinfo.die_index), static_cast<int>(m_tDevinfo.dev_id), pBlock.get());
    if (nRet != 0)
    {
        LOG_PRINT(ERROR, "Get os info failed!\n");
        return nRet;
    }
    uint32_t nType = 0;
    for (uint32_t k = 0; k < kGuestOsWords; ++k)
    {
        // Entries lie 4048 bytes apart: the words read are at 4068, 8116 and so on up to 28356, so
        // the block must reach at least 28360 bytes. The first 1 or 2 found decides, and later
        // entries are not looked at.
        const uint32_t n = LoadAt<uint32_t>(pBlock.get(), 4068 + 4048 * k);
        if (n == 1 || n == 2)
        {
            nType = n;
            break;
        }
    }
    if (pnType)
        *pnType = nType;
    return 0;
}

// Returns four loads, one for each kind from 0 to 3 in that order, on a scale capped at 10000. If
// memory or the driver's read fails the list is empty, so callers must check its size before
// indexing.
std::vector<uint32_t> CSMI::GetShareMemoryLoad()
{
    std::vector<uint32_t> vLoad;
    std::unique_ptr<uint8_t[]> pBuf(new (std::nothrow) uint8_t[kShareMemoryMax]());
    if (!pBuf)
        return vLoad;
    const int nRead = qktools_read_device_sharedmem_once(pBuf.get(), kShareMemoryMax, 0);
    if (nRead <= 0)
        return vLoad;
    // Integer division drops an incomplete record at the end: 1000 bytes read give 2 records.
    const uint32_t nRecords = static_cast<uint32_t>(nRead) / kShareRecordSize;
    for (uint32_t nKind = 0; nKind < 4; ++nKind)
    {
        uint64_t nSum = 0;
        for (uint32_t r = 0; r < nRecords; ++r)
        {
            const uint8_t* p = pBuf.get() + static_cast<size_t>(r) * kShareRecordSize;
            // A record counts when the word at 36 is 0, the one at 24 is not 0, and its device,
            // die and kind all match. The buffer holds records of other devices too, hence the id
            // tests.
            if (LoadAt<uint32_t>(p, 36) != 0 || LoadAt<uint32_t>(p, 16) != m_tDevinfo.dev_id ||
                LoadAt<uint32_t>(p, 12) != m_tDevinfo.die_id || LoadAt<uint32_t>(p, 28) != nKind ||
                LoadAt<uint32_t>(p, 24) == 0)
                continue;
            // The factors are widened before multiplying because the product soon exceeds 32 bits:
            // 4000 times 2000 times 600 is already 4,800,000,000.
            nSum += static_cast<uint64_t>(static_cast<int64_t>(LoadAt<int32_t>(p, 256))) *
                    static_cast<uint64_t>(static_cast<int64_t>(LoadAt<int32_t>(p, 260))) * LoadAt<uint32_t>(p, 288) *
                    LoadAt<uint32_t>(p, 340) * LoadAt<uint32_t>(p, 344);
        }
        // Computes one decimal digit more than needed, then adds 5 and divides by 10 to round: a
        // sum of 622080000000 gives 50000, then 50005, then 5000. Multiplying before dividing
        // keeps the fraction that integer division would lose.
        uint64_t nLoad = (nSum * 100000 / 1244160000000ULL + 5) / 10;
        if (nLoad > 10000)
        {
            // Logged before the cap is applied, so the log keeps the real figure.
            LOG_LINE(WARN, "utilize = %d more than 10000\n", static_cast<int>(nLoad));
            nLoad = 10000;
        }
        vLoad.push_back(static_cast<uint32_t>(nLoad));
    }
    return vLoad;
}

// Builds a name for each slot from the device's serial text, a dash and the slot's own text: "A1"
// and "vf0" become "A1-vf0". The block must hold as many slots as are processed, which is nCount
// but at most QK_VGPU_BLOCK_SLOTS.
int CSMI::FillVgpuVfNames(const std::shared_ptr<CDevice>& ptDevice, void* pvBlock, uint32_t nCount)
{
    if (!ptDevice || !pvBlock)
        return -1;
    const std::string strSerial = FieldText(ptDevice->m_tDeviceInfo.unid);
    auto* pb = static_cast<uint8_t*>(pvBlock);
    for (uint32_t k = 0; k < std::min(nCount, QK_VGPU_BLOCK_SLOTS); ++k)
    {
        uint8_t* pSlot = pb + k * QK_VGPU_VF_SLOT;
        const char* pcText = reinterpret_cast<const char*>(pSlot + QK_VGPU_VF_TEXT_AT);
        // The text need not end in a zero byte; the length is bounded by the end of the slot. It
        // is copied into strName before the slot is written, so writing the name cannot disturb
        // its source.
        const std::string strName = strSerial + "-" + std::string(pcText, ::strnlen(pcText, QK_VGPU_VF_SLOT - QK_VGPU_VF_TEXT_AT));
        // The name is cut at its field; it never runs into the bytes behind it.
        char acName[QK_VGPU_VF_NAME_SIZE];
        std::memcpy(acName, pSlot + QK_VGPU_VF_NAME_AT, sizeof acName);
        OverlayFieldText(acName, strName);
        std::memcpy(pSlot + QK_VGPU_VF_NAME_AT, acName, sizeof acName);
    }
    return 0;
}

// Uses the configuration already held in m_tSysCfg and sends no request. Byte 10 is mapped as 2 to
// 0 and 3 to 1; other values give 2.
int CSMI::GetDieWorkMode() const
{
    const uint8_t nMode = LoadAt<uint8_t>(&m_tSysCfg, 10);
    return nMode == 2 ? 0 : nMode == 3 ? 1 : 2;
}

} // namespace qktools
