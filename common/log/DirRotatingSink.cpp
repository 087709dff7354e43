#include "log/DirRotatingSink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "log/TextUtil.h"
#include "log/FileUtil.h"

namespace qktools {

CDirRotatingSink::CDirRotatingSink(std::string strFile, size_t nMaxSize, size_t nMaxFiles, LogDirOpener fnDir)
    : m_strFile(std::move(strFile)), m_nMaxSize(nMaxSize), m_fnDir(std::move(fnDir))
{
    const size_t nSlash = m_strFile.rfind('/');
    m_strName = nSlash == std::string::npos ? m_strFile : m_strFile.substr(nSlash + 1);
    m_oChain = CBackupChain(m_strName, static_cast<int>(std::min<size_t>(nMaxFiles, INT_MAX)), true);
}

CDirRotatingSink::~CDirRotatingSink()
{
    SayLostSoFar();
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
    // What the run before left: its backups are continued.
    if (!std::exchange(m_bFound, true))
        m_oChain.Find(oDir.Get());
    m_oChain.Opened();
    return true;
}

// A rotation that cannot shift the chain (CBackupChain) writes on to the file rather than emptying it.
bool CDirRotatingSink::Rotate(std::string& strOpenWhy)
{
    m_oFd.Reset();
    std::string strWhy;
    const CUniqueFd oDir(m_fnDir ? m_fnDir(strWhy) : -ENOENT);
    const int nErr = m_oChain.Shift(oDir.Get());
    if (oDir.IsOpen())
        strWhy = std::strerror(nErr);
    const bool bOpen = Open(strOpenWhy);
    m_oChain.Say(nErr, m_strFile, strWhy, bOpen);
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
    // A line cut short would run into the next one: the file ends where it ended.
    int nErr = 0;
    if (AppendWhole(m_oFd.Get(), pc, nLen, static_cast<off_t>(m_nSize), nErr) != 0)
    {
        strWhy = std::strerror(nErr);
        return false;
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
