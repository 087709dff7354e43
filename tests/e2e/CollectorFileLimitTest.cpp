// qklogger on a host with more cores than its open-file limit leaves room for: the cores' files that
// do not fit are refused instead of taking the descriptors the rest of the run needs, and every byte
// of a core without a file is said lost.

#include "CollectorTestSupport.h"

using namespace qktest_collector;

namespace {

constexpr size_t knFileLimit = 900;

/// 32 dies of 29 cores: 928 core files, more than the limit holds (the host would need 2,368). The
/// hard limit is lowered too, and root loses the capability that would raise it again.
class CFileLimitTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100-4die", 8); }
    std::vector<std::string> Launcher() const override
    {
        std::vector<std::string> v;
        if (::geteuid() == 0)
            v = {"setpriv", "--bounding-set=-sys_resource"};
        const std::string strLimit = std::to_string(knFileLimit);
        v.insert(v.end(), {"prlimit", "--nofile=" + strLimit + ":" + strLimit, "--"});
        return v;
    }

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
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> mapSome;
    for (const T_SIM_DIE& stDie : Sim().Config()->Dies())
    {
        mapSome[{stDie.nSeq, 0}] = 0x1800;
        mapSome[{stDie.nSeq, CoreCount(stDie) - 1}] = 0x1800;
    }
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
