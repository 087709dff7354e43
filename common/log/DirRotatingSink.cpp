#include "log/DirRotatingSink.h"

#include <spdlog/details/file_helper.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/TextUtil.h"
#include "log/FileUtil.h"

namespace qktools {

CDirRotatingSink::CDirRotatingSink(std::string strFile, size_t nMaxSize, size_t nMaxFiles, DirOpener fnDir)
    : m_strFile(std::move(strFile)), m_nMaxSize(nMaxSize), m_nMaxFiles(nMaxFiles < 1 ? 1 : nMaxFiles),
      m_fnDir(std::move(fnDir))
{
    const size_t nSlash = m_strFile.rfind('/');
    m_strName = nSlash == std::string::npos ? m_strFile : m_strFile.substr(nSlash + 1);
}

CDirRotatingSink::~CDirRotatingSink()
{
    SayLostSoFar();
}

std::string CDirRotatingSink::BackupName(const std::string& strName, size_t n)
{
    if (n == 0)
        return strName;
    const auto [strStem, strExt] = spdlog::details::file_helper::split_by_extension(strName);
    return strStem + "." + std::to_string(n) + strExt;
}

bool CDirRotatingSink::Open(std::string& strWhy)
{
    m_oFd.Reset();
    const CUniqueFd oDir(m_fnDir ? m_fnDir(strWhy) : -ENOENT);
    if (!oDir.IsOpen())
        return false;
    m_oFd.Reset(OpenRegularAppend(oDir.Get(), m_strName.c_str(), strWhy));
    struct stat st{};
    if (!m_oFd.IsOpen() || ::fstat(m_oFd.Get(), &st) != 0)
    {
        if (m_oFd.IsOpen())
            strWhy = std::strerror(errno);
        m_oFd.Reset();
        return false;
    }
    m_nSize = static_cast<uint64_t>(st.st_size);
    return true;
}

// Renames go from the oldest down, each onto the name the one before vacated, and only names that
// are there move: a failure stops the shift with nothing overwritten, and the next rotation goes on
// from where it stopped. The file is then written on rather than emptied.
bool CDirRotatingSink::Rotate(std::string& strOpenWhy)
{
    m_oFd.Reset();
    std::string strWhy;
    const CUniqueFd oDir(m_fnDir ? m_fnDir(strWhy) : -ENOENT);
    int nErr = oDir.IsOpen() ? 0 : -1;
    for (size_t n = m_nMaxFiles; oDir.IsOpen() && n > 0; --n)
    {
        const std::string strFrom = BackupName(m_strName, n - 1);
        if (::renameat(oDir.Get(), strFrom.c_str(), oDir.Get(), BackupName(m_strName, n).c_str()) != 0 && errno != ENOENT)
        {
            nErr = errno;
            strWhy = std::strerror(nErr);
            break;
        }
    }
    const bool bOpen = Open(strOpenWhy);
    if (nErr != 0 && !m_bRotateSaid)
        std::fprintf(stderr, "[WARNING] log file %s not rotated (%s): %s\n", ShownBytes(m_strFile).c_str(), ShownBytes(strWhy).c_str(),
                     bOpen ? "writing on to it" : "it cannot be opened again, and what its core logs is lost until it can");
    m_bRotateSaid = nErr != 0;
    return bOpen;
}

bool CDirRotatingSink::Append(const char* pc, size_t nLen, std::string& strWhy)
{
    struct stat st{};
    if (::fstat(m_oFd.Get(), &st) != 0)
    {
        strWhy = std::strerror(errno);
        return false;
    }
    // The file was removed under the writer: what it takes now would reach no file.
    if (st.st_nlink == 0 && !Open(strWhy))
        return false;
    const uint64_t nBefore = m_nSize;
    size_t nLeft = nLen;
    while (nLeft > 0)
    {
        const ssize_t n = ::write(m_oFd.Get(), pc, nLeft);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            strWhy = std::strerror(n < 0 ? errno : EIO);
            // A line cut short would run into the next one: the file ends where it ended.
            if (nLeft < nLen)
                (void)!::ftruncate(m_oFd.Get(), static_cast<off_t>(nBefore));
            return false;
        }
        pc += n;
        nLeft -= static_cast<size_t>(n);
    }
    m_nSize += nLen;
    return true;
}

void CDirRotatingSink::CountLost(size_t nLen, const std::string& strWhy)
{
    if (m_nLost == 0)
        std::fprintf(stderr, "[WARNING] log file %s not written (%s): its text is lost until it can be\n",
                     ShownBytes(m_strFile).c_str(), ShownBytes(strWhy).c_str());
    m_nLost += nLen;
}

void CDirRotatingSink::SayLostSoFar()
{
    if (m_nLost == 0)
        return;
    std::fprintf(stderr, "[WARNING] log file %s: %llu bytes of text were lost\n", ShownBytes(m_strFile).c_str(),
                 static_cast<unsigned long long>(m_nLost));
    m_nLost = 0;
}

void CDirRotatingSink::sink_it_(const spdlog::details::log_msg& msg)
{
    spdlog::memory_buf_t oBuf;
    formatter_->format(msg, oBuf);
    std::string strWhy;
    if (!m_oFd.IsOpen() && !Open(strWhy))
        return CountLost(oBuf.size(), strWhy);
    // Only a file that holds something rotates: a full disk does not shift the backups away.
    if (m_nSize > 0 && m_nSize + oBuf.size() > m_nMaxSize)
    {
        if (!Rotate(strWhy))
            return CountLost(oBuf.size(), strWhy);
    }
    if (!Append(oBuf.data(), oBuf.size(), strWhy))
        return CountLost(oBuf.size(), strWhy);
    SayLostSoFar();
}

} // namespace qktools
