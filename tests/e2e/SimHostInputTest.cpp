// What a simulated host takes from its files and from qksim: a host whose files are short, malformed or
// of the wrong kind is refused by every program with the file and the reason, none ends by a signal.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ProfilerTestSupport.h"
#include "SimDieMemory.h"
#include "SimState.h"

using namespace qktest;

namespace {

struct T_BROKEN_HOST
{
    const char* pcName;
    std::function<void(const std::string& strHost)> fnBreak;
    std::string strReason;   // what the refusal says after the host's name
    std::string strSim = std::string();   // QKTOOLS_SIM when not the host itself ("HOST" stands for it)
};

void PrintTo(const T_BROKEN_HOST& t, std::ostream* pOs) { *pOs << t.pcName; }

void Truncate(const std::string& strPath, off_t nSize) { ASSERT_EQ(::truncate(strPath.c_str(), nSize), 0); }

void Replace(const std::string& strPath, const std::string& strText)
{
    std::filesystem::remove(strPath);
    std::ofstream(strPath) << strText;
}

/// host.json with one text replaced.
void Edit(const std::string& strHost, const std::string& strWhat, const std::string& strBy)
{
    std::string str;
    {
        std::ifstream oIn(strHost + "/host.json");
        str.assign(std::istreambuf_iterator<char>(oIn), std::istreambuf_iterator<char>());
    }
    const size_t nAt = str.find(strWhat);
    ASSERT_NE(nAt, std::string::npos) << str;
    Replace(strHost + "/host.json", str.replace(nAt, strWhat.size(), strBy));
}

const T_BROKEN_HOST kaBroken[] = {
    {"EmptyStateFile", [](const std::string& h) { Truncate(h + "/state.bin", 0); },
     "state.bin: 0 bytes, shorter than the " + std::to_string(sizeof(qktools::sim::T_SIM_STATE)) + " of a host's state"},
    {"StateFileOfOnePage", [](const std::string& h) { Truncate(h + "/state.bin", 4096); },
     "state.bin: 4096 bytes, shorter than the " + std::to_string(sizeof(qktools::sim::T_SIM_STATE)) +
         " of a host's state"},
    {"ShortDieMemory", [](const std::string& h) { Truncate(h + "/mem/die1.mem", 4096); },
     "mem/die1.mem: 4096 bytes, shorter than the " + std::to_string(qktools::sim::QK_SIM_DIE_FILE_SIZE) +
         " of a die's memory"},
    {"DieMemoryADirectory",
     [](const std::string& h) {
         std::filesystem::remove(h + "/mem/die0.mem");
         std::filesystem::create_directory(h + "/mem/die0.mem");
     },
     "mem/die0.mem: not a regular file"},
    {"TruncatedHostJson", [](const std::string& h) { Truncate(h + "/host.json", 40); },
     "host.json: Invalid value. at offset 40"},
    {"HostJsonNoJson", [](const std::string& h) { Replace(h + "/host.json", "cards: 1\n"); },
     "host.json: Invalid value. at offset 0"},
    {"CardsNotAList", [](const std::string& h) { Replace(h + "/host.json", "{\"cards\":5}"); },
     "host.json: cards is not a list"},
    {"HostJsonADirectory",
     [](const std::string& h) {
         std::filesystem::remove(h + "/host.json");
         std::filesystem::create_directory(h + "/host.json");
     },
     "host.json: Is a directory"},
    // Opened for reading as a file would be, a FIFO would wait for a writer forever.
    {"HostJsonAFifo",
     [](const std::string& h) {
         std::filesystem::remove(h + "/host.json");
         ASSERT_EQ(::mkfifo((h + "/host.json").c_str(), 0644), 0);
     },
     "host.json: not a regular file"},
    // Read whole, such counts had the driver build 2^32 records in one request.
    {"VfsBeyondACard", [](const std::string& h) { Edit(h, "\"vfs\": 0", "\"vfs\": 4294967295"); },
     "host.json: card 0 needs 0..7 vfs"},
    {"VfsWrappingToNone", [](const std::string& h) { Edit(h, "\"vfs\": 0", "\"vfs\": 4294967296"); },
     "host.json: card 0 needs 0..7 vfs"},
    {"DiesNotANumber", [](const std::string& h) { Edit(h, "\"dies\": 2", "\"dies\": \"two\""); },
     "host.json: card 0 needs 1..4 dies"},
    {"SymlinkLoop",
     [](const std::string& h) {
         std::filesystem::remove_all(h);
         std::filesystem::create_symlink(h + ".other", h);
         std::filesystem::create_symlink(h, h + ".other");
     },
     "host.json: Too many levels of symbolic links"},
    {"NameBeyondPathMax", [](const std::string&) {}, "host.json: File name too long",
     "HOST" + std::string(4096, '/') + "."},
};

class CBrokenHost : public CProfilerHostTest, public ::testing::WithParamInterface<T_BROKEN_HOST>
{
protected:
    std::string Sim() const
    {
        const std::string& str = GetParam().strSim;
        return str.empty() ? Host() : Host() + str.substr(4);
    }
    CChildResult RunTool(const std::vector<std::string>& vecArgv) const
    {
        T_CHILD_SPEC st = HostRun(vecArgv, HostEnv(Sim(), {"QKPROFILER_TEST_LOCK=" + LockPath()}));
        st.strDir = m_oDir.Dir();
        return RunProgram(st);
    }
};

std::string FirstLine(const std::string& str)
{
    return str.substr(0, str.find('\n') + 1);
}

} // namespace

