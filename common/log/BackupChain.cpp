#include "log/BackupChain.h"

#include <spdlog/details/file_helper.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/TextUtil.h"

namespace qktools {

CBackupChain::CBackupChain(std::string strName, int nMax, bool bBeforeExtension)
    : m_strName(std::move(strName)), m_nMax(std::max(nMax, 1)), m_bBeforeExtension(bBeforeExtension)
{
}

std::string CBackupChain::Name(int n) const
{
    if (n == 0)
        return m_strName;
    if (!m_bBeforeExtension)
        return m_strName + "." + std::to_string(n);
    const auto [strStem, strExt] = spdlog::details::file_helper::split_by_extension(m_strName);
    return strStem + "." + std::to_string(n) + strExt;
}

void CBackupChain::Find(int nDirFd)
{
    m_nCount = 0;
    for (int n = m_nMax; n >= 1; --n)
    {
        struct stat st = {};
        // A name that cannot be looked at is counted as there: shifting it moves nothing away.
        if (::fstatat(nDirFd, Name(n).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        {
            m_nCount = n;
            return;
        }
    }
}

void CBackupChain::Opened() noexcept
{
    m_nCount = std::min(m_nCount + 1, m_nMax);
}

int CBackupChain::Shift(int nDirFd)
{
    int n = m_nResumeAt > 0 ? m_nResumeAt : m_nCount;
    int nErr = nDirFd < 0 && nDirFd != -ENOENT ? -nDirFd : 0;
    for (; nDirFd >= 0 && n >= 1; --n)
    {
        // rename replaces the target in one step; a name that is not there has nothing to move.
        if (::renameat(nDirFd, Name(n - 1).c_str(), nDirFd, Name(n).c_str()) != 0 && errno != ENOENT)
        {
            nErr = errno;
            break;
        }
    }
    m_nResumeAt = nErr != 0 ? n : 0;
    if (nErr != 0)
        --m_nCount;   // the file stays the current one: its reopening counts it again
    return nErr;
}

void CBackupChain::Say(int nErr, const std::string& strFile, const std::string& strWhy, bool bReopened)
{
    if (nErr != 0 && !m_bFailSaid)
        std::fprintf(stderr, "[WARNING] log file %s not rotated (%s): %s\n", ShownBytes(strFile).c_str(), ShownBytes(strWhy).c_str(),
                     bReopened ? "writing on to it" : "it cannot be opened again, and what its core logs is lost until it can");
    m_bFailSaid = nErr != 0;
}

} // namespace qktools
