// What qklogger writes goes only where it means to: a link or a pipe planted in its log tree is not
// written through (the core is said to have no file, and its bytes lost), and a second collector on
// a base that one already writes is refused.

#include <sys/stat.h>

#include "CollectorTestSupport.h"

using namespace qktest_collector;

namespace {

/// One KX100 card: one polled die of 17 cores.
class CPlantedTreeTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kx100", 1); }
    int LogfileSize() const override { return 204800; }

    /// The core's file in today's tree, as the collector names it.
    std::string TodaysFile(uint32_t nCore)
    {
        char acDay[16] = {};
        const time_t t = ::time(nullptr);
        tm stLocal{};
        ::localtime_r(&t, &stLocal);
        std::strftime(acDay, sizeof acDay, "%Y%m%d", &stLocal);
        return LogDir() + "/" + acDay + "/dev0" + CoreFileTail(0, nCore);
    }
    uint32_t CoreNamed(const std::string& strName)
    {
        for (uint32_t n = 0; n < CoreCount(Sim().Config()->Dies().at(0)); ++n)
            if (CoreFileTail(0, n).find("/" + strName + ".bin") != std::string::npos)
                return n;
        ADD_FAILURE() << "no core " << strName;
        return 0;
    }
};

std::string ReadAll(const std::string& strPath)
{
    std::ifstream oIn(strPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(oIn)), {});
}

size_t Count(const std::string& strText, const std::string& strWhat)
{
    size_t n = 0;
    for (size_t nAt = strText.find(strWhat); nAt != std::string::npos; nAt = strText.find(strWhat, nAt + 1))
        ++n;
    return n;
}

