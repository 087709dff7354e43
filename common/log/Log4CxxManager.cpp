#include "log/Log4CxxManager.h"

#include <exception>
#include <new>

namespace qktools {

namespace {
constexpr int kDefaultMaxSize = 104857600;
constexpr int kDefaultMaxFiles = 100;
} // namespace

CLog4CxxManager::~CLog4CxxManager()
{
    DeleteAllLoggers();
}

int CLog4CxxManager::AddLogger(int nId, const char* pcName, const char* pcFile, int nMaxSize, int nMaxFiles,
                               int nConsole, int nBasic, int nRaw, const char* pcRoot)
{
    try
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        if (m_mapLoggers.count(nId))
            return -1;
        auto pLogger = std::make_unique<CBrelinLog4Cxx>();
        if (nRaw)
            pLogger->InitRaw(pcFile, nMaxSize, nMaxFiles, pcRoot);
        else if (pLogger->Init(pcName, pcFile, nMaxSize, nMaxFiles, nConsole, nBasic) != 0)
            return -1;
        m_mapLoggers.emplace(nId, std::move(pLogger));
        return 0;
    }
    catch (const std::exception&)
    {
        // No memory for the logger or its place in the map: the id stays free, the caller gets -1.
        return -1;
    }
}

int CLog4CxxManager::AddRawLogger(int nId, const char* pcFile, int nMaxSize, int nMaxFiles,
                                  LogDirOpener fnOpen)
{
    return AddTreeLogger(nId, nullptr, pcFile, nMaxSize, nMaxFiles, 0, std::move(fnOpen));
}

int CLog4CxxManager::AddTextLogger(int nId, const char* pcName, const char* pcFile, int nMaxSize, int nMaxFiles,
                                   int nConsole, LogDirOpener fnOpen)
{
    return pcName ? AddTreeLogger(nId, pcName, pcFile, nMaxSize, nMaxFiles, nConsole, std::move(fnOpen)) : -1;
}

// No name: a raw logger.
int CLog4CxxManager::AddTreeLogger(int nId, const char* pcName, const char* pcFile, int nMaxSize, int nMaxFiles,
                                   int nConsole, LogDirOpener fnOpen)
{
    try
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        if (m_mapLoggers.count(nId))
            return -1;
        auto pLogger = std::make_unique<CBrelinLog4Cxx>();
        pLogger->SetLogDirOpener(std::move(fnOpen));
        if (!pcName)
            pLogger->InitRaw(pcFile, nMaxSize, nMaxFiles);
        else if (pLogger->Init(pcName, pcFile, nMaxSize, nMaxFiles, nConsole, 0) != 0)
            return -1;
        m_mapLoggers.emplace(nId, std::move(pLogger));
        return 0;
    }
    catch (const std::exception&)
    {
        // As AddLogger: the id stays free, the caller gets -1.
        return -1;
    }
}

int CLog4CxxManager::AddLogger(int nId, const char* pcName)
{
    return AddLogger(nId, pcName, kDefaultMaxSize, kDefaultMaxFiles);
}

int CLog4CxxManager::AddLogger(int nId, const char* pcName, int nMaxSize, int nMaxFiles)
{
    std::string strFile;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        strFile = m_strDefaultFile;
    }
    return AddLogger(nId, pcName, strFile.c_str(), nMaxSize, nMaxFiles, 0, 1, 0);
}

CBrelinLog4Cxx* CLog4CxxManager::GetLogger(int nId)
{
    std::lock_guard<std::mutex> lk(m_mtx);
    const auto it = m_mapLoggers.find(nId);
    return it != m_mapLoggers.end() ? it->second.get() : m_pDefault.load(std::memory_order_acquire);
}

int CLog4CxxManager::DeleteLogger(int nId)
{
    std::unique_ptr<CBrelinLog4Cxx> pGone;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        const auto it = m_mapLoggers.find(nId);
        if (it == m_mapLoggers.end())
            return 0;
        pGone = std::move(it->second);
        m_mapLoggers.erase(it);
    }
    return 0;   // the logger closes its file outside the lock
}

// No lock, as every message of the collector passes here; two first callers cannot
// both publish, the loser deletes its own.
CBrelinLog4Cxx* CLog4CxxManager::GetDefaultLogger()
{
    CBrelinLog4Cxx* pCur = m_pDefault.load(std::memory_order_acquire);
    if (pCur)
        return pCur;
    std::unique_ptr<CBrelinLog4Cxx> pNew(new (std::nothrow) CBrelinLog4Cxx());
    if (!pNew)
        return nullptr;
    pNew->InitConsole();
    if (m_pDefault.compare_exchange_strong(pCur, pNew.get(), std::memory_order_acq_rel))
        return pNew.release();
    return pCur;
}

int CLog4CxxManager::DeInitDefault()
{
    delete m_pDefault.exchange(nullptr, std::memory_order_acq_rel);
    return 0;
}

int CLog4CxxManager::InitDefault(const char* pcName, const char* pcFile)
{
    try
    {
        DeInitDefault();
        auto pNew = std::make_unique<CBrelinLog4Cxx>();
        pNew->Init(pcName, pcFile, kDefaultMaxSize, kDefaultMaxFiles, 0, 1);
        std::lock_guard<std::mutex> lk(m_mtx);
        m_pDefault.store(pNew.release(), std::memory_order_release);
        m_strDefaultFile = pcFile ? pcFile : "";
        for (auto& oEntry : m_mapLoggers)
            m_vecRetired.push_back(std::move(oEntry.second));
        m_mapLoggers.clear();
    }
    catch (const std::exception&)
    {
        // No memory for the new default logger or the retired list: the messages go to the
        // console logger GetDefaultLogger makes, and loggers not retired stay in the map.
    }
    return 0;
}

int CLog4CxxManager::DeleteAllLoggers()
{
    DeInitDefault();
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_mapLoggers.clear();
        m_vecRetired.clear();
    }
    try
    {
        spdlog::drop_all();
        spdlog::set_default_logger(nullptr);
    }
    catch (const std::exception&)
    {
        // The registry's lock failed at the end of the run: its loggers go with the process.
    }
    return 0;
}

} // namespace qktools
