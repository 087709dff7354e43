// qklogger on a host with more cores than its open-file limit leaves room for: the cores' files that
// do not fit are refused instead of taking the descriptors the rest of the run needs, and every byte
// of a core without a file is said lost.

#include "CollectorTestSupport.h"

#include <sstream>

using namespace qktest_collector;

namespace {

constexpr size_t knFileLimit = 900;

/// Starts qklogger under these open-file limits; root loses the capability that would raise the
/// hard one again.
std::vector<std::string> LimitedLauncher(size_t nSoft, size_t nHard)
{
    std::vector<std::string> v;
    if (::geteuid() == 0)
        v = {"setpriv", "--bounding-set=-sys_resource"};
    v.insert(v.end(), {"prlimit", "--nofile=" + std::to_string(nSoft) + ":" + std::to_string(nHard), "--"});
    return v;
}

/// 32 dies of 29 cores: 928 core files, more than the limit holds (the host would need 2,368). The
/// hard limit is lowered too, and root loses the capability that would raise it again.
class CFileLimitTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100-4die", 8); }
    std::vector<std::string> Launcher() const override { return LimitedLauncher(knFileLimit, knFileLimit); }

    /// The bytes the loss lines of one core say lost for want of its file.
    uint64_t SaidLostForNoFile(const std::string& strOut, uint32_t nSeq, uint32_t nCore)
    {
        const T_SIM_DIE& stDie = Sim().Config()->Dies().at(nSeq);
        const std::regex oLine(R"(\[WARNING\] dev )" + std::to_string(CardNumber(*Sim().Config(), stDie.nCard))
                               + " die " + std::to_string(stDie.nDieId) + " core " + std::to_string(nCore)
                               + R"( \([a-z_0-9]+\) lost (\d+) bytes of log(?: in \d+ events)?: not written to its )"
                               + R"(log file \([^\n]*: Too many open files\))");
        uint64_t nSum = 0;
        for (auto it = std::sregex_iterator(strOut.begin(), strOut.end(), oLine); it != std::sregex_iterator(); ++it)
            nSum += std::stoull((*it)[1].str());
        return nSum;
    }
    /// Whether the collector said on its output that the core's file could not be opened.
    bool SaidNotOpened(const std::string& strOut, uint32_t nSeq, uint32_t nCore)
    {
        const T_SIM_DIE& stDie = Sim().Config()->Dies().at(nSeq);
        const std::string strFile =
            "/dev" + std::to_string(CardNumber(*Sim().Config(), stDie.nCard)) + CoreFileTail(nSeq, nCore);
        return std::regex_search(strOut, std::regex("\nfopen " + LogDir() + "/[0-9]{8}" + strFile + " failed \n"));
    }
};

/// nBytes to write to the first and the last core of every die.
std::map<std::pair<uint32_t, uint32_t>, uint32_t> FirstAndLastCores(CSimHost& oHost, uint32_t nBytes)
{
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> mapCores;
    for (const T_SIM_DIE& stDie : oHost.Config()->Dies())
    {
        mapCores[{stDie.nSeq, 0}] = nBytes;
        mapCores[{stDie.nSeq, CoreCount(stDie) - 1}] = nBytes;
    }
    return mapCores;
}

size_t OpenDescriptors(pid_t nPid)
{
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(nPid) + "/fd", ec), itEnd; !ec && it != itEnd;
         it.increment(ec))
        ++n;
    return n;
}

} // namespace