std::string RegexQuoted(const std::string& str)
{
    return std::regex_replace(str, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

} // namespace

// Planted before the run: a link at a core's file to a file of value, a dangling link (which a create
// would follow), a link at an MCU directory, and a FIFO at a core's file. Nothing outside the tree is
// written or made, those cores' bytes are said lost with the reason, every other core is collected
// whole, and each stop signal still ends the run (a write into the FIFO would block for ever).
TEST_F(CPlantedTreeTest, LinksAndPipesInTheTreeAreNeitherFollowedNorWritten)
{
    const std::string strVictim = Dir() + "/victim";
    const std::string strNew = Dir() + "/new_file";
    const std::string strElsewhere = Dir() + "/elsewhere";
    std::ofstream(strVictim) << "precious\n";
    fs::create_directories(strElsewhere);

    struct T_PLANT
    {
        std::string strCore;   // the core whose file is taken
        std::string strWhy;    // the reason its loss is said with
    };
    const uint32_t nVictimCore = CoreNamed("smcu_0");
    const uint32_t nDanglingCore = CoreNamed("cmcu_0");
    const uint32_t nFifoCore = CoreNamed("gmcu_0");
    const std::string strOdspDir = fs::path(TodaysFile(CoreNamed("odsp_0"))).parent_path().string();
    fs::create_directories(fs::path(TodaysFile(nVictimCore)).parent_path());
    fs::create_directories(fs::path(TodaysFile(nDanglingCore)).parent_path());
    fs::create_directories(fs::path(TodaysFile(nFifoCore)).parent_path());
    fs::create_symlink(strVictim, TodaysFile(nVictimCore));
    fs::create_symlink(strNew, TodaysFile(nDanglingCore));
    fs::create_directory_symlink(strElsewhere, strOdspDir);
    ASSERT_EQ(::mkfifo(TodaysFile(nFifoCore).c_str(), 0600), 0);
    const std::map<uint32_t, std::string> mapRefused = {
        {nVictimCore, "a symbolic link, not followed"},
        {nDanglingCore, "a symbolic link, not followed"},
        {nFifoCore, "not a regular file"},
        {CoreNamed("odsp_0"), strOdspDir + " is a symbolic link, not followed"},
        {CoreNamed("odsp_1"), strOdspDir + " is a symbolic link, not followed"},
    };

    std::map<std::pair<uint32_t, uint32_t>, uint32_t> mapEvery;
    for (const auto& stCore : AllCores())
        mapEvery[stCore] = 0x3000;
    mapEvery[{0, nFifoCore}] = 0x20000;   // more than a pipe holds: a write into it would block
    const int anSignals[] = {SIGINT, SIGTERM};
    for (const int nSignal : anSignals)
    {
        SCOPED_TRACE(strsignal(nSignal));
        StartCollector();
        // Twice: a core without a file meets more than one chunk, and says its open once.
        WriteAndDrain(mapEvery);
        WriteAndDrain(mapEvery);
        EXPECT_EQ(StopCollector(nSignal), 0);
    }

    const std::string strVictimNow = ReadAll(strVictim);
    EXPECT_TRUE(strVictimNow == "precious\n") << strVictimNow.size() << " bytes";
    EXPECT_FALSE(fs::exists(fs::symlink_status(strNew)));
    EXPECT_TRUE(fs::is_empty(strElsewhere));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(TodaysFile(nFifoCore))));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(strOdspDir)));

    const std::string strOut = Output();
    for (const auto& [nSeq, nCore] : AllCores())
    {
        SCOPED_TRACE("core " + std::to_string(nCore));
        Bytes vJournal;
        ASSERT_EQ(ReadCoreJournal(Sim(), nSeq, nCore, vJournal), 0);
        ASSERT_GE(vJournal.size(), 4u * 0x3000);
        const std::string strFile = TodaysFile(nCore);
        const auto it = mapRefused.find(nCore);
        if (it != mapRefused.end())
        {
            EXPECT_EQ(SaidLost(strOut, nCore,
                               R"(not written to its log file \()" + RegexQuoted(strFile + ": " + it->second) + R"(\))"),
                      vJournal.size());
            EXPECT_EQ(Count(strOut, "fopen " + strFile + " failed \n"), std::size(anSignals));
            continue;
        }
        EXPECT_EQ(SaidLost(strOut, nCore, "not written"), 0u);
        Bytes vLogged;
        for (const std::string& strPath : BinFiles(nSeq, nCore))
            for (const T_CHUNK& st : Chunks(strPath))
                vLogged.insert(vLogged.end(), st.vPayload.begin(), st.vPayload.end());
        EXPECT_TRUE(vLogged == vJournal) << vLogged.size() << " bytes logged of " << vJournal.size();
    }
}

// Two collectors on one base would rotate each other's files and lose half of both in silence: the
// second is refused at its start, naming the first, and the first collects everything.
TEST_F(CPlantedTreeTest, SecondCollectorOnTheBaseIsRefused)
{
    StartCollector();
    WriteAndDrain({{{0, 0}, 0x3000}});
    const pid_t nFirst = CollectorPid();
    ASSERT_NE(nFirst, 0);

    qktest::T_CHILD_SPEC stSpec;
    stSpec.vArgv = {"qklogger"};
    stSpec.strProgram = qktest::QkloggerPath();
    stSpec.vSetEnv = {{"QKTOOLS_SIM", HostDir()}, {"QKLOG_CFG_NAME", Dir() + "/qklog.json"}};
    stSpec.eStderr = qktest::EStderr::Apart;
    const qktest::CChildResult tSecond = qktest::RunProgram(stSpec);
    EXPECT_EQ(tSecond.nStatus, 99);
    EXPECT_EQ(tSecond.strErr,
              "[ERROR] log base [" + LogDir() + "] is in use by qklogger (pid " + std::to_string(nFirst) + ")\n");
    EXPECT_EQ(tSecond.strOut, "");

    std::map<std::pair<uint32_t, uint32_t>, uint32_t> mapEvery;
    for (const auto& stCore : AllCores())
        mapEvery[stCore] = 300000;   // past a file's size: the first collector rotates alone
    WriteAndDrain(mapEvery);
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
}
