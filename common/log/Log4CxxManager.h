#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/BrelinLog4Cxx.h"
#include "log/Singleton.h"

namespace qktools {

/// Owns the collector's loggers, keyed by an id derived from the core, and one default
/// console logger. Every lookup and change of the id map holds the manager's mutex.
class CLog4CxxManager : public CSingleton<CLog4CxxManager>
{
public:
    CLog4CxxManager() = default;
    ~CLog4CxxManager() override;

    /// @return 0 when stored; -1 when the id is taken (the first logger stays), when a text
    /// logger's file cannot be made, or when the logger cannot be created.
    /// pcFile is a path the caller names (CBrelinLog4Cxx::Init); the log tree's loggers are
    /// AddRawLogger's and AddTextLogger's, which never take a path.
    /// pcRoot: a raw logger's root, below which no link is followed (CBrelinLog4Cxx::InitRaw).
    int AddLogger(int nId, const char* pcName, const char* pcFile, int nMaxSize, int nMaxFiles, int nConsole,
                  int nBasic, int nRaw, const char* pcRoot = nullptr);
    int AddLogger(int nId, const char* pcName);
    /// A raw logger whose directory is reached only through fnOpen (CBrelinLog4Cxx::SetLogDirOpener).
    int AddRawLogger(int nId, const char* pcFile, int nMaxSize, int nMaxFiles, LogDirOpener fnOpen);
    /// A rotating text logger whose directory is reached only through fnOpen, likewise.
    int AddTextLogger(int nId, const char* pcName, const char* pcFile, int nMaxSize, int nMaxFiles, int nConsole,
                      LogDirOpener fnOpen);
    int AddLogger(int nId, const char* pcName, int nMaxSize, int nMaxFiles);

    /// The logger of the id, else the default logger (null before it exists). Valid until
    /// DeleteLogger of that id.
    CBrelinLog4Cxx* GetLogger(int nId);
    int DeleteLogger(int nId);

    /// Created on first use as the console logger; null only when creation fails.
    CBrelinLog4Cxx* GetDefaultLogger();
    int DeInitDefault();
    int InitDefault(const char* pcName, const char* pcFile);
    int DeleteAllLoggers();

private:
    int AddTreeLogger(int nId, const char* pcName, const char* pcFile, int nMaxSize, int nMaxFiles, int nConsole,
                      LogDirOpener fnOpen);

    std::mutex m_mtx;
    std::map<int, std::unique_ptr<CBrelinLog4Cxx>> m_mapLoggers;
    std::atomic<CBrelinLog4Cxx*> m_pDefault{nullptr};
    std::string m_strDefaultFile;
    // Loggers dropped from the map by InitDefault: writers may still hold them.
    std::vector<std::unique_ptr<CBrelinLog4Cxx>> m_vecRetired;
};

} // namespace qktools