TEST_P(CBrokenHost, EveryProgramRefusesItWithTheReason)
{
    Create({"--preset", "kw100"});
    GetParam().fnBreak(Host());
    const std::string strNoHost = "QKTOOLS_SIM names " + Sim() + ", where there is no simulated host (" +
                                  GetParam().strReason + ")\n";
    for (const std::vector<std::string>& vecArgv :
         {std::vector<std::string>{kstrQkprofiler, "list"}, std::vector<std::string>{kstrQkprofiler, "fmon"},
          std::vector<std::string>{QkloggerPath(), "--dump", "smcu"}})
    {
        SCOPED_TRACE(vecArgv.back());
        const CChildResult tRun = RunTool(vecArgv);
        EXPECT_EQ(tRun.nSignal, 0);
        EXPECT_NE(tRun.nStatus, 0);
        EXPECT_EQ(FirstLine(tRun.strErr), strNoHost) << tRun.strErr;
    }
    for (const char* pcVerb : {"show", "mem"})
    {
        SCOPED_TRACE(pcVerb);
        const CChildResult tRun = RunTool({QksimPath(), pcVerb, Sim(), "--die", "0", "--addr", "0", "--bytes", "4"});
        EXPECT_EQ(tRun.nSignal, 0);
        EXPECT_EQ(tRun.nStatus, 1);
        EXPECT_EQ(FirstLine(tRun.strErr), "qksim: " + Sim() + " is no simulated host (" + GetParam().strReason + ")\n");
        EXPECT_EQ(tRun.strOut, "");
    }
}
INSTANTIATE_TEST_SUITE_P(Host, CBrokenHost, ::testing::ValuesIn(kaBroken),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

using CHostRules = CProfilerHostTest;

// A field rule meets requests of every block size: where its word would lie past a block the
// driver leaves that request alone and says so once, instead of writing into the caller's stack.
TEST_F(CHostRules, FieldRuleBeyondABlockIsPassedOverAndSaid)
{
    Create({"--preset", "kw100"});
    Qksim({"fault", Host(), "--kind", "field", "--offset", "24", "--value", "0xffffffff"});
    const CChildResult tRun = Run({"list"});
    EXPECT_EQ(tRun.nSignal, 0);
    const std::string strSaid = "simulated driver: field rule 1 not applied: offset 24 lies outside the 16-byte block "
                                "of request 0xA112\n";
    EXPECT_NE(tRun.strErr.find(strSaid), std::string::npos) << tRun.strErr;
    EXPECT_EQ(tRun.strErr.find(strSaid), tRun.strErr.rfind(strSaid)) << tRun.strErr;   // once
}

// A serial longer than the inventory's 32 bytes is cut before a character, not inside one.
TEST_F(CHostRules, LongSerialIsCutOnACharacter)
{
    std::string strSerial;
    for (int i = 0; i < 20; ++i)
        strSerial += "\xE2\x82\xAC";   // the euro sign, three bytes
    Create({"--preset", "kw100", "--serial", strSerial});
    const CChildResult tRun = Run({"list"});
    EXPECT_EQ(tRun.nStatus, 0) << tRun.strErr;
    EXPECT_NE(tRun.strOut.find(" " + strSerial.substr(0, 30) + " "), std::string::npos) << tRun.strOut;
}
