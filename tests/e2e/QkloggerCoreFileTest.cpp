// The log key never reaches a file left on disk: a qklogger that a signal ends with a core dump
// (SIGXCPU, SIGXFSZ) writes no core, however high the administrator set the core-file limit, and
// the limit it runs under is the administrator's, never raised.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "QkloggerHostSupport.h"

namespace fs = std::filesystem;
using qktools::sim::T_SIM_HOST_DESC;

namespace {

/// The sanitizers' defaults, less their own lowering of the core-file limit.
const std::string kstrSanitizerCores = "ASAN_OPTIONS=intercept_tls_get_addr=0:disable_coredump=0";

/// The key's 16 bytes, as a process that holds it keeps them.
std::string KeyBytes()
{
    std::string str;
    for (size_t i = 0; i + 1 < qktest::kstrLogKeyHex.size(); i += 2)
        str += static_cast<char>(std::stoi(qktest::kstrLogKeyHex.substr(i, 2), nullptr, 16));
    return str;
}

/// The soft core-file limit of a running process, from /proc ("unlimited" or a number).
std::string SoftCoreLimit(pid_t nPid)
{
    std::ifstream oIn("/proc/" + std::to_string(nPid) + "/limits");
    for (std::string strLine; std::getline(oIn, strLine);)
        if (strLine.rfind("Max core file size", 0) == 0)
        {
            const size_t nAt = strLine.find_first_not_of(' ', std::strlen("Max core file size"));
            return nAt == std::string::npos ? std::string() : strLine.substr(nAt, strLine.find(' ', nAt) - nAt);
        }
    return {};
}

class CQkloggerCoreFile : public qktest::CKeyedLogHost
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100", 1); }

    /// qklogger collecting in the working directory under the core-file limit strLimit (SOFT:HARD),
    /// as `ulimit -c` sets it before a program starts (prlimit sets it and runs the program). The
    /// sanitizers' own lowering of the limit is kept off, so that only the program decides.
    void Start(const std::string& strLimit)
    {
        // An earlier run's core files would say "collecting" before this one has loaded the key, and
        // a signal sent then ends a run with no key to leak (or prlimit itself, which dumps).
        fs::remove_all(Dir() + "/logs");
        qktest::T_CHILD_RUN stLaunch;
        stLaunch.strProgram = "/usr/bin/prlimit";
        stLaunch.vArgv = {"prlimit", "--core=" + strLimit, "--", qktest::QkloggerPath()};
        std::vector<std::string> vEnv = Env();
        vEnv.push_back(kstrSanitizerCores);
        stLaunch.ovEnv = std::move(vEnv);
        stLaunch.strDir = m_strWork;
        stLaunch.eStderr = qktest::EStderr::Apart;
        m_pRun = std::make_unique<qktest::CChildProcess>(std::move(stLaunch));
        ASSERT_TRUE(m_pRun->Started());
        // Collecting: the key was loaded before the first core's file was made (the log base holds
        // the lock file from before then: its presence tells nothing).
        ASSERT_TRUE(qktest::Eventually([&] { return m_pRun->Ended() || HasCoreFile(); }));
        ASSERT_FALSE(m_pRun->Ended()) << m_pRun->Output() << m_pRun->Error();
    }

    /// A core's .bin file is in the log tree.
    bool HasCoreFile() const
    {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(Dir() + "/logs", ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().extension() == ".bin")
                return true;
        return false;
    }

    /// Files of the working directory that hold the key's bytes.
    std::vector<std::string> FilesHoldingTheKey() const
    {
        const std::string strKey = KeyBytes();
        std::vector<std::string> v;
        for (const fs::directory_entry& oEntry : fs::recursive_directory_iterator(m_strWork))
        {
            if (!oEntry.is_regular_file())
                continue;
            std::ifstream oIn(oEntry.path(), std::ios::binary);
            const std::string strData((std::istreambuf_iterator<char>(oIn)), {});
            if (strData.find(strKey) != std::string::npos)
                v.push_back(oEntry.path().filename().string());
        }
        return v;
    }

    std::unique_ptr<qktest::CChildProcess> m_pRun;
};

TEST_F(CQkloggerCoreFile, EndedByACoreDumpSignalItLeavesNoCoreUnderAnUnlimitedLimit)
{
    for (const int nSignal : {SIGXCPU, SIGXFSZ})
    {
        SCOPED_TRACE(strsignal(nSignal));
        Start("unlimited:unlimited");
        ASSERT_FALSE(HasFatalFailure());
        m_pRun->Signal(nSignal);
        m_pRun->Wait();
        EXPECT_EQ(m_pRun->ShellStatus(), 128 + nSignal) << m_pRun->Error();
        EXPECT_EQ(FilesHoldingTheKey(), std::vector<std::string>{});
        for (const fs::directory_entry& oEntry : fs::directory_iterator(m_strWork))
            EXPECT_NE(oEntry.path().filename().string().rfind("core", 0), 0u) << oEntry.path();
        fs::remove_all(m_strWork);
        fs::create_directory(m_strWork);
    }
}

TEST_F(CQkloggerCoreFile, TheAdministratorsCoreLimitIsKept)
{
    Start("0:unlimited");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(SoftCoreLimit(m_pRun->Pid()), "0");
    m_pRun->Signal(SIGTERM);
    m_pRun->Wait();
    EXPECT_EQ(m_pRun->ShellStatus(), 0) << m_pRun->Error();
}

} // namespace
