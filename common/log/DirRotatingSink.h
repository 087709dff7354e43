#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "log/BackupChain.h"
#include "log/FileUtil.h"
#include "log/Owners.h"

namespace qktools {

/// A rotating text file reached only through a directory its owner opens (no path, no link
/// followed): the file and its backups are named as spdlog's rotating sink names them
/// ("core.txt", "core.1.txt", ...), and a rotation shifts every backup it finds, so a run
/// continues the chain the run before left. Every byte goes out through the descriptor at once.
/// A file that cannot be opened or written is said once on standard error until it can again,
/// then how many bytes of text were lost in between (also when the sink goes with them unsaid).
class CDirRotatingSink final : public spdlog::sinks::base_sink<std::mutex>
{
public:
    /// strFile is the file's name as said; its last component is its name in the directory.
    /// nMaxFiles below 1 keeps one backup.
    CDirRotatingSink(std::string strFile, size_t nMaxSize, size_t nMaxFiles, LogDirOpener fnDir);
    ~CDirRotatingSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    bool Open(std::string& strWhy);
    /// @return whether the file is open again; strOpenWhy says why not.
    bool Rotate(std::string& strOpenWhy);
    bool Append(const char* pc, size_t nLen, std::string& strWhy);
    void CountLost(size_t nLen, const std::string& strWhy);
    void SayLostSoFar();

    std::string m_strFile;
    std::string m_strName;
    size_t m_nMaxSize;
    LogDirOpener m_fnDir;
    CUniqueFd m_oFd;
    uint64_t m_nSize = 0;
    uint64_t m_nLost = 0;          // bytes of text lost since the failure was said
    CBackupChain m_oChain;
    bool m_bFound = false;         // the chain the run before left was counted
};

} // namespace qktools
