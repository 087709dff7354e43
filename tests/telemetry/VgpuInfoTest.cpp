/*
 * Exercises the listing of running libvirt machines and the per-VF query that joins those machines
 * to a simulated card's functions. Each machine test writes a node description for libvirt's test
 * driver, has the running machines read into a byte buffer, and passes that buffer to the vGPU
 * query, so the list must be filled before the block is asked for. Two numberings meet here: the
 * BDF list keeps the PF at entry 0 and the VFs from entry 1, while the result block starts with
 * the first VF at slot 0. Simulator settings such as loads and clocks are made before the query
 * that reads them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../smi/MgmtTestSupport.h"
#include "SimHostEdit.h"
#include "VirtTestSupport.h"
#include "device/DeviceFileManage.h"
#include "driver/FieldText.h"
#include "telemetry/VgpuInfo.h"
#include "telemetry/VgpuRecords.h"
#include "telemetry/VirtXml.h"
#include "telemetry/VmDiscovery.h"

using namespace qktools;
using namespace qktools::sim;
using namespace qktest;

namespace {

constexpr const char* kUuidVf2 = "6695eb01-f6a4-8304-79aa-97f2502e1902";

// The format must take exactly one unsigned value. A 32-bit value prints at most eight hex digits,
// so the longest format used here, "0000:%02x:", needs 14 characters and the terminator; a longer
// result would be cut by snprintf.
std::string Hex(const char* pcFormat, uint32_t n)
{
    char ac[16];
    std::snprintf(ac, sizeof ac, pcFormat, n);
    return ac;
}

/// The host device of a VF as the driver's BDF list gives its address.
std::string HostdevOf(const T_VF_BDF& t)
{
    return PciHostdev(Hex("0x%04x", t.domain), Hex("0x%02x", t.bus), Hex("0x%02x", t.device), Hex("0x%x", t.function));
}

/// A 32 GiB KX100 card with VFs 1 to 3 enabled, and the libvirt test driver's machines.
class CVgpuHostTest : public CMgmtFixture
{
protected:
    T_HOST_SHAPE Shape() const override { return {"kx100", 3}; }

    /// A serial long enough that the vGPU UUID (serial, "-", bus id) needs more than 32 bytes.
    T_SIM_HOST_DESC Desc() const override
    {
        // The base description is kept and the first card's serial alone is replaced: 22
        // characters, "-" and a 12-character address such as 0000:10:00.0 make 35.
        T_SIM_HOST_DESC st = CMgmtFixture::Desc();
        st.vCards[0].strSerial = "SN0123456789ABCDEFGHIJ";
        return st;
    }

    // The base fixture is set up first because the simulator commands depend on it. The VFs are
    // enabled before the BDF list is read, so that entries 1 to 3 describe them. A fatal assertion
    // in here keeps the test body from running.
    void SetUp() override
    {
        CMgmtFixture::SetUp();
        ASSERT_EQ(QksimSet({"--vf-enable", "1,2,3"}), 0);
        m_pBdf = std::make_unique<T_VF_BDF_LIST>();
        ASSERT_EQ(Smi()->GetBdf(m_pBdf.get()), 0);
    }

    /// The machines: VF 2 owned by a running one, VF 3 by a shut-off one, a running one without
    /// host device and one whose address is no VF's.
    std::vector<T_TEST_DOMAIN> Machines() const
    {
        // A copy is moved to another bus, leaving the fixture's own list as the driver gave it.
        // Tests also rely on the order of the machines below: index 0 owns VF 2 and index 1 is
        // shut off.
        T_VF_BDF tOther = m_pBdf->entry[1];
        tOther.bus += 0x40;
        return {
            {"vm-vf2", kUuidVf2, true, HostdevOf(m_pBdf->entry[2])},
            {"vm-off", "6695eb01-f6a4-8304-79aa-97f2502e1903", false, HostdevOf(m_pBdf->entry[3])},
            {"vm-nodev", "6695eb01-f6a4-8304-79aa-97f2502e1904", true, "<disk type='file' device='disk'><source file='/var/lib/vm-nodev.img'/><target dev='vda' bus='virtio'/></disk>"},
            {"vm-elsewhere", "6695eb01-f6a4-8304-79aa-97f2502e1905", true, HostdevOf(tOther)},
        };
    }

    std::string Uri(const std::vector<T_TEST_DOMAIN>& vDomains) const
    {
        return WriteTestNode(Dir() + "/libvirt-node.xml", vDomains);
    }

    /// The running machines of the connection, in a list of nCapacity records.
    std::vector<T_VM_INFO> RunningVms(const std::string& strUri, uint32_t nCapacity, int* pnRet = nullptr,
                                      std::string* pstrLog = nullptr)
    {
        // The URI applies until this method returns; a later VgpuInfo call works from the records
        // left in m_vList and not from the connection.
        const CVirtUriScope oUri(strUri);
        // Zeroing the buffer resets the count as well, so a listing that fails to connect leaves
        // an empty list and not the records of an earlier call.
        m_vList.assign(VmListBytes(nCapacity), 0);
        int nRet = 0;
        const std::string strLog = LogOf(ERROR, [&] { nRet = GetRunningVmList(List(), nCapacity); });
        // A caller that passes pnRet judges the result itself. Without it, anything but 0 counts
        // as a test failure, with the captured log as its message.
        if (pnRet)
            *pnRet = nRet;
        else
            EXPECT_EQ(nRet, 0) << strLog;
        if (pstrLog)
            *pstrLog = strLog;
        std::vector<T_VM_INFO> v;
        // The capacity bounds the loop along with the count, so a wrong count can't lead to reads
        // past the buffer. The records are copied out and stay valid after m_vList is refilled.
        for (uint32_t i = 0; i < List()->count && i < nCapacity; ++i)
            v.push_back(*VmListEntry(List(), i));
        return v;
    }

    // The fatal assertion returns from this helper alone; the calling test goes on with the
    // failure recorded.
    void SetCard(const char* pcKey, uint64_t n) { ASSERT_EQ(SetCardNumber(Sim(), 0, pcKey, n), 0); }

    // A view into m_vList, which must have been sized beforehand. Fetch it anew after each assign,
    // since that may move the buffer.
    T_VM_LIST* List() { return reinterpret_cast<T_VM_LIST*>(m_vList.data()); }

    /// The block of the die's VFs, zeroed as callers must.
    std::vector<T_VGPU_VF_INFO> VgpuInfo(int* pnRet, std::string* pstrLog = nullptr)
    {
        // The vector's value initialisation does the zeroing. List() supplies the machines, so
        // RunningVms, or a direct assign of m_vList, has to come first.
        std::vector<T_VGPU_VF_INFO> v(QK_VGPU_BLOCK_SLOTS);
        const auto pDevice = CDeviceFileManage::GetInstance()->GetDeviceByIndex(0);
        // A non-fatal check, because GoogleTest's fatal assertions need a function returning void.
        EXPECT_NE(pDevice, nullptr);
        const auto pSmi = Smi();
        const std::string strLog =
            LogOf(WARN, [&] { *pnRet = pSmi->GetVgpuInfo(pDevice, v.data(), List(), false); });
        if (pstrLog)
            *pstrLog = strLog;
        return v;
    }

    // Entry 0 is the PF and VF n is entry n, counting from 1; read once in SetUp after the VFs are
    // enabled.
    std::unique_ptr<T_VF_BDF_LIST> m_pBdf;
    // Raw storage for a list header and its records, whose number is chosen at run time. It is a
    // member so that the list outlives RunningVms and can be handed to the vGPU query.
    std::vector<uint8_t> m_vList;
};

// The result points into v and is valid only while that vector lives unchanged. With duplicate
// names the first record wins; with none the result is null.
const T_VM_INFO* Named(const std::vector<T_VM_INFO>& v, const std::string& strName)
{
    for (const T_VM_INFO& t : v)
        if (FieldText(t.name) == strName)
            return &t;
    return nullptr;
}

} // namespace

TEST_F(CVgpuHostTest, RunningMachinesAreListedWithTheirFirstHostDevice)
{
    const std::vector<T_VM_INFO> v = RunningVms(Uri(Machines()), 8);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(Named(v, "vm-off"), nullptr);   // shut off: listed by libvirt, not recorded

    const T_VM_INFO* pVf2 = Named(v, "vm-vf2");
    ASSERT_NE(pVf2, nullptr);
    EXPECT_EQ(FieldText(pVf2->uuid), kUuidVf2);
    EXPECT_EQ(FieldText(pVf2->pci_address), FieldText(m_pBdf->entry[2].text));
    // The index returned starts at 0 for the first VF, so the machine on BDF entry 2 yields 1,
    // which is also its slot in the vGPU block.
    EXPECT_EQ(FindVfOfVm(m_pBdf.get(), *pVf2), 1);

    const T_VM_INFO* pNoDev = Named(v, "vm-nodev");
    ASSERT_NE(pNoDev, nullptr);
    // This machine does have a disk, but no PCI host device, so each part of the address reads
    // N/A. Having no address and having one that matches no VF both give -1.
    EXPECT_EQ(FieldText(pNoDev->pci_address), "N/A:N/A:N/A.N/A");
    EXPECT_EQ(FindVfOfVm(m_pBdf.get(), *pNoDev), -1);
    const T_VM_INFO* pElsewhere = Named(v, "vm-elsewhere");
    ASSERT_NE(pElsewhere, nullptr);
    EXPECT_EQ(FindVfOfVm(m_pBdf.get(), *pElsewhere), -1);
}

TEST_F(CVgpuHostTest, ALongNameIsCutAtACharacterBoundary)
{
    std::string strName;
    for (int i = 0; i < 20; ++i)
        strName += "\xF0\x9F\x98\x80";   // 80 bytes of four-byte characters
    std::vector<T_TEST_DOMAIN> vMachines = Machines();
    // The renamed machine is the one owning VF 2, so the shortened name can be followed from the
    // list into slot 1 of the block. Fifteen characters take 60 bytes; the three bytes left can't
    // hold a sixteenth.
    vMachines[0].strName = strName;
    const std::vector<T_VM_INFO> v = RunningVms(Uri(vMachines), 8);
    const T_VM_INFO* p = Named(v, strName.substr(0, 60));
    ASSERT_NE(p, nullptr) << "63 bytes of room hold fifteen whole characters";
    // Starting from -9 makes a result that was not written distinguishable from success.
    int nRet = -9;
    const std::vector<T_VGPU_VF_INFO> vBlock = VgpuInfo(&nRet);
    ASSERT_EQ(nRet, 0);
    EXPECT_EQ(FieldText(vBlock[1].vm_name), strName.substr(0, 60));
}

TEST_F(CVgpuHostTest, AFullListStopsAtItsCapacityAndSaysHowManyWereLeftOut)
{
    std::string strLog;
    int nRet = -9;
    // Three machines run and two fit, so one is left out. The overflow shows in the log, while the
    // call still returns 0. Which two were kept is not checked.
    const std::vector<T_VM_INFO> v = RunningVms(Uri(Machines()), 2, &nRet, &strLog);
    EXPECT_EQ(nRet, 0);
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(List()->count, 2u);
    EXPECT_NE(strLog.find("VM list holds 2 records: 1 running domains left out"), std::string::npos) << strLog;
}

TEST_F(CVgpuHostTest, UnreachableConnection)
{
    const std::string strUri = "test://" + Dir() + "/no-such-node.xml";
    std::string strLog;
    int nRet = -9;
    // Passing &nRet keeps the helper from treating the expected failure as an error of the test.
    RunningVms(strUri, 4, &nRet, &strLog);
    EXPECT_EQ(nRet, 1);
    EXPECT_NE(strLog.find("Failed to open connection to " + strUri + "\n"), std::string::npos) << strLog;
    EXPECT_EQ(List()->count, 0u);
}

TEST_F(CVgpuHostTest, SlotOfTheOwnedVfCarriesTheMachineAndTheProfile)
{
    ASSERT_EQ(SetCardJson(Sim(), 0, "vf_gfx", R"([{"vf": 2, "load": 42, "fb_used": 1048576, "fb_total": 4194304}])"),
              0);
    RunningVms(Uri(Machines()), 8);
    int nRet = -9;
    const std::vector<T_VGPU_VF_INFO> v = VgpuInfo(&nRet);
    ASSERT_EQ(nRet, 0);

    EXPECT_EQ(v[0].vf_number, 3u);
    // Three machines are running, but one of them owns a VF of this card, and the total counts
    // that one. The card-wide figures are read from slot 0.
    EXPECT_EQ(v[0].vm_total, 1u);
    EXPECT_EQ(FieldText(v[0].pf_pcie_slot), "0000:10:00.0");
    const T_VGPU_VF_INFO& t = v[1];
    EXPECT_EQ(FieldText(t.vm_name), "vm-vf2");
    EXPECT_EQ(FieldText(t.vm_uuid), kUuidVf2);
    EXPECT_EQ(t.vm_count, 1u);
    const std::string strBdf = FieldText(m_pBdf->entry[2].text);
    EXPECT_EQ(FieldText(t.bdf), strBdf);
    const auto pDevice = CDeviceFileManage::GetInstance()->GetDeviceByIndex(0);
    EXPECT_EQ(FieldText(t.vgpu_uuid), "SN0123456789ABCDEFGHIJ-" + strBdf) << "the whole text, not a 32-byte cut";
    EXPECT_EQ(t.fb_total, 4194304u);
    EXPECT_EQ(t.fb_used, 1048576u);
    // 4194304 - 1048576 = 3145728 is free, and 1048576 / 4194304 is 25 percent.
    EXPECT_EQ(t.fb_free, 3145728u);
    EXPECT_DOUBLE_EQ(t.fb_usage, 25.0);
    EXPECT_EQ(t.gfx_perf_word, 42u);
    for (uint32_t k = 0; k < 3; ++k)
    {
        // Three VFs on a 32 GiB card: one profile for all of them.
        EXPECT_EQ(FieldText(v[k].vgpu_type), "QM1000-32-026G") << "slot " << k;
        EXPECT_EQ(FieldText(v[k].vgpu_name), "QM1000-32-026G") << "slot " << k;
        EXPECT_EQ(FieldText(v[k].guest_driver_version), "3.6.2") << "slot " << k;
        EXPECT_EQ(FieldText(v[k].bdf), FieldText(m_pBdf->entry[k + 1].text)) << "slot " << k;
    }
    // VF 1 has no machine and VF 3 belongs to the shut-off one. Both slots carry a profile and an
    // address but no machine.
    for (uint32_t k : {0u, 2u})
    {
        EXPECT_EQ(FieldText(v[k].vm_name), "") << "slot " << k;
        EXPECT_EQ(v[k].vm_count, 0u) << "slot " << k;
    }
    EXPECT_EQ(FieldText(v[3].vgpu_name), "");   // past the enabled VFs
}

// The frame buffer as each VF's graphics entry reports it; more used than total leaves nothing free
// and the usage as the card's figures give it.
TEST_F(CVgpuHostTest, FrameBufferFiguresOfEachVf)
{
    struct T_CASE
    {
        uint64_t nUsed, nTotal;
        uint64_t nFree;
        // The second case would wrap an unsigned free figure, as 4 - 5 is negative; it must give
        // 0, with usage 5 / 4 = 125 percent. The third has a total of 0, where usage must be 0 and
        // not the result of a division by zero.
        double fUsage;
    } const aCases[] = {{4u << 20, 4u << 20, 0, 100.0},
                        {5u << 20, 4u << 20, 0, 125.0},
                        {1u << 20, 0, 0, 0.0}};
    std::string strJson = "[";
    for (uint32_t k = 0; k < 3; ++k)
        strJson += std::string(k ? ", " : "") + "{\"vf\": " + std::to_string(k + 1) + ", \"fb_used\": " +
                   std::to_string(aCases[k].nUsed) + ", \"fb_total\": " + std::to_string(aCases[k].nTotal) + "}";
    ASSERT_EQ(SetCardJson(Sim(), 0, "vf_gfx", strJson + "]"), 0);
    std::vector<T_VGPU_VF_INFO> v(QK_VGPU_BLOCK_SLOTS);
    // Called directly, without a machine list: the figures depend on the graphics entries alone,
    // and VF k + 1 lands in slot k.
    ASSERT_EQ(Smi()->GetFbMemory(v.data(), 3), 0);
    for (uint32_t k = 0; k < 3; ++k)
    {
        const T_CASE& c = aCases[k];
        EXPECT_EQ(v[k].fb_used, c.nUsed) << "VF " << k + 1;
        EXPECT_EQ(v[k].fb_total, c.nTotal) << "VF " << k + 1;
        EXPECT_EQ(v[k].fb_free, c.nFree) << "VF " << k + 1;
        EXPECT_DOUBLE_EQ(v[k].fb_usage, c.fUsage) << "VF " << k + 1;
    }
}

TEST_F(CVgpuHostTest, NoRunningMachineIsReportedAsSuccess)
{
    std::vector<T_TEST_DOMAIN> vOff = Machines();
    vOff.resize(2);
    vOff.erase(vOff.begin());   // the shut-off machine alone
    // RunningVms gets no pnRet here, so it also checks that an empty listing returns 0.
    EXPECT_TRUE(RunningVms(Uri(vOff), 8).empty());
    int nRet = -9;
    std::string strLog;
    const std::vector<T_VGPU_VF_INFO> v = VgpuInfo(&nRet, &strLog);
    EXPECT_EQ(nRet, 0);
    EXPECT_NE(strLog.find("Can not find vm of this pf!"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("There is no vm is running!"), std::string::npos) << strLog;
    EXPECT_EQ(v[0].vm_total, 0u);
    // The enabled VFs' slots are covered too: with no machine running, even they get no vGPU UUID.
    for (uint32_t k = 0; k < QK_VGPU_BLOCK_SLOTS; ++k)
        EXPECT_EQ(FieldText(v[k].vgpu_uuid), "") << "slot " << k;
}

TEST_F(CVgpuHostTest, VideoFiguresOfTheVf)
{
    // Slow codec clocks keep the 32-bit cycle counters from wrapping twice between the two reads,
    // however long the pause between them takes; the clock block's slots 0 (reference), 4
    // (decoder) and 7 (encoder) say the same clocks.
    constexpr uint64_t kEncHz = 6000000, kDecHz = 5000000, kRefHz = 8000000;
    SetCard("video_enc_hz", kEncHz);
    SetCard("video_dec_hz", kDecHz);
    SetCard("video_ref_hz", kRefHz);
    ASSERT_EQ(QksimSet({"--clocks", std::to_string(kRefHz) + ",0,0,0," + std::to_string(kDecHz) + ",0,0," +
                                        std::to_string(kEncHz)}),
              0);
    // Process 700 has three decoder channels and one encoder channel, process 701 one encoder
    // channel, which gives the VF 3 and 2. Both use channel number 0, so channels have to be told
    // apart by process as well. The loads add up to 3 * 20 = 60 for decoding and 10 + 10 = 20 for
    // encoding.
    ASSERT_EQ(SetCardJson(Sim(), 0, "video_load", R"([
        {"vf": 2, "pid": 700, "channels": [
            {"chn": 0, "type": "dec", "load": 20, "fps": 30},
            {"chn": 1, "type": "dec", "load": 20, "fps": 30},
            {"chn": 2, "type": "dec", "load": 20, "fps": 31},
            {"chn": 3, "type": "enc", "load": 10, "stat_a": 5, "stat_b": 8}]},
        {"vf": 2, "pid": 701, "channels": [{"chn": 0, "type": "enc", "load": 10, "stat_a": 6, "stat_b": 9}]}])"),
              0);
    RunningVms(Uri(Machines()), 8);
    int nRet = -9;
    const std::vector<T_VGPU_VF_INFO> v = VgpuInfo(&nRet);
    ASSERT_EQ(nRet, 0);
    const T_VGPU_VF_INFO& t = v[1];
    EXPECT_EQ(t.video_process_count, 2u);
    EXPECT_EQ(t.decChannels, 3u);
    EXPECT_EQ(t.encChannels, 2u);
    // The averages are whole numbers with the fraction dropped: 91 / 3 gives 30, 11 / 2 gives 5
    // and 17 / 2 gives 8.
    EXPECT_EQ(t.decFrameRateAvg, 30u);   // (30 + 30 + 31) / 3
    EXPECT_EQ(t.encStatAAvg, 5u);        // (5 + 6) / 2
    EXPECT_EQ(t.encStatBAvg, 8u);        // (8 + 9) / 2
    // Utilisation is derived from counters read at two moments, hence a tolerance in place of an
    // exact match.
    EXPECT_NEAR(t.decUtil, 60.0, 0.5);
    EXPECT_NEAR(t.encUtil, 20.0, 0.5);
    // Summing over the processes checks that their shares add up to the VF's figures, whatever
    // order they are reported in.
    double fDec = 0;
    uint32_t nDecChannels = 0;
    for (uint32_t p = 0; p < t.video_process_count; ++p)
    {
        fDec += t.process[p].decUtil;
        nDecChannels += t.process[p].decChannels;
    }
    EXPECT_NEAR(fDec, 60.0, 0.5);
    EXPECT_EQ(nDecChannels, 3u);
    EXPECT_EQ(v[0].video_process_count, 0u);
}

TEST_F(CVgpuHostTest, FailedBdfFetchEndsTheQueryWithItsResult)
{
    // SetUp has already fetched the BDF list, so the failure set here meets the query's own fetch.
    FailQuery(PCIE_CMD_FLAG_BDF, std::nullopt, -19);
    int nRet = 0;
    // No machines are listed in this test, so an empty list with room for one record is made by
    // hand to give List() a valid buffer.
    m_vList.assign(VmListBytes(1), 0);
    std::string strLog;
    VgpuInfo(&nRet, &strLog);
    EXPECT_EQ(nRet, -19);
    EXPECT_NE(strLog.find("Get bdf failed!"), std::string::npos) << strLog;
    const auto pSmi = Smi();
    // A null device and a null block give -1, distinct from the driver's -19 passed through above.
    EXPECT_EQ(pSmi->GetVgpuInfo(nullptr, nullptr, List(), false), -1);
}

namespace {

/// The libvirt host device of a PCI address text "DDDD:BB:SS.F".
std::string HostdevAt(const std::string& strAddress)
{
    // Fixed offsets: "0000:10:00.0" splits into 0000, 10, 00 and 0. A text that is too short, such
    // as the empty one RecordAddress returns on failure, makes substr throw std::out_of_range.
    return PciHostdev("0x" + strAddress.substr(0, 4), "0x" + strAddress.substr(5, 2), "0x" + strAddress.substr(8, 2),
                      "0x" + strAddress.substr(11));
}

/// A card of two PFs with two VFs of PF 0: the VFs follow both PFs on the bus.
class CVgpuTwoPfTest : public CMgmtFixture
{
protected:
    T_HOST_SHAPE Shape() const override { return {"kx100", 2, 2}; }

    /// The device records' address of the PF or VF nFn of the card.
    std::string RecordAddress(bool bVf, uint32_t nFn)
    {
        // Called for its effect, with the result dropped, before the device manager's records are
        // read.
        Smi();
        CDeviceFileManage* pMgr = CDeviceFileManage::GetInstance();
        for (int i = 0; i < pMgr->GetDeviceCount(); ++i)
        {
            const qktools_dev_info_t& t = pMgr->GetDeviceByIndex(i)->m_tDeviceInfo;
            const bool bIsVf = t.dev_vfpf_flag.is_virtfn == 1;
            // PFs and VFs are numbered separately, each from 0, so the kind must match before the
            // number means anything.
            if (bIsVf == bVf && (bVf ? t.sys_cfg.vfn : t.sys_cfg.pfn) == nFn)
                return FieldText(t.pcie_slot);
        }
        // Records a failure without ending the test, as the method has to return a string.
        ADD_FAILURE() << (bVf ? "no VF " : "no PF ") << nFn;
        return {};
    }
};

} // namespace

TEST_F(CVgpuTwoPfTest, BdfListGivesEachFunctionTheAddressOfItsRecord)
{
    T_VF_BDF_LIST tBdf{};
    ASSERT_EQ(Smi()->GetBdf(&tBdf), 0);
    EXPECT_EQ(FieldText(tBdf.entry[0].text), RecordAddress(false, 0));
    // Both PF addresses are in the set from the start, so a VF given the second PF's address fails
    // the insert below, as would two VFs sharing one.
    std::set<std::string> setSeen{RecordAddress(false, 0), RecordAddress(false, 1)};
    for (uint32_t k = 0; k < 2; ++k)
    {
        const T_VF_BDF& t = tBdf.entry[k + 1];
        EXPECT_EQ(FieldText(t.text), RecordAddress(true, k)) << "VF " << k;
        // The numeric fields are put together again and compared with the text, so the two forms
        // of an address can't drift apart.
        EXPECT_EQ(Hex("0000:%02x:", t.bus) + Hex("%02x.", t.device) + std::to_string(t.function), FieldText(t.text))
            << "VF " << k;
        EXPECT_TRUE(setSeen.insert(FieldText(t.text)).second) << "VF " << k << " shares an address";
    }
}

TEST_F(CVgpuTwoPfTest, MachineOfEachVfIsMatchedToThatVf)
{
    for (uint32_t k = 0; k < 2; ++k)
    {
        SCOPED_TRACE("VF " + std::to_string(k));
        const std::string strUuid = "6695eb01-f6a4-8304-79aa-97f2502e191" + std::to_string(k);
        // Each round describes a single machine, holding VF k, with a UUID ending in k. The
        // connection scope ends with the round, so the next one opens its own node description.
        const std::string strUri = WriteTestNode(Dir() + "/libvirt-node.xml",
                                                 {{"vm-of-vf", strUuid, true, HostdevAt(RecordAddress(true, k))}});
        const CVirtUriScope oUri(strUri);
        // The bytes start at zero, giving an empty list with room for four records.
        std::vector<uint8_t> vList(VmListBytes(4));
        auto* ptList = reinterpret_cast<T_VM_LIST*>(vList.data());
        ASSERT_EQ(GetRunningVmList(ptList, 4), 0);
        ASSERT_EQ(ptList->count, 1u);
        std::vector<T_VGPU_VF_INFO> v(QK_VGPU_BLOCK_SLOTS);
        const auto pDevice = CDeviceFileManage::GetInstance()->GetDeviceByIndex(0);
        ASSERT_EQ(Smi()->GetVgpuInfo(pDevice, v.data(), ptList, false), 0);
        EXPECT_EQ(v[0].vm_total, 1u);
        // Checking both slots catches a machine attached to the wrong VF as well as one attached
        // to both.
        for (uint32_t s = 0; s < 2; ++s)
            EXPECT_EQ(FieldText(v[s].vm_uuid), s == k ? strUuid : "") << "slot " << s;
        EXPECT_EQ(FieldText(v[k].bdf), RecordAddress(true, k));
    }
}
