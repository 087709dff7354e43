#pragma once
// Server and client of an RDMA run as two child processes of the test on the software device,
// their output in files so that a test can watch a run that never ends by itself.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../rdmatest/RdmaTestSupport.h"
#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaWriteBw.h"

namespace qktest {

using qktools::sim::WaitListening;

// The engine in this process, as its program's main runs it.
inline int RunEngine(std::vector<std::string> vArgs)
{
    std::vector<char*> v;
    for (std::string& s : vArgs) v.push_back(s.data());
    v.push_back(nullptr);
    return write_bw_test_main(static_cast<int>(vArgs.size()), v.data());
}

inline std::string Slurp(const std::string& strPath)
{
    std::ifstream oIn(strPath);
    std::stringstream oSs;
    oSs << oIn.rdbuf();
    return oSs.str();
}

// One side: a forked child whose standard output and error go to files.
class CSide
{
public:
    CSide(const std::string& strDir, const std::string& strName, const std::function<int()>& fnBody)
        : m_strOut(strDir + "/" + strName + ".out"), m_strErr(strDir + "/" + strName + ".err")
    {
        std::fflush(stdout);
        std::fflush(stderr);
        m_nPid = ::fork();
        if (m_nPid == 0)
        {
            std::freopen(m_strOut.c_str(), "w", stdout);
            std::freopen(m_strErr.c_str(), "w", stderr);
            setvbuf(stdout, nullptr, _IOLBF, 0);
            rdma_set_exit_function([](int nStatus) { ::_exit(nStatus); });
            const int nRet = fnBody();
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(nRet);
        }
    }
    ~CSide() { Kill(); }
    // Exit status (or -signal); -100 when it did not end in time (it is then killed).
    int Wait(std::chrono::seconds tLimit = std::chrono::seconds(120))
    {
        const auto tEnd = std::chrono::steady_clock::now() + tLimit;
        while (m_nPid > 0)
        {
            if (Reaped()) break;
            if (std::chrono::steady_clock::now() >= tEnd)
            {
                Kill();
                m_nStatus = -100;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_nStatus;
    }
    // For a run whose length grows with the machine's load: it counts as hung, and is killed (-100),
    // only once its standard output has not grown for tQuiet.
    int WaitWhileItWrites(std::chrono::seconds tQuiet)
    {
        off_t nSeen = -1;
        auto tQuietFrom = std::chrono::steady_clock::now();
        while (m_nPid > 0)
        {
            if (Reaped()) break;
            struct stat st{};
            const off_t nNow = ::stat(m_strOut.c_str(), &st) == 0 ? st.st_size : -1;
            const auto tNow = std::chrono::steady_clock::now();
            if (nNow != nSeen)
            {
                nSeen = nNow;
                tQuietFrom = tNow;
            }
            else if (tNow - tQuietFrom >= tQuiet)
            {
                Kill();
                m_nStatus = -100;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_nStatus;
    }
    void Kill()
    {
        if (m_nPid <= 0) return;
        ::kill(m_nPid, SIGKILL);
        ::waitpid(m_nPid, nullptr, 0);
        m_nPid = -1;
    }
    pid_t Pid() const { return m_nPid; }
    std::string Out() const { return Slurp(m_strOut); }
    std::string Err() const { return Slurp(m_strErr); }

private:
    // Whether the child has ended, its status then kept.
    bool Reaped()
    {
        int nStatus = 0;
        if (::waitpid(m_nPid, &nStatus, WNOHANG) != m_nPid) return false;
        m_nPid = -1;
        m_nStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -WTERMSIG(nStatus);
        return true;
    }
    std::string m_strOut, m_strErr;
    pid_t m_nPid = -1;
    int m_nStatus = -1;
};

// The server listens on TCP, or on the software connection manager's port file.
inline bool WaitServerListening(const std::string& strDir, int nPort, bool bCm)
{
    if (!bCm) return WaitListening(nPort);
    const std::string strFile = strDir + "/rdma/cm/port-" + std::to_string(nPort);
    for (int i = 0; i < 3000; ++i)
    {
        if (::access(strFile.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Lines whose first field is the number given: the result lines of that message size.
inline int ResultLines(const std::string& strOut, uint64_t nSize)
{
    std::istringstream oIn(strOut);
    int n = 0;
    for (std::string s; std::getline(oIn, s);)
    {
        std::istringstream oLine(s);
        std::string sFirst;
        oLine >> sFirst;
        if (sFirst == std::to_string(nSize)) ++n;
    }
    return n;
}

// The leak reports of a sanitizer's check, except the device list: the loader resolves no
// function that frees it, so every run keeps that one array.
inline std::string LeaksBeyondTheDeviceList(const std::string& strErr)
{
    std::string strOut;
    for (size_t nAt = strErr.find("leak of "); nAt != std::string::npos; nAt = strErr.find("leak of ", nAt + 1))
    {
        const size_t nEnd = std::min(strErr.find("\n\n", nAt), strErr.size());
        const std::string strBlock = strErr.substr(nAt, nEnd - nAt);
        if (strBlock.find("find_ib_device") == std::string::npos) strOut += strBlock + "\n";
    }
    return strOut;
}

}  // namespace qktest
