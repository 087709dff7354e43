// DDR usage, zones, reserved DDR and the runtime's version, from the driver's runtime info or from
// the stand-in runtime library, against what the simulated host describes.

#include <gmock/gmock.h>

#include "RuntimeTestSupport.h"
#include "device/SMI.h"
#include "driver/RuntimeGetters.h"
#include "smi/ProcessList.h"
#include "smi/RuntimeInfo.h"

using namespace qktools;
using namespace qktest;
using ::testing::HasSubstr;

namespace {

/// Runtime devices 0 and 1, one die each (the card's two dies).
T_RT_DESC TwoDevices()
{
    // The rows are zones 0 to 4, each holding total and free. Zones 1 to 4 add up to 7000 total
    // and 5500 free on device 0, and to 11000 and 5500 on device 1.
    T_RT_DESC st;
    st.vDies = {T_RT_DIE{0, 10000, {{{1000, 900}, {2000, 1500}, {3000, 2900}, {1500, 1000}, {500, 100}}}},
                T_RT_DIE{1, 20000, {{{4000, 4000}, {5000, 1000}, {1000, 1000}, {2000, 500}, {3000, 3000}}}}};
    return st;
}

// Adds up zone totals (nPart 0) or free amounts (nPart 1) from zone nFrom on. Starting at 1 leaves
// out the stream zone, as the total/free and reserved queries do; starting at 0 matches the sums
// in T_DDR_USAGE.
uint64_t Sum(const T_RT_DIE& st, unsigned nFrom, unsigned nPart)
{
    uint64_t n = 0;
    for (unsigned z = nFrom; z < QKCC_ZONE_NUM; ++z)
        n += st.aZones[z][nPart];
    return n;
}

T_DDR_ZONE_USAGE TripleOf(const T_DDR_USAGE& st, unsigned nZone)
{
    // The order here has to follow the zone numbers, because the tests use one index for both this
    // array and aZones. There is no bounds check, so nZone must stay below 5.
    const T_DDR_ZONE_USAGE a[] = {st.stream, st.model, st.vdsp_operator, st.share, st.odsp_operator};
    return a[nZone];
}

// A process's memory leaves out its stream zone: {100, 200, 300, 400, 500} counts as 1400, not
// 1500.
uint64_t ProcMem(const T_RT_PROC& st)
{
    return st.anZones[1] + st.anZones[2] + st.anZones[3] + st.anZones[4];
}

enum class ESource
{
    Driver,
    Library
};

// GoogleTest finds this by argument type and uses it to name the parameter in its output instead
// of printing a raw value.
void PrintTo(ESource e, std::ostream* pOut)
{
    *pOut << (e == ESource::Driver ? "driver" : "library");
}

class CRuntimeSourceTest : public CRuntimeFixture, public ::testing::WithParamInterface<ESource>
{
};

} // namespace

