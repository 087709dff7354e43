#include "config/jsoncodec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>

#include "config/config_json.h"
#include "log/Owners.h"
#include "logger_log.h"

namespace {

constexpr size_t knMaxPathLen = LOG_CFG_NAME_MAX;   // a path this long or longer is refused

bool WriteNothing(const char* pcContent, size_t nLen)
{
    if (!pcContent || nLen == 0)
    {
        LOGGER_LOG(qktools::ERROR, " The content is empty and cannot be writed .");
        return false;
    }
    LOGGER_LOG(qktools::TRACE, " WriteJson szContext = [%s] begin", pcContent);
    LOGGER_LOG(qktools::TRACE, " WriteJson szContext = [%s] end", pcContent);
    return true;
}

/// Reads a regular file of at most JSON_FILE_MAX_BYTES into strText. False, with strText empty,
/// for a file that cannot be read or is no regular file (a pipe would block the open, a device
/// never ends); strRefusal is set when the file is too large.
bool ReadBoundedFile(const char* pcPath, std::string& strText, std::string& strRefusal)
{
    strText.clear();
    qktools::CUniqueFd oFd(::open(pcPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st{};
    if (!oFd.IsOpen() || ::fstat(oFd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const std::string strTooLarge = "is larger than " + std::to_string(JSON_FILE_MAX_BYTES) + " bytes";
    if (static_cast<unsigned long long>(st.st_size) > JSON_FILE_MAX_BYTES)
    {
        strRefusal = strTooLarge;
        return false;
    }
    // One byte more than allowed shows a file that grew after the size was taken.
    strText.resize(JSON_FILE_MAX_BYTES + 1);
    size_t nHave = 0;
    while (nHave < strText.size())
    {
        const ssize_t n = ::read(oFd.Get(), strText.data() + nHave, strText.size() - nHave);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            strText.clear();
            return false;
        }
        if (n == 0)
            break;
        nHave += static_cast<size_t>(n);
    }
    if (nHave > JSON_FILE_MAX_BYTES)
    {
        strText.clear();
        strRefusal = strTooLarge;
        return false;
    }
    strText.resize(nHave);
    return true;
}

/// Deepest nesting of arrays and objects in a JSON text, counted outside strings.
int NestingDepth(const std::string& strText)
{
    int nDepth = 0, nMax = 0;
    bool bInString = false;
    for (size_t i = 0; i < strText.size(); ++i)
    {
        const char c = strText[i];
        if (bInString)
        {
            if (c == '\\')
                ++i;
            else if (c == '"')
                bInString = false;
        }
        else if (c == '"')
            bInString = true;
        else if (c == '{' || c == '[')
            nMax = std::max(nMax, ++nDepth);
        else if (c == '}' || c == ']')
            --nDepth;
    }
    return nMax;
}

} // namespace

bool CJsonFileCodec::ReadJson(const char* pcContent, size_t nLen, qktools::CQktoolsJson& oJson)
{
    try
    {
        m_strRefusal.clear();
        m_strUnused.clear();
        if (!pcContent || nLen == 0 || ::strnlen(pcContent, knMaxPathLen) >= knMaxPathLen)
        {
            LOGGER_LOG(qktools::ERROR, " The content is empty and cannot be read .");
            return false;
        }
        LOGGER_LOG(qktools::TRACE, " ReadJson szContext = [%s] begin", pcContent);
        // A file that cannot be read leaves no members: defaults apply.
        std::string strText;
        if (ReadBoundedFile(pcContent, strText, m_strRefusal))
        {
            if (NestingDepth(strText) > JSON_FILE_MAX_DEPTH)
            {
                m_strRefusal = "is nested more than " + std::to_string(JSON_FILE_MAX_DEPTH) + " levels deep";
                return false;
            }
            if (!oJson.Parse(strText.c_str()))
                m_strUnused = strText.empty() ? "it is empty" : "it is not valid JSON";
            else if (!oJson.IsObject())
                m_strUnused = "it is not a JSON object";
        }
        else if (m_strRefusal.empty())
        {
            m_strUnused = "it cannot be read or is not a regular file";
        }
        if (!m_strRefusal.empty())
            return false;
        LOGGER_LOG(qktools::TRACE, " ReadJson szContext = [%s] end ", pcContent);
        return true;
    }
    catch (...)
    {
        // No memory for the file's text, or a read that threw: the file is unread, the caller keeps its defaults.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return false;
    }
}

bool CJsonFileCodec::WriteJson(const char* pcContent, size_t nLen)
{
    return WriteNothing(pcContent, nLen);
}

bool CJsonStringCodec::ReadJson(const char* pcContent, size_t nLen, qktools::CQktoolsJson& /*oJson*/)
{
    if (!pcContent || nLen == 0)
    {
        LOGGER_LOG(qktools::ERROR, " The content is empty and cannot be read .");
        return false;
    }
    LOGGER_LOG(qktools::TRACE, " ReadJson szContext = [%s] begin", pcContent);
    LOGGER_LOG(qktools::TRACE, " ReadJson szContext = [%s] end bRet = %d", pcContent, 1);
    return true;
}

bool CJsonStringCodec::WriteJson(const char* pcContent, size_t nLen)
{
    return WriteNothing(pcContent, nLen);
}
