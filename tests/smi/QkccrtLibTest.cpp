// The runtime library binding: loading by bare name, the entry points, use counts per runtime
// device, unloading; the video driver library's version; process names from /proc.

#include <gmock/gmock.h>

#include <filesystem>

#include "RuntimeTestSupport.h"
#include "smi/QkccrtLib.h"

using namespace qktools;
using namespace qktest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Journal lines are compared whole, so these hold the exact text expected for one load and one
// unload of the library.
const std::string kstrLoad = std::string("load ") + QK_QKCCRT_LIB_NAME;
const std::string kstrUnload = std::string("unload ") + QK_QKCCRT_LIB_NAME;

bool AllResolved(const T_QKCCRT_ENTRIES& st)
{
    return st.pfnInit && st.pfnDeinit && st.pfnGetProcessNum && st.pfnGetProcessIds && st.pfnGetDdrOfProcess &&
           st.pfnDestroyAllProcDdr && st.pfnGetAllProcDdr && st.pfnGetDdrUsage && st.pfnGetDdrSize &&
           st.pfnGetVersion && st.pfnGetAllModelNode && st.pfnDestroyAllModelNode;
}

// Comparing bytes with a value-initialised table catches a single pointer left behind, and also
// covers an entry added to the struct later, which AllResolved would miss until it is listed
// there.
bool NoneResolved(const T_QKCCRT_ENTRIES& st)
{
    const T_QKCCRT_ENTRIES stEmpty{};
    return std::memcmp(&st, &stEmpty, sizeof st) == 0;
}

} // namespace

TEST_F(CRuntimeFixture, LoadResolvesEveryEntryPointOnceUntilUnloaded)
{
    EXPECT_FALSE(IsQkccrtLibLoaded());
    EXPECT_EQ(LoadQkccrtLib(), 0);
    EXPECT_TRUE(IsQkccrtLibLoaded());
    EXPECT_TRUE(RuntimeLibMapped());
    const T_QKCCRT_ENTRIES stFirst = QkccrtEntries();
    EXPECT_TRUE(AllResolved(stFirst));

    // A second load succeeds with a warning and does not open the library again, so the journal
    // still shows one load. The log level has to be raised for this, since the test environment
    // turns logging off.
    const std::string strOut = CaptureAt(WARN, [] { EXPECT_EQ(LoadQkccrtLib(), 0); });
    EXPECT_THAT(strOut, HasSubstr("QkccLib symble has load."));
    EXPECT_EQ(JournalCount(kstrLoad), 1u);

    EXPECT_EQ(UnloadQkccrtLib(), 0);
    EXPECT_FALSE(IsQkccrtLibLoaded());
    EXPECT_FALSE(RuntimeLibMapped());
    EXPECT_TRUE(NoneResolved(QkccrtEntries()));
    // Matching the whole journal also proves the order and that nothing else was recorded, such as
    // an init made by the load itself.
    EXPECT_THAT(Journal(), ElementsAre(kstrLoad, kstrUnload));

    // A new load resolves afresh from the new handle.
    EXPECT_EQ(LoadQkccrtLib(), 0);
    EXPECT_TRUE(AllResolved(QkccrtEntries()));
    EXPECT_EQ(JournalCount(kstrLoad), 2u);
}

TEST_F(CRuntimeFixture, RuntimeIsInitialisedOnFirstUseAndDeinitialisedOnLast)
{
    ASSERT_EQ(LoadQkccrtLib(), 0);
    // Two inits bring the count to 2 but reach the runtime once. The first deinit lowers it to 1
    // without a runtime call, and the second takes it to 0 and journals "deinit 1".
    EXPECT_EQ(QkccrtInit(1), 0);
    EXPECT_EQ(QkccrtInit(1), 0);
    EXPECT_EQ(QkccrtUseCount(1), 2u);
    EXPECT_EQ(QkccrtDeinit(1), 0);
    EXPECT_EQ(QkccrtUseCount(1), 1u);
    EXPECT_EQ(JournalCount("init 1"), 1u);
    EXPECT_EQ(JournalCount("deinit 1"), 0u);
    EXPECT_EQ(QkccrtDeinit(1), 0);
    EXPECT_EQ(QkccrtUseCount(1), 0u);
    EXPECT_EQ(JournalCount("deinit 1"), 1u);

    // Never initialised: nothing happens.
    EXPECT_EQ(QkccrtDeinit(0), 0);
    EXPECT_EQ(JournalCount("deinit 0"), 0u);

    // Unloading forgets the counts without de-initialising.
    QkccrtInit(0);
    // Device 0 still has a count of 1 here. A caller that needs the runtime de-initialised must
    // therefore call QkccrtDeinit before unloading.
    UnloadQkccrtLib();
    EXPECT_EQ(QkccrtUseCount(0), 0u);
    EXPECT_EQ(JournalCount("deinit 0"), 0u);
}

TEST_F(CRuntimeFixture, FailingRuntimeInitStillCountsTheDevice)
{
    ASSERT_EQ(LoadQkccrtLib(), 0);
    // The runtime's own failure, -19, goes to the log while QkccrtInit returns 0 and counts the
    // device, so a later QkccrtDeinit still has a use to give back.
    const std::string strOut = CaptureAt(ERROR, [] { EXPECT_EQ(QkccrtInit(9), 0); });   // no device 9 on the host
    EXPECT_THAT(strOut, HasSubstr("qkccrt_init exec fail, return value -19"));
    EXPECT_EQ(QkccrtUseCount(9), 1u);
    EXPECT_EQ(QkccrtDeinit(9), 0);
    EXPECT_EQ(QkccrtUseCount(9), 0u);
}

TEST_F(CRuntimeFixture, VideoDriverVersionComesFromItsLibraryWhichIsClosedAgain)
{
    SetRuntime(R"({"video_version": "vcodec 5.1.0"})");
    // The old text shows that the answer replaces the string instead of being appended to it.
    std::string strText = "stale";
    EXPECT_EQ(GetVideoDriverVersion(strText), 0);
    EXPECT_EQ(strText, "vcodec 5.1.0");
    const std::string strVideo = QK_VIDEO_DRIVER_LIB_NAME;
    EXPECT_THAT(Journal(), ElementsAre("load " + strVideo, "unload " + strVideo));
}

TEST_F(CRuntimeFixture, ProcessNamesComeFromProc)
{
    CChildProcess oSleep({SleepPath(), "600"});
    ASSERT_GT(oSleep.Pid(), 0);
    EXPECT_EQ(GetProcessName(ProcId(oSleep)), "sleep");
    EXPECT_EQ(GetProcessNameShort(ProcId(oSleep)), "sleep");

    // A name with ':' splits into three pieces: empty here, "N/A" on the library paths.
    const std::string strLink = Dir() + "/sl:eep";
    // The kernel takes a process's short name from the last part of the path executed, here the
    // link's name, so sleep started through the link is called "sl:eep".
    std::filesystem::create_symlink(SleepPath(), strLink);
    CChildProcess oColon({strLink, "600"});
    ASSERT_GT(oColon.Pid(), 0);
    // Without this name the two checks below would not reach the split at ':' at all, so the test
    // stops here if it differs.
    ASSERT_EQ(CommOf(ProcId(oColon)), "sl:eep");
    EXPECT_EQ(GetProcessName(ProcId(oColon)), "");
    EXPECT_EQ(GetProcessNameShort(ProcId(oColon)), "N/A");

    // No /proc entry: pids never reach 2^22 + 1.
    EXPECT_EQ(GetProcessName(4194305), "N/A");
    EXPECT_EQ(GetProcessNameShort(4194305), "N/A");
}