TEST_P(CRuntimeSourceTest, QueriesEqualWhatTheHostDescribes)
{
    const bool bDriver = GetParam() == ESource::Driver;
    // Real running children are needed because the process lists take names from /proc, and a
    // made-up pid would have none to compare.
    CChildProcess oA({SleepPath(), "600"});
    CChildProcess oB({SleepPath(), "600"});
    ASSERT_GT(oA.Pid(), 0);
    ASSERT_GT(oB.Pid(), 0);
    const uint32_t nSelf = static_cast<uint32_t>(::getpid());
    T_RT_DESC stDesc = TwoDevices();
    // A refusing driver is what sends the same queries down the library path, so one test body
    // covers both sources.
    stDesc.bRefuse = !bDriver;
    // The caller is listed with equal ids on device 0, so the library path too treats it as on the
    // host there; device 1 has only a host process, whose ids are equal anyway.
    stDesc.vProcs = {T_RT_PROC{0, ProcId(oA), 11, 1, 7001, {100, 200, 300, 400, 500}, "c-one"},
                     T_RT_PROC{0, nSelf, nSelf, 0, 4026531836, {50, 0, 0, 0, 0}, ""},
                     T_RT_PROC{1, ProcId(oB), ProcId(oB), 0, 4026531836, {0, 10, 0, 0, 0}, ""}};
    SetRuntime(stDesc);

    for (uint32_t nDev = 0; nDev < 2; ++nDev)
    {
        SCOPED_TRACE("runtime device " + std::to_string(nDev));
        const T_RT_DIE& stDie = stDesc.vDies[nDev];
        const int nDie = DieWord(nDev);
        // If the die word belonged to the other runtime device, the comparisons below would set
        // one die's answers against the other's description, so the test stops here.
        ASSERT_EQ(RuntimeDeviceOf(static_cast<uint32_t>(nDie)), nDev);

        T_DDR_USAGE stUsage{};
        uint64_t nReserved = 0;
        EXPECT_EQ(GetDdrUsage(nDev, &stUsage, &nReserved, nDie), 0);
        EXPECT_EQ(stUsage.ddr_total_size, stDie.nDdr);
        // Reserved memory is what zones 1 to 4 do not cover: 10000 - 7000 = 3000 on device 0 and
        // 20000 - 11000 = 9000 on device 1.
        EXPECT_EQ(nReserved, stDie.nDdr - Sum(stDie, 1, 0));

        uint64_t nTotal = 0;
        uint64_t nFree = 0;
        EXPECT_EQ(GetDdrTotalFree(nDev, &nTotal, &nFree, nDie), 0);
        EXPECT_EQ(nTotal, Sum(stDie, 1, 0));
        EXPECT_EQ(nFree, Sum(stDie, 1, 1));

        // The driver path gives the zones through its own query; the library fills the whole record.
        T_DDR_USAGE stZones{};
        if (bDriver)
            EXPECT_EQ(GetDdrUsageViaPcie(nDev, &stZones, nDie), 0);
        else
            stZones = stUsage;
        for (unsigned z = 0; z < QKCC_ZONE_NUM; ++z)
        {
            const T_DDR_ZONE_USAGE st = TripleOf(stZones, z);
            EXPECT_EQ(st.total, stDie.aZones[z][0]) << "zone " << z;
            EXPECT_EQ(st.free, stDie.aZones[z][1]) << "zone " << z;
            EXPECT_EQ(st.used, stDie.aZones[z][0] - stDie.aZones[z][1]) << "zone " << z;
        }
        // These sums include the stream zone, unlike nTotal above: 8000 against 7000 on device 0.
        EXPECT_EQ(stZones.total, Sum(stDie, 0, 0));
        EXPECT_EQ(stZones.free, Sum(stDie, 0, 1));

        std::vector<T_PROC_INFO> vList;
        EXPECT_EQ(GetProcessDdrList(nDev, &vList, nDie, 0), 0);
        // Points into stDesc.vProcs, which must not change while the pointers are in use. The
        // lists are compared by position, so the answer has to keep the order of the description.
        std::vector<const T_RT_PROC*> vExpect;
        for (const T_RT_PROC& st : stDesc.vProcs)
            if (st.nSeq == nDev)
                vExpect.push_back(&st);
        ASSERT_EQ(vList.size(), vExpect.size());
        for (size_t i = 0; i < vList.size(); ++i)
        {
            EXPECT_EQ(vList[i].id, vExpect[i]->nPid);
            EXPECT_EQ(vList[i].Name, CommOf(vExpect[i]->nPid));
            EXPECT_EQ(vList[i].Mem, ProcMem(*vExpect[i]));
            // The pid inside the container, its level and its namespace are checked on the driver
            // path alone.
            if (bDriver)
            {
                EXPECT_EQ(vList[i].vpid, vExpect[i]->nVpid);
                EXPECT_EQ(vList[i].level, vExpect[i]->nLevel);
                EXPECT_EQ(vList[i].ns, vExpect[i]->nNs);
            }
        }

        std::string strVersion;
        EXPECT_EQ(GetAiVersion(strVersion, nDie), 0);
        EXPECT_EQ(strVersion, bDriver ? "AIVersion: " + stDesc.strVersion : stDesc.strVersion);
    }
    // On the library path the first query of a pass loads the library, the later ones reuse it and
    // GetAiVersion unloads it, giving one load in each of the two passes. On the driver path the
    // library must not be opened at all.
    EXPECT_EQ(JournalCount(std::string("load ") + QK_QKCCRT_LIB_NAME), bDriver ? 0u : 2u)
        << "the library path loads once per device here: the version query unloads";
}

INSTANTIATE_TEST_SUITE_P(Sources, CRuntimeSourceTest, ::testing::Values(ESource::Driver, ESource::Library),
                         [](const auto& oInfo) { return oInfo.param == ESource::Driver ? "Driver" : "Library"; });

