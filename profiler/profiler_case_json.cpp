// JSON result files and the script runner of the timeline command: the events collected as one
// array, written every fifth pass and at stop into a per-run directory, and a user script run
// beside the monitors while ProfilerCase::Start waits for it.

#include <dirent.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include "TimelineEmit.h"
#include "log/FileUtil.h"
#include "log/LogManager.h"
#include "log/TextUtil.h"
#include "profiler_app.h"
#include "profiler_case.h"
#include "profiler_exit.h"

extern char** environ;

using namespace qktools;

std::string GetTimeStamp()
{
    try
    {
        const time_t tNow = std::time(nullptr);
        struct tm tLocal{};
        char acBuf[64] = {};
        if (::localtime_r(&tNow, &tLocal))
            std::strftime(acBuf, sizeof acBuf, "%Y%m%d.%H%M%S", &tLocal);
        return acBuf;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "[ERROR]: %s\n", e.what());
    }
    return {};
}

namespace {

/// Saves the array to the file; false (after the message) when the file cannot be written.
bool SaveJsonArray(CQktoolsJson& oArray, const std::string& strPath)
{
    oArray.Size();   // an array even before the first event
    errno = 0;
    if (oArray.SaveFile(strPath.c_str()))
        return true;
    const int nErr = errno;
    std::fprintf(stderr, "[ERROR]:write json fail(cannot write %s: %s)\n", ShownBytes(strPath).c_str(),
                 nErr ? std::strerror(nErr) : "unknown error");
    return false;
}

/// The script that runs: its process group, while it has not ended. Never destroyed: the script's
/// thread may still use it while the process ends.
struct T_SCRIPT_RUN
{
    std::mutex mtx;
    pid_t nGroup = -1;
    bool bEndedByStop = false;
};

T_SCRIPT_RUN& ScriptRun()
{
    static T_SCRIPT_RUN& t = *new T_SCRIPT_RUN;
    return t;
}

/// Runs the interpreter on the script, no shell between: the path is one argument, whatever it holds.
/// The script leads a process group of its own, so that a stop can end it with whatever it started.
/// @return its exit status; -1 when it could not run or ended by a signal; -2 when a stop ended it.
int RunInterpreter(const std::string& strInterpreter, const std::string& strPath)
{
    std::string strArg0 = strInterpreter, strArg1 = strPath;
    char* apcArgv[] = {strArg0.data(), strArg1.data(), nullptr};
    posix_spawnattr_t tAttr;
    if (::posix_spawnattr_init(&tAttr) != 0)
        return -1;
    (void)::posix_spawnattr_setflags(&tAttr, POSIX_SPAWN_SETPGROUP);
    (void)::posix_spawnattr_setpgroup(&tAttr, 0);
    T_SCRIPT_RUN& tRun = ScriptRun();
    pid_t nPid = -1;
    {
        // Under the lock: a stop meanwhile finds the group as soon as it exists.
        std::lock_guard lk(tRun.mtx);
        const int nSpawn = ::posix_spawnp(&nPid, strInterpreter.c_str(), nullptr, &tAttr, apcArgv, environ);
        (void)::posix_spawnattr_destroy(&tAttr);
        if (nSpawn != 0)
            return -1;
        tRun.nGroup = nPid;
    }
    // Waited for without reaping first: until the group is forgotten, its number cannot be reused.
    siginfo_t tInfo{};
    while (::waitid(P_PID, static_cast<id_t>(nPid), &tInfo, WEXITED | WNOWAIT) < 0 && errno == EINTR)
    {
    }
    bool bByStop = false;
    {
        std::lock_guard lk(tRun.mtx);
        tRun.nGroup = -1;
        bByStop = tRun.bEndedByStop;
    }
    int nStatus = 0;
    while (::waitpid(nPid, &nStatus, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (bByStop)
        return -2;
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

/// A hidden temporary of a result file as WriteFileWhole makes it: ".<name>.json.<8 hex digits>".
bool IsJsonTemporary(const char* pcName)
{
    const size_t nLen = std::strlen(pcName);
    constexpr size_t knTag = 8;
    constexpr const char* kpcJson = ".json.";
    const size_t nJson = std::strlen(kpcJson);
    if (pcName[0] != '.' || nLen < 1 + 1 + nJson + knTag)
        return false;
    if (std::strncmp(pcName + nLen - knTag - nJson, kpcJson, nJson) != 0)
        return false;
    for (size_t i = nLen - knTag; i < nLen; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(pcName[i])))
            return false;
    return true;
}

/// The process a run's directory "<stamp>.pid<N>" names; -1 for another name.
pid_t RunDirPid(const char* pcName)
{
    const char* pcPid = std::strstr(pcName, ".pid");
    if (!pcPid || !pcPid[4])
        return -1;
    char* pcEnd = nullptr;
    const long n = std::strtol(pcPid + 4, &pcEnd, 10);
    return *pcEnd == '\0' && n > 0 ? static_cast<pid_t>(n) : -1;
}

/// Removes the hidden temporaries of result files that runs of strBase ended before renaming (a
/// SIGKILL while the file was written), in the directories of runs whose process is gone; said.
void RemoveStaleTemporaries(const std::string& strBase)
{
    DIR* pRuns = ::opendir(strBase.c_str());
    if (!pRuns)
        return;
    size_t nRemoved = 0;
    std::string strFirst;
    while (const dirent* pRun = ::readdir(pRuns))
    {
        const pid_t nPid = RunDirPid(pRun->d_name);
        if (nPid <= 0 || nPid == ::getpid() || ::kill(nPid, 0) == 0 || errno != ESRCH)
            continue;   // a run that may still be writing
        const std::string strRun = strBase + "/" + pRun->d_name;
        DIR* pFiles = ::opendir(strRun.c_str());
        if (!pFiles)
            continue;
        while (const dirent* pFile = ::readdir(pFiles))
        {
            if (pFile->d_type != DT_REG && pFile->d_type != DT_UNKNOWN)
                continue;
            if (!IsJsonTemporary(pFile->d_name))
                continue;
            const std::string strPath = strRun + "/" + pFile->d_name;
            if (::unlink(strPath.c_str()) == 0 && nRemoved++ == 0)
                strFirst = strPath;
        }
        ::closedir(pFiles);
    }
    ::closedir(pRuns);
    if (nRemoved != 0)
        std::fprintf(stderr,
                     "[WARNING]: removed %zu stale temporary result file%s of earlier runs that ended while writing "
                     "them (%s%s)\n",
                     nRemoved, nRemoved == 1 ? "" : "s", strFirst.c_str(), nRemoved == 1 ? "" : ", ...");
}

} // namespace

int ProfilerCase::CreateLogPath(const std::string& strName)
{
    return ProfilerGuard("[ERROR]:create log path fail(", [&] {
        ProfilerApp* pApp = ProfilerApp::GetInstance();
        if (!IsFileExist(pApp->m_strResultPath.c_str()))
            MakeDirs(pApp->m_strResultPath.c_str());
        RemoveStaleTemporaries(pApp->m_strResultPath + "/" + strName);
        const std::string strDir =
            pApp->m_strResultPath + "/" + strName + "/" + GetTimeStamp() + ".pid" + std::to_string(::getpid());
        if (!IsFileExist(strDir.c_str()))
            MakeDirs(strDir.c_str());
        m_strJsonDir = strDir;
        return 0;
    });
}

int ProfilerCase::SendJson(const rapidjson::Value& oEvent)
{
    return ProfilerGuard("[ERROR]:send json fail(", [&] {
        if (!ProfilerApp::GetInstance()->GetOptionFlag(OPT_JSON))
        {
            LOG_LINE(INFO, " skip send json.");
            return 0;
        }
        const std::string strText = JsonToText(oEvent);
        if (strText.empty())
            LOG_LINE(ERROR, " convert json to string fail");
        CQktoolsJson oValue;
        oValue.Parse(strText.c_str());
        LOG_LINE(INFO, " send json [str=%s]", strText.c_str());
        std::lock_guard<std::mutex> lk(m_mtxJson);
        m_tJson.PushBack(oValue);
        return 0;
    });
}

int ProfilerCase::AppendJson(const CQktoolsJson& oValue)
{
    if (!ProfilerApp::GetInstance()->GetOptionFlag(OPT_JSON))
    {
        LOG_LINE(INFO, " skip send json.");
        return 0;
    }
    std::lock_guard<std::mutex> lk(m_mtxJson);
    m_tJson.PushBack(oValue);
    return 0;
}

CQktoolsJson ProfilerCase::TakeJson()
{
    std::lock_guard<std::mutex> lk(m_mtxJson);
    CQktoolsJson oTaken(m_tJson);   // shares the document, which the member then lets go of
    m_tJson.Clear();
    return oTaken;
}

int ProfilerCase::WriteJsonRound(uint64_t nPass)
{
    return ProfilerGuard("[ERROR]:write json fail(", [&] {
        ProfilerApp* pApp = ProfilerApp::GetInstance();
        if (!pApp->GetOptionFlag(OPT_JSON) || nPass == 0 || pApp->GetOptionFlag(OPT_ONEFILE) || m_strJsonDir.empty())
        {
            LOG_LINE(INFO, " skip write json.");
            return 0;
        }
        if (nPass % 5 != 0)
            return 0;
        const std::string strPath = m_strJsonDir + "/" + GetTimeStamp() + "_" + std::to_string(m_nJsonFileCount) + ".json";
        CQktoolsJson oTaken = TakeJson();
        if (!SaveJsonArray(oTaken, strPath))
        {
            // The events stay for the next write, ahead of those that arrived meanwhile.
            std::lock_guard<std::mutex> lk(m_mtxJson);
            const unsigned nLater = m_tJson.Size();
            for (unsigned i = 0; i < nLater; ++i)
                oTaken.PushBack(m_tJson[i]);
            m_tJson.Clear();
            m_tJson = oTaken;
            return -1;
        }
        ++m_nJsonFileCount;
        return 0;
    });
}

int ProfilerCase::WriteJsonFile(bool bEvenEmpty)
{
    return ProfilerGuard("[ERROR]:write json fail(", [&] {
        if (!ProfilerApp::GetInstance()->GetOptionFlag(OPT_JSON) || m_strJsonDir.empty())
        {
            LOG_LINE(INFO, " skip write json.");
            return 0;
        }
        const std::string strPath = m_strJsonDir + "/" + GetTimeStamp() + "_" + std::to_string(m_nJsonFileCount) + ".json";
        std::lock_guard<std::mutex> lk(m_mtxJson);
        if (!bEvenEmpty && m_tJson.Size() == 0)
            return 0;
        if (!SaveJsonArray(m_tJson, strPath))
            return -1;   // the events stay in the array
        m_tJson.Clear();
        ++m_nJsonFileCount;
        return 0;
    });
}

int ProfilerCase::RunScript()
{
    return ProfilerGuard("[ERROR]: run script fail(", [&] {
        ProfilerApp* pApp = ProfilerApp::GetInstance();
        if (!pApp->GetOptionFlag(OPT_SCRIPT))
            return 0;
        const std::string strPath = pApp->m_strScript;
        if (!IsFileExist(strPath.c_str()))
        {
            std::printf("file %s not exists and exit.\n", ShownBytes(strPath).c_str());
            EndProfiler(PROFILER_STATUS_FATAL);
        }
        // The file name's own extension: a dot in a directory's name is none.
        const size_t nName = strPath.rfind('/');
        const size_t nDot = strPath.rfind('.');
        const bool bExt = nDot != std::string::npos && (nName == std::string::npos || nDot > nName);
        const std::string strExt = bExt ? strPath.substr(nDot) : std::string();
        std::string strInterpreter;
        if (strExt == ".sh")
            strInterpreter = "/bin/bash";
        else if (strExt == ".py")
            strInterpreter = "python3";
        else
        {
            std::printf("Unsupported file type [%s]('.sh' or '.py' is required.)\n", ShownBytes(strExt).c_str());
            EndProfiler(PROFILER_STATUS_FATAL);
        }
        const std::string strCommand = strInterpreter + " " + ShownBytes(strPath);   // for the messages only
        LOG_LINE(INFO, " script = %s", strCommand.c_str());
        std::thread([strInterpreter, strPath, strCommand] {
            try
            {
                const int nRet = RunInterpreter(strInterpreter, strPath);
                if (nRet != 0 && nRet != -2)
                    std::printf("[ERROR]: execute cmd(%s) fail\n", strCommand.c_str());
                ProfilerApp::GetInstance()->m_bFinish.store(true, std::memory_order_release);
            }
            catch (const std::exception& e)
            {
                std::printf("[ERROR]: %s\n", e.what());
            }
        }).detach();
        return 0;
    });
}

void ProfilerCase::EndScript()
{
    T_SCRIPT_RUN& tRun = ScriptRun();
    std::lock_guard lk(tRun.mtx);
    if (tRun.nGroup <= 0 || tRun.bEndedByStop)
        return;
    tRun.bEndedByStop = true;
    if (::kill(-tRun.nGroup, SIGTERM) == 0)
        std::fprintf(stderr,
                     "[WARNING]: the run stopped before its script ended: the script's process group %d was sent "
                     "SIGTERM\n",
                     static_cast<int>(tRun.nGroup));
}
