// The vGPU information block of a die: per VF its bus address, guest driver version, vGPU profile,
// frame-buffer and video figures and the virtual machine that owns it.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "device/Device.h"
#include "device/SMI.h"
#include "driver/FieldText.h"
#include "log/LogManager.h"
#include "smi/VgpuProfile.h"
#include "telemetry/VfVideoUtil.h"
#include "telemetry/VgpuInfo.h"
#include "telemetry/VgpuRecords.h"
#include "telemetry/VirtXml.h"

namespace qktools {

namespace {

constexpr uint32_t kFbReadSize = 1u << 20;
constexpr size_t kVideoReadSize = size_t{64} << 20;
constexpr auto kVideoGap = std::chrono::milliseconds(100);
constexpr int kNoVmMatched = 999;
// Slots of the clock block the video figures use.
constexpr size_t kClockRef = 0;
constexpr size_t kClockDec = 4;
constexpr size_t kClockEnc = 7;

// Copies the value out because a field in a raw byte buffer may sit at an address unfit for a T.
// Nothing checks the range: nAt + sizeof(T) must lie inside the buffer.
template <class T>
T LoadAt(const uint8_t* pb, size_t nAt)
{
    T v;
    std::memcpy(&v, pb + nAt, sizeof v);
    return v;
}

// The bitmap is the last word of the 12-byte head, so v must hold at least 12 bytes. Bit i stands
// for VF i; the loops below start at bit 1.
uint32_t VfBitmapOf(const std::vector<uint8_t>& v) { return LoadAt<uint32_t>(v.data(), 8); }

/// The block's slots hold VFs 1 to 7: a count from the card never reaches past them.
uint32_t SlotCount(uint32_t n) { return std::min(n, QK_VGPU_BLOCK_SLOTS); }

/// One VF's video figures from its result block into its slot.
void FillVfVideoSlot(const T_VF_VIDEO_UTIL& tVf, T_VGPU_VF_INFO& tSlot)
{
    // The count is copied as it came, while the loop below fills at most 128 parts: with 200
    // processes the slot says 200 and lists 128, so a reader must bound its own walk.
    tSlot.video_process_count = tVf.process_count;
    tSlot.decUtil = tVf.decUtil;
    tSlot.encUtil = tVf.encUtil;
    uint64_t nDecSum = 0;
    uint64_t nEncSumA = 0;
    uint64_t nEncSumB = 0;
    const uint32_t nProcesses = std::min({tVf.process_count, QK_VGPU_PROCESSES, QK_UTIL_MAX_PROCESSES});
    if (tVf.process_count > nProcesses)
        LOG_PRINT(ERROR, "VF %u has %u video processes; the slot lists %u\n", tVf.vf_index, tVf.process_count, nProcesses);
    for (uint32_t p = 0; p < nProcesses; ++p)
    {
        const T_PROCESS_UTIL& tIn = tVf.process[p];
        T_VGPU_PROCESS& tOut = tSlot.process[p];
        const uint32_t nChannels = std::min({tIn.chnCount, QK_VGPU_CHANNELS, QK_UTIL_MAX_CHANNELS});
        tOut.chnCount = tIn.chnCount;
        tOut.encUtil = tIn.encUtil;
        tOut.decUtil = tIn.decUtil;
        for (uint32_t c = 0; c < nChannels; ++c)
        {
            const T_CHANNEL_UTIL& tChn = tIn.chn[c];
            T_VGPU_CHANNEL& tDst = tOut.chn[c];
            if (tChn.eModuleType == 0)
            {
                ++tOut.encChannels;
                tDst.encUtil = tChn.encUtil;
                tDst.encStatA = tChn.encStatA;
                tDst.encStatB = tChn.encStatB;
                nEncSumA += tChn.encStatA;
                nEncSumB += tChn.encStatB;
            }
            else if (tChn.eModuleType == 1)
            {
                ++tOut.decChannels;
                tDst.decUtil = tChn.decUtil;
                tDst.decFrameRate = tChn.decFrameRate;
                nDecSum += tChn.decFrameRate;
            }
            else
                LOG_PRINT(ERROR, "Unknown video task type!\n");
        }
        tSlot.decChannels += tOut.decChannels;
        tSlot.encChannels += tOut.encChannels;
    }
    // Averages run over channels, not processes, and drop the fraction: decoder channels at 30, 30
    // and 25 give 85 / 3 = 28. The channel counters are added to, so they match the sums only if
    // the slot started zeroed; the test for 0 avoids dividing by it.
    tSlot.decFrameRateAvg = tSlot.decChannels ? static_cast<uint32_t>(nDecSum / tSlot.decChannels) : 0;
    tSlot.encStatAAvg = tSlot.encChannels ? static_cast<uint32_t>(nEncSumA / tSlot.encChannels) : 0;
    tSlot.encStatBAvg = tSlot.encChannels ? static_cast<uint32_t>(nEncSumB / tSlot.encChannels) : 0;
}

} // namespace

int CSMI::GetGuestDriverVersion(T_VGPU_VF_INFO* ptBlock, uint32_t n)
{
    if (!ptBlock)
        return -1;
    std::unique_ptr<T_GUEST_DRIVER_VERSIONS> p(new (std::nothrow) T_GUEST_DRIVER_VERSIONS{});
    if (!p)
    {
        LOG_PRINT(ERROR, "MALLOC FAILED!\n");
        return -1;
    }
    if (const int nRet = ReadGuestDriverVersions(p.get()); nRet != 0)
        return nRet;
    // Text k and slot k are both VF k + 1's.
    for (uint32_t k = 0; k < SlotCount(n); ++k)
    {
        const std::string strText = FieldText(p->text[k]);
        SetFieldCText(ptBlock[k].guest_driver_version, strText.empty() ? "N/A" : strText);
    }
    return 0;
}

int CSMI::GetVgpuTypeAndName(const std::shared_ptr<CDevice>& ptDevice, T_VGPU_VF_INFO* ptBlock, uint32_t n)
{
    if (!ptDevice || !ptBlock)
        return -1;
    const qktools_dev_info_t& tInfo = ptDevice->m_tDeviceInfo;
    SetFieldCText(ptBlock[0].pf_pcie_slot, FieldText(tInfo.pcie_slot));
    const uint64_t nDdrSize = tInfo.ddr_info.card_ddr_size;
    for (uint32_t k = 0; k < SlotCount(n); ++k)
    {
        LOG_PRINT(DEBUG, "ddr size type: 0x%llx\n", static_cast<unsigned long long>(nDdrSize));
        // Both calls get the card's memory size and the VF count but not k, so the enabled slots
        // share one profile.
        SetFieldCText(ptBlock[k].vgpu_type, VgpuProfileType(nDdrSize, n));
        SetFieldCText(ptBlock[k].vgpu_name, VgpuProfileName(nDdrSize, n));
    }
    return 0;
}

int CSMI::GetFbMemory(T_VGPU_VF_INFO* ptBlock, uint32_t n)
{
    if (!ptBlock)
        return -1;
    std::vector<uint8_t> v;
    try
    {
        v.assign(kFbReadSize, 0);
    }
    catch (const std::bad_alloc&)
    {
        LOG_PRINT(ERROR, "malloc failed!\n");
        return -1;
    }
    qktools_vf_perf_info_t stReq{0, 0, 0xFF};
    if (VfPerfRead(&stReq, v.data(), kFbReadSize) != 0)
    {
        LOG_PRINT(ERROR, "Gey vf performance failed!\n");
        return -1;
    }
    const uint32_t nBitmap = VfBitmapOf(v);
    LOG_PRINT(DEBUG, "bitmax: 0x%x\n", nBitmap);
    for (uint32_t i = 1; i <= SlotCount(n); ++i)
    {
        // A VF missing from the bitmap keeps what its slot held, which is 0 in a block the caller
        // zeroed.
        if (!(nBitmap & (1u << i)))
            continue;
        // Entries are numbered by VF and entry 0 is stepped over, whereas slots start at VF 1: VF
        // 3 is read from entry 3 and written to slot 2.
        const uint8_t* pbEntry = v.data() + QK_VF_PERF_HEAD + size_t{i} * QK_VF_GFX_PERF_ENTRY;
        const uint64_t nUsed = LoadAt<uint64_t>(pbEntry, 16);
        const uint64_t nTotal = LoadAt<uint64_t>(pbEntry, 32);
        T_VGPU_VF_INFO& t = ptBlock[i - 1];
        t.fb_total = nTotal;
        t.fb_used = nUsed;
        // A card that reports more used than total has nothing free, not 2^64 bytes less the excess.
        t.fb_free = nUsed <= nTotal ? nTotal - nUsed : 0;
        // Percent of the total: 6 used of 8 gives 75.0. It is not capped, so 12 used of 10 gives
        // 120.0 beside an fb_free of 0; a total of 0 gives 0.0 instead of a division by it.
        t.fb_usage = nTotal ? static_cast<double>(nUsed) / static_cast<double>(nTotal) * 100.0 : 0.0;
        t.gfx_perf_word = static_cast<uint32_t>(LoadAt<uint64_t>(pbEntry, 8));
    }
    return 0;
}

// Takes two reads of the video records kVideoGap apart, lets CalVfVideoUtil work out the figures
// and copies them per VF into the slots. Slots are written only after both reads succeeded, so a
// -1 leaves the block as it was.
int CSMI::GetVfVideo(T_VGPU_VF_INFO* ptBlock, uint32_t n, bool bDebug)
{
    if (!ptBlock)
        return -1;
    std::unique_ptr<T_VF_VIDEO_UTIL_SET> pSet;
    std::vector<uint8_t> vOld;
    std::vector<uint8_t> vNew;
    try
    {
        // make_unique zeroes the set, which CalVfVideoUtil needs because it only adds to it. The
        // set takes about 30 MB and each buffer 64 MiB, so they live on the heap and a failed
        // allocation is caught.
        pSet = std::make_unique<T_VF_VIDEO_UTIL_SET>();
        vOld.assign(kVideoReadSize, 0);
        vNew.assign(kVideoReadSize, 0);
    }
    catch (const std::bad_alloc&)
    {
        LOG_PRINT(ERROR, "Malloc failed!\n");
        return -1;
    }
    // A failed clock query leaves the clocks 0; the figures are then computed with them.
    std::vector<uint64_t> vClocks = GetClocks(-1, 25);
    // Pads a short or empty answer, so that indexing slots 0, 4 and 7 stays within the vector.
    vClocks.resize(25, 0);

    qktools_vf_perf_info_t stReq{0, 1, 0xFF};
    int nRet = VfPerfRead(&stReq, vOld.data(), static_cast<uint32_t>(vOld.size()));
    if (nRet == 0)
    {
        std::this_thread::sleep_for(kVideoGap);
        stReq = qktools_vf_perf_info_t{0, 1, 0xFF};
        nRet = VfPerfRead(&stReq, vNew.data(), static_cast<uint32_t>(vNew.size()));
    }
    if (nRet != 0)
    {
        LOG_PRINT(ERROR, "Get vf performace failed!\n");
        return -1;
    }
    const uint32_t nSlots = SlotCount(n);
    CalVfVideoUtil(vOld, vNew, pSet.get(), vClocks[kClockEnc], vClocks[kClockRef], vClocks[kClockDec],
                   static_cast<int>(nSlots), 0, bDebug);
    // A figure needs the VF in both reads: bitmaps 0x0E and 0x06 share 0x06, so VFs 1 and 2 are
    // filled and VF 3, gone by the second read, is left alone.
    const uint32_t nBoth = VfBitmapOf(vOld) & VfBitmapOf(vNew);
    for (uint32_t i = 1; i <= nSlots; ++i)
        if (nBoth & (1u << i))
            FillVfVideoSlot(pSet->vf[i], ptBlock[i - 1]);
    return 0;
}

int FillVgpuVmInfo(T_VGPU_VF_INFO* ptBlock, const T_VM_LIST* ptList, const T_VF_BDF_LIST* ptBdf)
{
    if (!ptBlock || !ptBdf)
        return -1;
    const uint32_t nVms = ptList ? ptList->count : 0;
    for (uint32_t i = 0; i < nVms; ++i)
    {
        const T_VM_INFO& tVm = *VmListEntry(ptList, i);
        const int a = FindVfOfVm(ptBdf, tVm);
        // A machine that owns no VF with a slot in this block is skipped and not counted.
        if (a < 0 || a >= static_cast<int>(QK_VGPU_BLOCK_SLOTS))
            continue;
        T_VGPU_VF_INFO& t = ptBlock[a];
        // Two machines matched to one VF leave the later one's texts, while vm_count says 2.
        SetFieldCText(t.vm_name, FieldText(tVm.name));
        SetFieldCText(t.vm_uuid, FieldText(tVm.uuid));
        SetFieldCText(t.bdf, FieldText(ptBdf->entry[a + 1].text));
        ++t.vm_count;
        ++ptBlock[0].vm_total;
    }
    // vm_total is added to, so a total left from an earlier fill would turn no match into 0.
    if (ptBlock[0].vm_total != 0)
        return 0;
    LOG_PRINT(ERROR, "Can not find vm of this pf!\n");
    return kNoVmMatched;
}

// Fills the block in steps that each write their own fields, starting from a block the caller
// zeroed. A failed VF count or guest driver read is only logged; a failed BDF, profile, memory or
// video step ends the call with its code, and the fields written so far stay.
int CSMI::GetVgpuInfo(const std::shared_ptr<CDevice>& ptDevice, T_VGPU_VF_INFO* ptBlock, const T_VM_LIST* ptVmList,
                      bool bDebug)
{
    if (!ptBlock || !ptDevice)
    {
        LOG_PRINT(ERROR, "Buffer is null!\n");
        return -1;
    }
    int n = 0;
    if (GetVfNumber(&n) != 0 || n == 0)
        LOG_PRINT(WARN, "Get vf number is 0!\n");
    // The max comes before the cast: -1 would otherwise become 4294967295 and be cut to 7 VFs,
    // where it now gives 0.
    const uint32_t nVfs = SlotCount(static_cast<uint32_t>(std::max(n, 0)));
    ptBlock[0].vf_number = nVfs;

    std::unique_ptr<T_VF_BDF_LIST> pBdf(new (std::nothrow) T_VF_BDF_LIST{});
    if (!pBdf)
    {
        LOG_PRINT(ERROR, "Malloc failed!\n");
        return -1;
    }
    if (const int nRet = GetBdf(pBdf.get()); nRet != 0)
    {
        LOG_PRINT(ERROR, "Get bdf failed!\n");
        return nRet;
    }
    for (uint32_t k = 0; k < QK_VGPU_BLOCK_SLOTS; ++k)
        SetFieldCText(ptBlock[k].bdf, FieldText(pBdf->entry[k + 1].text));
    if (GetGuestDriverVersion(ptBlock, nVfs) != 0)
        LOG_PRINT(ERROR, "Get guest driver version failed!\n");
    if (const int nRet = GetVgpuTypeAndName(ptDevice, ptBlock, nVfs); nRet != 0)
    {
        LOG_PRINT(ERROR, "Get vgpu type and name failed!\n");
        return nRet;
    }
    if (const int nRet = GetFbMemory(ptBlock, nVfs); nRet != 0)
    {
        LOG_PRINT(ERROR, "Get fb memory failed!\n");
        return nRet;
    }
    if (const int nRet = GetVfVideo(ptBlock, nVfs, bDebug); nRet != 0)
    {
        LOG_PRINT(ERROR, "Get video failed!\n");
        return nRet;
    }
    const int nVm = FillVgpuVmInfo(ptBlock, ptVmList, pBdf.get());
    // Having no matching machine is not a failure: the call returns 0 with the fields filled so
    // far and skips FillVgpuVfNames.
    if (nVm == kNoVmMatched)
    {
        LOG_PRINT(ERROR, "There is no vm is running!\n");
        return 0;
    }
    if (nVm != 0)
    {
        LOG_PRINT(ERROR, "Get vgpu domian info failed!\n");
        return nVm;
    }
    const int nRet = FillVgpuVfNames(ptDevice, ptBlock, nVfs);
    if (nRet != 0)
        LOG_PRINT(ERROR, "Get vgpu uuid failed!\n");
    return nRet;
}

} // namespace qktools