TEST_F(CRuntimeFixture, TwoDiesOfOneDeviceShowTheSecondDieAndSumBoth)
{
    T_RT_DESC stDesc = TwoDevices();
    for (T_RT_DIE& st : stDesc.vDies)
    {
        // Puts both dies under runtime device 3 with the same physical size, so that a lookup by
        // device number finds two of them.
        st.nDev = 3;
        st.nDdr = 100000;
    }
    SetRuntime(stDesc);
    const T_RT_DIE& stSecond = stDesc.vDies[1];

    T_DDR_USAGE stUsage{};
    // The runtime device number picks the data, not the die word: DieWord(0) is passed, yet the
    // zones returned are those of the second die.
    GetDdrUsageViaPcie(3, &stUsage, DieWord(0));
    for (unsigned z = 0; z < QKCC_ZONE_NUM; ++z)
        EXPECT_EQ(TripleOf(stUsage, z).total, stSecond.aZones[z][0]) << "zone " << z;
    // The overall sums cover both dies: 8000 + 15000 = 23000 total and 6400 + 9500 = 15900 free,
    // while the separate zone fields show the second die alone.
    EXPECT_EQ(stUsage.total, Sum(stDesc.vDies[0], 0, 0) + Sum(stSecond, 0, 0));
    EXPECT_EQ(stUsage.free, Sum(stDesc.vDies[0], 0, 1) + Sum(stSecond, 0, 1));

    uint64_t nReserved = 0;
    GetDdrUsage(3, &stUsage, &nReserved, DieWord(0));
    // The physical size counts once although two dies report it: 100000 - 7000 - 11000 = 82000.
    EXPECT_EQ(nReserved, 100000 - Sum(stDesc.vDies[0], 1, 0) - Sum(stSecond, 1, 0));

    // The card's own devices have no runtime dies any more: nothing of theirs is touched.
    T_DDR_USAGE stOther{};
    stOther.ddr_total_size = 777;
    stOther.total = 5;
    const T_DDR_USAGE stBefore = stOther;
    GetDdrUsageViaPcie(0, &stOther, DieWord(0));
    EXPECT_EQ(std::memcmp(&stOther, &stBefore, sizeof stOther), 0);
    nReserved = 1;
    GetDdrUsage(0, &stOther, &nReserved, DieWord(0));
    // With no die found, the caller's own ddr_total_size of 777 stays in place and no zone total
    // is taken from it, so all of it comes out as reserved.
    EXPECT_EQ(nReserved, 777u);
}

TEST_F(CRuntimeFixture, FreeAboveTotalIsCutToTotal)
{
    T_RT_DESC stDesc = TwoDevices();
    // Each zone claims more free memory than it has. Without the cut, 100 - 900 in unsigned
    // arithmetic would wrap to a huge used amount.
    stDesc.vDies[1].aZones = {{{100, 900}, {100, 900}, {100, 900}, {100, 900}, {100, 900}}};
    SetRuntime(stDesc);
    T_DDR_USAGE stUsage{};
    const std::string strOut = CaptureAt(ERROR, [&] { GetDdrUsageViaPcie(1, &stUsage, DieWord(1)); });
    EXPECT_EQ(stUsage.total, 500u);
    EXPECT_EQ(stUsage.free, 500u);
    EXPECT_EQ(stUsage.model.used, 0u);
    EXPECT_THAT(strOut, HasSubstr("Ddr physic total 500 and zone total 0"));

    uint64_t nTotal = 0;
    uint64_t nFree = 0;
    GetDdrTotalFree(1, &nTotal, &nFree, DieWord(1));
    EXPECT_EQ(nTotal, 400u);
    EXPECT_EQ(nFree, 400u);
    // The counters must be cleared first, because GetDdrZoneUsageViaPcie adds to what they hold.
    nTotal = nFree = 0;
    GetDdrZoneUsageViaPcie(1, &nTotal, &nFree, QKCC_ZONE_SHARE, DieWord(1));
    EXPECT_EQ(nTotal, 100u);
    EXPECT_EQ(nFree, 100u);
}

