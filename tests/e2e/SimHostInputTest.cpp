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
#include "SimHostEdit.h"
#include "SimState.h"

using namespace qktest;

namespace {

struct T_BROKEN_HOST
{
    const char* pcName;
    std::function<void(const std::string& strHost)> fnBreak;
    std::string strReason;   // what the refusal says after the host's name
    std::string strSim = std::string();   // QKTOOLS_SIM when not the host itself ("HOST" stands for it)
    std::string strShown = std::string();   // strSim as the refusals print it, when it differs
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
    // A name from the environment cannot clear the terminal or forge a line of its own.
    {"NameWithControlBytes", [](const std::string&) {}, "host.json: No such file or directory",
     "HOST\x1b[2J\n[ERROR] forged", "HOST\\x1b[2J\\x0a[ERROR] forged"},
};

class CBrokenHost : public CProfilerHostTest, public ::testing::WithParamInterface<T_BROKEN_HOST>
{
protected:
    std::string Sim() const
    {
        const std::string& str = GetParam().strSim;
        return str.empty() ? Host() : Host() + str.substr(4);
    }
    std::string Shown() const
    {
        const std::string& str = GetParam().strShown;
        return str.empty() ? Sim() : Host() + str.substr(4);
    }
    CChildResult RunTool(const std::vector<std::string>& vecArgv) const
    {
        T_CHILD_RUN st = HostRun(vecArgv, HostEnv(Sim(), {"QKPROFILER_TEST_LOCK=" + LockPath()}));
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
    const std::string strNoHost = "QKTOOLS_SIM names " + Shown() + ", where there is no simulated host (" +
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
    // A name longer than any argument qksim takes is refused as such, before it is looked at.
    const bool bLongName = Sim().size() > 4096;
    for (const char* pcVerb : {"show", "mem"})
    {
        SCOPED_TRACE(pcVerb);
        std::vector<std::string> vecArgv{QksimPath(), pcVerb, Sim()};
        if (std::string(pcVerb) == "mem")   // show takes no option
            vecArgv.insert(vecArgv.end(), {"--die", "0", "--addr", "0", "--bytes", "4"});
        const CChildResult tRun = RunTool(vecArgv);
        EXPECT_EQ(tRun.nSignal, 0);
        EXPECT_EQ(tRun.nStatus, bLongName ? 2 : 1);
        EXPECT_EQ(FirstLine(tRun.strErr),
                  bLongName ? "qksim: argument 2 takes at most 4096 bytes, not " + std::to_string(Sim().size()) + "\n"
                            : "qksim: " + Shown() + " is no simulated host (" + GetParam().strReason + ")\n");
        EXPECT_EQ(tRun.strOut, "");
    }
}
INSTANTIATE_TEST_SUITE_P(Host, CBrokenHost, ::testing::ValuesIn(kaBroken),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// A host file cut while a program has it mapped: its next access past the new end would end the
// program with SIGBUS. The program instead says the file and why, and ends as on a lost card.
struct T_CUT_WHILE_MAPPED
{
    const char* pcName;
    const char* pcFile;
    off_t nSize;
    bool bQksim;              // qksim run, else qkprofiler fmon
    int nStatus;
    std::string strReason;
};

void PrintTo(const T_CUT_WHILE_MAPPED& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_CUT_WHILE_MAPPED kaCutWhileMapped[] = {
    {"DieMemoryUnderFmon", "mem/die0.mem", 4096, false, 100,
     "mem/die0.mem: 4096 bytes, shorter than the " + std::to_string(qktools::sim::QK_SIM_DIE_FILE_SIZE) +
         " of a die's memory"},
    {"StateUnderFmon", "state.bin", 4096, false, 100,
     "state.bin: 4096 bytes, shorter than the " + std::to_string(sizeof(qktools::sim::T_SIM_STATE)) +
         " of a host's state"},
    {"DieMemoryUnderQksimRun", "mem/die0.mem", 0, true, 1,
     "mem/die0.mem: 0 bytes, shorter than the " + std::to_string(qktools::sim::QK_SIM_DIE_FILE_SIZE) +
         " of a die's memory"},
};

class CCutWhileMapped : public CProfilerHostTest, public ::testing::WithParamInterface<T_CUT_WHILE_MAPPED>
{
};

/// Whether the process runs still (neither gone nor a zombie), without reaping it.
bool Running(pid_t nPid)
{
    std::ifstream oIn("/proc/" + std::to_string(nPid) + "/stat");
    std::string str;
    std::getline(oIn, str);
    const size_t nAt = str.rfind(')');
    return nAt != std::string::npos && nAt + 2 < str.size() && str[nAt + 2] != 'Z';
}

TEST_P(CCutWhileMapped, IsSaidAndEndsTheRunWithoutASignal)
{
    const T_CUT_WHILE_MAPPED& t = GetParam();
    Create({"--preset", "kw100"});
    // Both run until stopped: only the cut can end them.
    auto pRun = t.bQksim ? Start({"run", Host(), "--die", "0", "--cores", "0", "--rate", "65536"}, QksimPath())
                         : Start({"fmon", "--loop", "0,100"});
    ASSERT_TRUE(pRun->Started());
    if (t.bQksim)
        ASSERT_TRUE(Eventually([&] { return !RunQksim({"journal", Host(), "--die", "0", "--core", "0"}).strOut.empty(); }));
    else
    {
        const std::string strTitle = "Time(D:D- 0:0 )";   // one a pass
        ASSERT_TRUE(Eventually([&] {
            const std::string str = pRun->Output();
            return str.find(strTitle) != str.rfind(strTitle);
        })) << pRun->Output();
    }
    ASSERT_TRUE(Running(pRun->Pid())) << pRun->Error();
    Truncate(Host() + "/" + t.pcFile, t.nSize);
    EXPECT_EQ(pRun->Wait(), t.nStatus) << pRun->Error();
    EXPECT_FALSE(pRun->KilledAtBound());
    EXPECT_EQ(pRun->TermSignal(), 0);
    EXPECT_EQ(pRun->Error().find("Sanitizer"), std::string::npos) << "a sanitizer took the signal\n" << pRun->Error();
    const std::string strSaid = std::string(t.bQksim ? "qksim: " : "") + "simulated host " + Host() + " lost: " +
                                t.strReason + "\n";
    EXPECT_NE(pRun->Error().find(strSaid), std::string::npos) << pRun->Error();
    EXPECT_EQ(pRun->Error().find(strSaid), pRun->Error().rfind(strSaid)) << "said once\n" << pRun->Error();
}
INSTANTIATE_TEST_SUITE_P(Host, CCutWhileMapped, ::testing::ValuesIn(kaCutWhileMapped),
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
    // Longer than qksim takes: the host's own description carries it, as a card may.
    Create({"--preset", "kw100"});
    const auto pHost = qktools::sim::CSimHost::Attach(Host());
    ASSERT_NE(pHost, nullptr);
    ASSERT_EQ(qktools::sim::SetCardJson(*pHost, 0, "serial", "\"" + strSerial + "\""), 0);
    const CChildResult tRun = Run({"list"});
    EXPECT_EQ(tRun.nStatus, 0) << tRun.strErr;
    EXPECT_NE(tRun.strOut.find(" " + strSerial.substr(0, 30) + " "), std::string::npos) << tRun.strOut;
}
