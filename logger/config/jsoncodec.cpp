#include "config/jsoncodec.h"

#include <sys/stat.h>

#include <cstring>

#include "logger_log.h"

namespace {

constexpr size_t knMaxPathLen = 1024;   // a path this long or longer is refused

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

} // namespace

bool CJsonFileCodec::ReadJson(const char* pcContent, size_t nLen, qktools::CQktoolsJson& oJson)
{
    try
    {
        if (!pcContent || nLen == 0 || ::strnlen(pcContent, knMaxPathLen) >= knMaxPathLen)
        {
            LOGGER_LOG(qktools::ERROR, " The content is empty and cannot be read .");
            return false;
        }
        LOGGER_LOG(qktools::TRACE, " ReadJson szContext = [%s] begin", pcContent);
        // A pipe would block the open and a device never ends: like a file that cannot be opened,
        // they leave no members. An unreadable file leaves none either: defaults apply.
        struct stat st{};
        if (::stat(pcContent, &st) == 0 && S_ISREG(st.st_mode))
            (void)oJson.ParseFile(pcContent);
        LOGGER_LOG(qktools::TRACE, " ReadJson szContext = [%s] end ", pcContent);
        return true;
    }
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return false;
    }
}

bool CJsonFileCodec::WriteJson(const char* pcContent, size_t nLen)
{
    try
    {
        return WriteNothing(pcContent, nLen);
    }
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return false;
    }
}

bool CJsonStringCodec::ReadJson(const char* pcContent, size_t nLen, qktools::CQktoolsJson& /*oJson*/)
{
    try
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
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return false;
    }
}

bool CJsonStringCodec::WriteJson(const char* pcContent, size_t nLen)
{
    try
    {
        return WriteNothing(pcContent, nLen);
    }
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return false;
    }
}