TEST_F(CRuntimeFixture, ZoneTotalsAbovePhysicalSizeReserveNothing)
{
    T_RT_DESC stDesc = TwoDevices();
    // One unit short is the smallest case in which 6999 - 7000 would wrap; the query must report 0
    // reserved and log an error instead.
    stDesc.vDies[0].nDdr = 6999;   // zones 1-4 hold 7000
    SetRuntime(stDesc);
    T_DDR_USAGE stUsage{};
    uint64_t nReserved = 1;
    const std::string strOut = CaptureAt(ERROR, [&] { GetDdrUsage(0, &stUsage, &nReserved, DieWord(0)); });
    EXPECT_EQ(nReserved, 0u);
    EXPECT_THAT(strOut, HasSubstr("Ddr physic total 6999 and zone total 7000"));
}

TEST_F(CRuntimeFixture, ZoneUsageAddsOneZoneAndNothingForAnUnknownZone)
{
    SetRuntime(TwoDevices());
    // Starting from 10 and 1 instead of 0 shows that the zone's 5000 and 1000 are added to the
    // caller's values.
    uint64_t nTotal = 10;
    uint64_t nFree = 1;
    GetDdrZoneUsageViaPcie(1, &nTotal, &nFree, QKCC_ZONE_MODEL, DieWord(1));
    EXPECT_EQ(nTotal, 5010u);
    EXPECT_EQ(nFree, 1001u);
    // These lie just outside the valid zones 0 to 4; both must leave the sums as they are.
    for (int nZone : {-1, 5})
    {
        GetDdrZoneUsageViaPcie(1, &nTotal, &nFree, nZone, DieWord(1));
        EXPECT_EQ(nTotal, 5010u) << nZone;
        EXPECT_EQ(nFree, 1001u) << nZone;
    }
}

namespace {

struct T_VERSION_CASE
{
    const char* pcName;
    std::string strVersion;
    // False removes the dies and with them the info heads. The result is then an empty string,
    // while a head with an empty version still gives the "AIVersion: " prefix.
    bool bDies;
    std::string strExpect;
};

void PrintTo(const T_VERSION_CASE& st, std::ostream* pOut)
{
    *pOut << st.pcName;
}

class CAiVersionTest : public CRuntimeFixture, public ::testing::WithParamInterface<T_VERSION_CASE>
{
};

// Exactly as long as the version field. All 32 characters may be text with no terminator, so
// reading must stop at the field's end; the longer case with "tail" must give the same 32.
const std::string kstr32(32, 'v');

} // namespace