TEST_F(CFileLimitTest, CoresWithoutRoomForAFileAreSaidLostAndTheOthersCollected)
{
    // The first and the last core of every die: the dies early in the list, and some after them.
    const std::map<std::pair<uint32_t, uint32_t>, uint32_t> mapSome = FirstAndLastCores(Sim(), 0x1800);
    StartCollector();
    WriteAndDrain(mapSome);

    // The poll threads still reach every die and ring, and a good part of the limit is left.
    const pid_t nPid = CollectorPid();
    ASSERT_NE(nPid, 0) << "the collector ended";
    const size_t nOpen = OpenDescriptors(nPid);
    EXPECT_LE(nOpen + 256, knFileLimit) << nOpen << " descriptors open";
    EXPECT_EQ(StopCollector(), 0);

    // Exactly the bound's files were opened: the limit less 512 and two per die.
    size_t nFiles = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(LogDir(), ec), itEnd; !ec && it != itEnd; it.increment(ec))
        nFiles += it->is_regular_file() && it->path().extension() == ".bin" ? 1 : 0;
    EXPECT_EQ(nFiles, knFileLimit - 512 - 2 * Sim().Config()->Dies().size());

    const std::string strOut = Output();
    size_t nFiled = 0;
    size_t nRefused = 0;
    for (const auto& [stCore, nWritten] : mapSome)
    {
        const auto [nSeq, nCore] = stCore;
        SCOPED_TRACE("die " + std::to_string(nSeq) + " core " + std::to_string(nCore));
        Bytes vJournal;
        ASSERT_EQ(ReadCoreJournal(Sim(), nSeq, nCore, vJournal), 0);
        ASSERT_GE(vJournal.size(), nWritten);
        const std::vector<std::string> vFiles = BinFiles(nSeq, nCore);
        if (vFiles.empty())
        {
            ++nRefused;
            EXPECT_TRUE(SaidNotOpened(strOut, nSeq, nCore));
            EXPECT_EQ(SaidLostForNoFile(strOut, nSeq, nCore), vJournal.size());
            continue;
        }
        ++nFiled;
        Bytes vLogged;
        for (const std::string& strFile : vFiles)
            for (const T_CHUNK& st : Chunks(strFile))
                vLogged.insert(vLogged.end(), st.vPayload.begin(), st.vPayload.end());
        EXPECT_TRUE(vLogged == vJournal) << vLogged.size() << " bytes logged of " << vJournal.size();
        EXPECT_EQ(SaidLostForNoFile(strOut, nSeq, nCore), 0u);
    }
    // Both kinds of core were met.
    EXPECT_GT(nFiled, 0u);
    EXPECT_GT(nRefused, 0u);
}

namespace {

constexpr size_t knSoftLimit = 1024;
constexpr size_t knHardLimit = 4096;

/// 64 dies of 29 cores: the host would need 58 x 64 + 512 = 4,224 descriptors, more than the hard
/// limit, which root may not raise here. The soft limit starts far below the hard one.
class CSoftLimitTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100-4die", 16); }
    std::vector<std::string> Launcher() const override { return LimitedLauncher(knSoftLimit, knHardLimit); }
};

/// The soft and hard open-file limits of a process, from /proc.
std::pair<std::string, std::string> OpenFileLimits(pid_t nPid)
{
    std::ifstream oIn("/proc/" + std::to_string(nPid) + "/limits");
    std::string strLine;
    while (std::getline(oIn, strLine))
    {
        std::istringstream oWords(strLine.substr(std::min(strLine.size(), size_t{26})));
        std::string strSoft, strHard;
        if (strLine.rfind("Max open files", 0) == 0 && (oWords >> strSoft >> strHard))
            return {strSoft, strHard};
    }
    return {};
}

} // namespace

// The soft limit rises to the hard one even where the hard one may not rise: the files' bound is
// taken from that (4,096 less 512 and two per die: 3,456 files), and every core of the 64 dies gets its file.
TEST_F(CSoftLimitTest, SoftLimitRisesToTheHardOneAndBoundsTheFiles)
{
    const std::map<std::pair<uint32_t, uint32_t>, uint32_t> mapSome = FirstAndLastCores(Sim(), 0x800);
    ASSERT_GT(58 * Sim().Config()->Dies().size() + 512, knHardLimit) << "the host must need more than the hard limit";
    StartCollector();
    WriteAndDrain(mapSome);
    const pid_t nPid = CollectorPid();
    ASSERT_NE(nPid, 0) << "the collector ended";
    EXPECT_EQ(OpenFileLimits(nPid), std::make_pair(std::to_string(knHardLimit), std::to_string(knHardLimit)));
    EXPECT_EQ(StopCollector(), 0);

    const std::string strOut = Output();
    EXPECT_EQ(strOut.find("Too many open files"), std::string::npos) << "a core was left without its file";
    EXPECT_EQ(strOut.find("\nfopen "), std::string::npos);
    for (const auto& [stCore, nWritten] : mapSome)
    {
        SCOPED_TRACE("die " + std::to_string(stCore.first) + " core " + std::to_string(stCore.second));
        Bytes vJournal;
        ASSERT_EQ(ReadCoreJournal(Sim(), stCore.first, stCore.second, vJournal), 0);
        Bytes vLogged;
        for (const std::string& strFile : BinFiles(stCore.first, stCore.second))
            for (const T_CHUNK& st : Chunks(strFile))
                vLogged.insert(vLogged.end(), st.vPayload.begin(), st.vPayload.end());
        EXPECT_TRUE(vLogged == vJournal) << vLogged.size() << " bytes logged of " << vJournal.size();
    }
}