TEST_P(CAiVersionTest, TakesTheFirstTextWithinItsField)
{
    T_RT_DESC stDesc = TwoDevices();
    stDesc.strVersion = GetParam().strVersion;
    if (!GetParam().bDies)
        stDesc.vDies.clear();
    SetRuntime(stDesc);
    // Even when no head is found, the old text must be gone afterwards.
    std::string strText = "stale";
    EXPECT_EQ(GetAiVersion(strText, DieWord(0)), 0);
    EXPECT_EQ(strText, GetParam().strExpect);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, CAiVersionTest,
    ::testing::Values(T_VERSION_CASE{"Plain", "qkcc 2.4.1", true, "AIVersion: qkcc 2.4.1"},
                      T_VERSION_CASE{"AllEmpty", "", true, "AIVersion: "},
                      T_VERSION_CASE{"NoHeads", "qkcc 2.4.1", false, ""},
                      T_VERSION_CASE{"FillsTheField", kstr32, true, "AIVersion: " + kstr32},
                      T_VERSION_CASE{"LongerThanTheField", kstr32 + "tail", true, "AIVersion: " + kstr32}),
    [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CRuntimeFixture, DieUsageFollowsTheBoardFamily)
{
    const T_RT_DESC stDesc = TwoDevices();
    SetRuntime(stDesc);
    const T_RT_DIE& stDie = stDesc.vDies[1];
    CSMI oSmi;
    oSmi.Init();
    oSmi.SetDevInfo(Die(1).nDevId, Die(1).nDieId, Die(1).nDieIndex);

    // Set by hand after Init() to choose the board family, so both ways of filling the record run
    // on the same simulated die.
    oSmi.m_nBoardType = 0;
    T_DDR_USAGE st;
    // Fills the record with a pattern so that a field the call fails to write shows up in the
    // comparisons.
    std::memset(&st, 0xA5, sizeof st);
    EXPECT_EQ(oSmi.GetDdrUsage(&st), 0);
    EXPECT_EQ(st.ddr_total_size, stDie.nDdr);
    EXPECT_EQ(st.total, Sum(stDie, 0, 0));
    EXPECT_EQ(st.free, Sum(stDie, 0, 1));
    // Used memory is counted from the physical size, not from the zone totals: 20000 - 9500 =
    // 10500 on this die, where the zones alone would give 5500.
    EXPECT_EQ(st.used, stDie.nDdr - Sum(stDie, 0, 1));
    EXPECT_EQ(st.share.total, stDie.aZones[QKCC_ZONE_SHARE][0]);

    // KX100 family: the share zone stands for the whole, beside model and vdsp.
    oSmi.m_nBoardType = 1;
    EXPECT_EQ(oSmi.GetDdrUsage(&st), 0);
    EXPECT_EQ(st.ddr_total_size, stDie.nDdr);
    // For this die the share zone gives 2000 total, 500 free and so 1500 used, while the physical
    // size stays at 20000.
    EXPECT_EQ(st.total, stDie.aZones[QKCC_ZONE_SHARE][0]);
    EXPECT_EQ(st.free, stDie.aZones[QKCC_ZONE_SHARE][1]);
    EXPECT_EQ(st.used, stDie.aZones[QKCC_ZONE_SHARE][0] - stDie.aZones[QKCC_ZONE_SHARE][1]);
    EXPECT_EQ(st.model.total, stDie.aZones[QKCC_ZONE_MODEL][0]);
    EXPECT_EQ(st.model.used, stDie.aZones[QKCC_ZONE_MODEL][0] - stDie.aZones[QKCC_ZONE_MODEL][1]);
    EXPECT_EQ(st.vdsp_operator.used, 0u);
    // The record is reused from the first call, where the stream zone's total was 4000; reading 0
    // shows that old values are cleared and not left in place.
    EXPECT_EQ(st.stream.total, 0u);
    oSmi.Release();
}

TEST_F(CRuntimeFixture, DieUsageOfAKw100DieClampsFreeAndIsZeroWithoutRuntime)
{
    T_RT_DESC stDesc = TwoDevices();
    stDesc.vDies[0].nDdr = 1000;   // the zones' frees sum to 6400
    stDesc.vDies.pop_back();       // device 1 runs no runtime
    SetRuntime(stDesc);
    CSMI oSmi;
    oSmi.Init();
    oSmi.m_nBoardType = 0;
    T_DDR_USAGE st{};
    oSmi.SetDevInfo(Die(0).nDevId, Die(0).nDieId, Die(0).nDieIndex);
    oSmi.GetDdrUsage(&st);
    // Free memory of 6400 on a die of 1000 would make the used amount wrap, so the die is reported
    // as fully used with nothing free.
    EXPECT_EQ(st.used, 1000u);
    EXPECT_EQ(st.free, 0u);

    oSmi.SetDevInfo(Die(1).nDevId, Die(1).nDieId, Die(1).nDieIndex);
    std::memset(&st, 0xA5, sizeof st);
    oSmi.GetDdrUsage(&st);
    const T_DDR_USAGE stZero{};
    // A die without a runtime gives a record of zeros even over the 0xA5 pattern.
    // GetDdrUsageViaPcie differs here: it leaves the caller's record untouched when it finds no
    // die.
    EXPECT_EQ(std::memcmp(&st, &stZero, sizeof st), 0);
    oSmi.Release();
}

TEST_F(CRuntimeFixture, HotplugFlagKeepsTheLibraryOutWhenTheDriverRefuses)
{
    T_RT_DESC stDesc = TwoDevices();
    stDesc.bRefuse = true;
    SetRuntime(stDesc);
    // With the flag at 1 nothing steps in for the refusing driver. The queries still return 0 and
    // leave the numbers as the caller set them, so the return code does not show that no answer
    // came; the version text is emptied.
    SetHotplugFlag(1);
    T_DDR_USAGE stUsage{};
    stUsage.ddr_total_size = 42;
    uint64_t nReserved = 7;
    uint64_t nTotal = 3;
    uint64_t nFree = 2;
    std::string strText = "stale";
    EXPECT_EQ(GetDdrUsage(0, &stUsage, &nReserved, DieWord(0)), 0);
    EXPECT_EQ(GetDdrTotalFree(0, &nTotal, &nFree, DieWord(0)), 0);
    EXPECT_EQ(GetAiVersion(strText, DieWord(0)), 0);
    EXPECT_EQ(stUsage.ddr_total_size, 42u);
    EXPECT_EQ(nReserved, 7u);
    EXPECT_EQ(nTotal, 3u);
    EXPECT_EQ(nFree, 2u);
    EXPECT_EQ(strText, "");
    EXPECT_FALSE(RuntimeLibMapped());
    EXPECT_TRUE(Journal().empty());

    // Any other value leaves the fallback on.
    SetHotplugFlag(2);
    GetDdrUsage(0, &stUsage, &nReserved, DieWord(0));
    EXPECT_EQ(stUsage.ddr_total_size, stDesc.vDies[0].nDdr);
}

TEST_F(CRuntimeFixture, DriverCountsAboveCapacityAreCutToIt)
{
    T_RT_DESC stDesc = TwoDevices();
    stDesc.vProcs = {T_RT_PROC{1, 4194305, 4194305, 0, 1, {0, 64, 0, 0, 0}, ""}};
    // Makes the driver claim more entries than the arrays can hold. The head count of 4000000000
    // is also above the signed 32-bit maximum, so it would turn negative in a signed comparison.
    stDesc.strExtra = "\"claimed_counts\": {\"info_head\": 4000000000, \"zone_usage\": 20000, \"process_info\": 200000}";
    SetRuntime(stDesc);
    std::string strOut = CaptureAt(ERROR, [&] { ASSERT_EQ(GetRuntimeInfoViaPcie(DieWord(1)), 0); });
    EXPECT_THAT(strOut, HasSubstr("driver reports 200000 process entries, room for 163840"));
    // Reads back the request after the fetch: the counts in it must already be cut, since the
    // queries that follow use them to walk the arrays.
    const T_RUNTIME_INFO_REQ stReq = RuntimeInfoRequest();
    EXPECT_EQ(stReq.info_head_num, QK_RUNTIME_INFO_HEAD_MAX);
    EXPECT_EQ(stReq.zone_usage_num, QK_RUNTIME_ZONE_USAGE_MAX);
    EXPECT_EQ(stReq.process_info_num, QK_RUNTIME_PROCESS_INFO_MAX);

    // The entries the driver wrote still read right; the rest of the arrays is zero.
    uint64_t nTotal = 0;
    uint64_t nFree = 0;
    GetDdrTotalFree(1, &nTotal, &nFree, DieWord(1));
    EXPECT_EQ(nTotal, Sum(stDesc.vDies[1], 1, 0));
    std::vector<T_PROC_INFO> vList;
    GetProcessDdrList(1, &vList, DieWord(1), 0);
    // The cut count still spans far more entries than the driver wrote, so the zeroed ones must
    // not appear as processes of device 1.
    ASSERT_EQ(vList.size(), 1u);
    EXPECT_EQ(vList[0].Mem, 64u);

    // The same through the getter with a caller's small arrays, its dump walking them at DEBUG.
    std::vector<T_RUNTIME_INFO_HEAD> vHeads(1);
    std::vector<T_RUNTIME_ZONE_USAGE> vZones(1);
    std::vector<T_RUNTIME_PROCESS_INFO> vProcs(1);
    T_RUNTIME_INFO_REQ st{};
    st.info_head_max_num = 1;
    st.info_head = reinterpret_cast<uintptr_t>(vHeads.data());
    st.zone_usage_max_num = 1;
    st.zone_usage = reinterpret_cast<uintptr_t>(vZones.data());
    st.process_info_max_num = 1;
    st.process_info = reinterpret_cast<uintptr_t>(vProcs.data());
    strOut = CaptureAt(DEBUG, [&] { EXPECT_EQ(qktools_get_runtime_info(DieWord(1), &st), 0); });
    EXPECT_EQ(st.info_head_num, 1u);
    EXPECT_EQ(st.zone_usage_num, 1u);
    EXPECT_EQ(st.process_info_num, 1u);
    EXPECT_THAT(strOut, HasSubstr("process_info_num[   0]"));
    // The dump has to stop at the cut count of 1; index 1 would already lie past the end of the
    // caller's array.
    EXPECT_THAT(strOut, ::testing::Not(HasSubstr("process_info_num[   1]")));
}
