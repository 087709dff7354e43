#include "db/db_dict_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "log/FileUtil.h"
#include "log/NumberText.h"
#include "log/Owners.h"
#include "log/TextUtil.h"
#include "logger_log.h"
#include "logger_signal.h"

namespace {

using qktools::FilePtr;

bool IsSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

/// Type of the conversion "%", nLongs times 'l', then c; -1 when that is no conversion.
int ConversionType(int nLongs, char c)
{
    switch (c)
    {
    case 'd': return nLongs == 2 ? DICT_VAR_LONGLONG : DICT_VAR_INT;
    case 'x':
    case 'X': return nLongs == 2 ? DICT_VAR_LONGHEX : DICT_VAR_HEX;
    case 'u': return nLongs == 2 ? DICT_VAR_ULONGLONG : DICT_VAR_UINT;
    case 'c': return nLongs == 0 ? DICT_VAR_CHAR : -1;
    case 'f': return nLongs == 0 ? DICT_VAR_FLOAT : -1;
    case 's': return nLongs == 0 ? DICT_VAR_STRING : -1;
    default: return -1;
    }
}

int ArgumentLength(int nType)
{
    if (nType >= DICT_VAR_INT && nType <= DICT_VAR_CHAR)
        return 4;
    if (nType >= DICT_VAR_LONGLONG && nType <= DICT_VAR_FLOAT)
        return 8;
    return 0;
}

/// Every backslash becomes a blank and escapes the character after it, in place: the line
/// keeps its length, and a backslash that was escaped escapes the next character in turn.
void ApplyEscapes(char* pcLine)
{
    for (size_t i = 0; pcLine[i] != '\0'; ++i)
    {
        if (pcLine[i] != '\\')
            continue;
        pcLine[i] = ' ';
        if (pcLine[i + 1] != '\0')
            pcLine[i + 1] = EscapeToCtrlChar(pcLine[i + 1]);
    }
}

/// Consumes the rest of a line that did not fit the line buffer, at most nMax bytes.
void SkipRestOfLine(FILE* pFile, long nMax)
{
    int c;
    for (long n = 0; n <= nMax && (c = std::fgetc(pFile)) != EOF && c != '\n'; ++n)
    {
    }
}

/// Opens a regular file for reading without blocking on a pipe. @return the stream, or null with
/// strWhy said.
FilePtr OpenRegularFile(const char* pcPath, std::string& strWhy)
{
    qktools::CUniqueFd oFd(::open(pcPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!oFd.IsOpen())
    {
        strWhy = std::string("cannot be opened: ") + std::strerror(errno);
        return nullptr;
    }
    struct stat st{};
    if (::fstat(oFd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
    {
        strWhy = "is not a regular file";
        return nullptr;
    }
    if (st.st_size > DICT_FILE_MAX)
    {
        strWhy = "is larger than " + std::to_string(DICT_FILE_MAX) + " bytes";
        return nullptr;
    }
    FilePtr pFile(::fdopen(oFd.Get(), "r"));
    if (!pFile)
    {
        strWhy = std::string("cannot be opened: ") + std::strerror(errno);
        return nullptr;
    }
    (void)oFd.Release();   // the stream's now
    return pFile;
}

} // namespace

char EscapeToCtrlChar(char c)
{
    switch (c)
    {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return c;
    }
}

CDictInfoOper::CDictInfoOper() : m_mapDict(10) {}

CDictInfoOper::~CDictInfoOper() = default;

bool CDictInfoOper::Init()
{
    try
    {
        if (!m_pcLineBuf)
        {
            m_pcLineBuf.reset(new (std::nothrow) char[DICT_LINE_BUF_SIZE]());
            LOGGER_LOG(qktools::INFO, " malloc var ptr = %p", static_cast<void*>(m_pcLineBuf.get()));
        }
        ClearDictInfo();
    }
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " the function is abnomal return. ");
    }
    return true;
}

bool CDictInfoOper::DeInit()
{
    try
    {
        LOGGER_LOG(qktools::INFO, " free var ptr = %p", static_cast<void*>(m_pcLineBuf.get()));
        m_pcLineBuf.reset();
        ClearDictInfo();
    }
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " the function is abnomal return. ");
    }
    return true;
}

bool CDictInfoOper::ParseDict(const char* pcFileName)
{
    try
    {
        m_strLastError.clear();
        if (!pcFileName || !*pcFileName)
        {
            LOGGER_LOG(qktools::ERROR, "  pFileName  is nullptr");
            m_strLastError = "is not given";
            return false;
        }
        // A run that found no card never initialised the dictionary: the file is read all the same.
        if (!m_pcLineBuf)
            m_pcLineBuf.reset(new (std::nothrow) char[DICT_LINE_BUF_SIZE]());
        if (!m_pcLineBuf)
        {
            m_strLastError = "cannot be read: out of memory";
            return false;
        }
        if (!qktools::IsFileExist(pcFileName))
        {
            LOGGER_LOG(qktools::WARN, "  pFileName [%s] is not exist", pcFileName);
            m_strLastError = "does not exist";
            return false;
        }
        FilePtr pFile = OpenRegularFile(pcFileName, m_strLastError);
        if (!pFile)
        {
            LOGGER_LOG(qktools::ERROR, "  pFileName [%s] is open failed", pcFileName);
            return false;
        }
        ClearDictInfo();
        char* const pcBuf = m_pcLineBuf.get();
        std::memset(pcBuf, 0, DICT_LINE_BUF_SIZE);
        while (std::fgets(pcBuf, DICT_LINE_LEN, pFile.get()))
        {
            // A file that grows while it is read is cut at the bound; a stop is not held up by a load.
            if (std::ftell(pFile.get()) > DICT_FILE_MAX)
            {
                m_strLastError = "is larger than " + std::to_string(DICT_FILE_MAX) + " bytes";
                return false;
            }
            if (IsStopRequested())
            {
                m_strLastError = "was not read: a stop was requested";
                return false;
            }
            const size_t nRead = std::strlen(pcBuf);
            if (nRead > 0 && pcBuf[nRead - 1] != '\n' && !std::feof(pFile.get()))
            {
                // Its rest would otherwise be read as a record of its own.
                LOGGER_LOG(qktools::ERROR, " line longer than %d characters skipped", DICT_LINE_LEN - 1);
                SkipRestOfLine(pFile.get(), DICT_FILE_MAX);
            }
            else
            {
                char* pcLine = qktools::SkipSpaces(pcBuf);
                if (const size_t nLen = std::strlen(pcLine); nLen > 0)
                    pcLine[nLen - 1] = '\0';   // the newline, or the last character of a last line without one
                ApplyEscapes(pcLine);
                T_DICT_INFO tDictInfo;
                if (ParseDictByBuf(pcLine, &tDictInfo))
                    AddDictInfo(&tDictInfo);
            }
            std::memset(pcBuf, 0, DICT_LINE_BUF_SIZE);
        }
        pFile.reset();
        PrintDictMap();
        return true;
    }
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " the function is abnomal return. ");
        m_strLastError = "could not be read";
        return false;
    }
}

bool CDictInfoOper::ParseDictByBuf(const char* pcBuf, T_DICT_INFO* pDictInfo)
{
    try
    {
        if (!pcBuf || !*pcBuf || !pDictInfo)
        {
            LOGGER_LOG(qktools::INFO, "  pcBuf  is nullptr");
            return false;
        }
        if (!ParseHeaderByBuf(pcBuf, pDictInfo))
        {
            LOGGER_LOG(qktools::INFO, "  Parse  mesage no find header ");
            return false;
        }
        if (!ParseBodyByBuf(pDictInfo->szDictText, pDictInfo->nVarNum, pDictInfo->vecVar))
        {
            LOGGER_LOG(qktools::INFO, "  Parse  mesage no find body ");
            return false;
        }
        return true;
    }
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " the function is abnomal return. ");
        return false;
    }
}

bool CDictInfoOper::ParseHeaderByBuf(const char* pcBuf, T_DICT_INFO* pDictInfo)
{
    if (!pcBuf || !*pcBuf || !pDictInfo)
    {
        LOGGER_LOG(qktools::INFO, "  pcBuf  is nullptr");
        return false;
    }
    char acToken[DICT_TOKEN_SIZE] = {};
    int nTokenLen = 0;
    bool bHaveId = false;
    for (size_t i = 0; pcBuf[i] != '\0'; ++i)
    {
        if (!IsSpace(pcBuf[i]))
        {
            if (nTokenLen >= DICT_TOKEN_SIZE - 1)
            {
                LOGGER_LOG(qktools::ERROR, " nValIndx is large then %d. ", DICT_TOKEN_SIZE);
                return false;
            }
            acToken[nTokenLen++] = pcBuf[i];
            continue;
        }
        acToken[nTokenLen] = '\0';
        if (!bHaveId)
        {
            pDictInfo->nID = qktools::StrToInt(acToken);
            bHaveId = true;
            nTokenLen = 0;
            if (pcBuf[i + 1] == '\0')
                return true;   // no text: the body refuses the record
            continue;
        }
        pDictInfo->nDictLen = qktools::StrToInt(acToken);
        const char* pcText = pcBuf + i + 1;
        const size_t nRemain = std::strlen(pcText);
        const int32_t nId = pDictInfo->nID;
        const int32_t nDictLen = pDictInfo->nDictLen;
        if (nDictLen < 0 || static_cast<size_t>(nDictLen) != nRemain)
        {
            LOGGER_LOG(qktools::ERROR, " tDictInfo.nID = %d ,tDictInfo.nDictLen  %d. no equal %d  ", nId, nDictLen,
                       static_cast<int>(nRemain));
            return false;
        }
        if (nDictLen >= DICT_TEXT_SIZE)
        {
            LOGGER_LOG(qktools::ERROR, " tDictInfo.nID = %d: text of %d characters is longer than %d, line skipped",
                       nId, nDictLen, DICT_TEXT_SIZE - 1);
            return false;
        }
        std::memcpy(pDictInfo->szDictText, pcText, nRemain);
        pDictInfo->szDictText[nRemain] = '\0';
        return true;
    }
    return true;   // ended inside a token: no text
}

bool CDictInfoOper::ParseBodyByBuf(const char* pcBuf, int32_t& nVarNum, std::vector<T_DICT_VAR>& vecVar)
{
    if (!pcBuf || !*pcBuf)
    {
        LOGGER_LOG(qktools::INFO, "  pcBuf  is nullptr");
        return false;
    }
    const size_t nLen = std::strlen(pcBuf);
    auto fnAppend = [&](int nType, size_t nFrom, size_t nTo) {
        const size_t nTextLen = nTo - nFrom;
        if (nTextLen >= DICT_TEXT_SIZE)
            return false;
        T_DICT_VAR tVar{};
        tVar.nVarType = nType;
        tVar.nVarLen = ArgumentLength(nType);
        std::memcpy(tVar.szVarText, pcBuf + nFrom, nTextLen);
        vecVar.push_back(tVar);
        ++nVarNum;
        return true;
    };
    size_t nStart = 0;   // first character of the current literal stretch
    size_t nEnd = nLen;  // where the text ends for the tail
    for (size_t i = 0; i < nLen;)
    {
        if (pcBuf[i] != '%')
        {
            ++i;
            continue;
        }
        size_t j = i + 1;
        int nLongs = 0;
        while (nLongs < 2 && pcBuf[j] == 'l')
        {
            ++nLongs;
            ++j;
        }
        if (pcBuf[j] == '\0')
        {
            nEnd = i;   // an unfinished conversion at the end is dropped
            break;
        }
        const int nType = ConversionType(nLongs, pcBuf[j]);
        if (nType < 0)
        {
            ++i;
            continue;
        }
        if (!fnAppend(nType, nStart, i))
        {
            LOGGER_LOG(qktools::ERROR, " literal text longer than %d characters", DICT_TEXT_SIZE - 1);
            return false;
        }
        i = j + 1;
        nStart = i;
    }
    if (nEnd > nStart && !fnAppend(DICT_VAR_TAIL, nStart, nEnd))
    {
        LOGGER_LOG(qktools::ERROR, " literal text longer than %d characters", DICT_TEXT_SIZE - 1);
        return false;
    }
    return true;
}

bool CDictInfoOper::AddDictInfo(const T_DICT_INFO* pDictInfo)
{
    try
    {
        if (!pDictInfo)
            return false;
        const uint32_t nKey = static_cast<uint32_t>(pDictInfo->nID);
        std::lock_guard<std::mutex> lk(m_mtxDict);
        if (m_mapDict.count(nKey) != 0)
        {
            LOGGER_LOG(qktools::ERROR, " trace id %u is defined already, later definition rejected", nKey);
            return false;
        }
        m_mapDict.emplace(nKey, *pDictInfo);
        return true;
    }
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " the function is abnomal return. ");
        return false;
    }
}

const T_DICT_INFO* CDictInfoOper::GetDictInfo(uint32_t nTraceId)
{
    try
    {
        std::lock_guard<std::mutex> lk(m_mtxDict);
        const auto it = m_mapDict.find(nTraceId);
        return it == m_mapDict.end() ? nullptr : &it->second;
    }
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " the function is abnomal return. ");
        return nullptr;
    }
}

bool CDictInfoOper::ClearDictInfo()
{
    std::lock_guard<std::mutex> lk(m_mtxDict);
    m_mapDict.clear();
    return true;
}

bool CDictInfoOper::IsExist(uint32_t nTraceId)
{
    std::lock_guard<std::mutex> lk(m_mtxDict);
    return m_mapDict.count(nTraceId) != 0;
}

bool CDictInfoOper::DelDictInfo(uint32_t nTraceId)
{
    std::lock_guard<std::mutex> lk(m_mtxDict);
    m_mapDict.erase(nTraceId);
    return true;
}

DictMap& CDictInfoOper::GetDictMap()
{
    std::lock_guard<std::mutex> lk(m_mtxDict);
    return m_mapDict;
}

bool CDictInfoOper::PrintDictInfo(const T_DICT_INFO* pDictInfo)
{
    if (!pDictInfo)
        return true;
    const int32_t nId = pDictInfo->nID;
    const int32_t nDictLen = pDictInfo->nDictLen;
    LOGGER_LOG(qktools::DEBUG, " ID      = %d", nId);
    LOGGER_LOG(qktools::DEBUG, " LEN     = %d", nDictLen);
    LOGGER_LOG(qktools::DEBUG, " CONTENT = %s", pDictInfo->szDictText);
    LOGGER_LOG(qktools::DEBUG, " --------------------------------------------------");
    for (const T_DICT_VAR& tVar : pDictInfo->vecVar)
    {
        const int32_t nType = tVar.nVarType;
        const int32_t nVarLen = tVar.nVarLen;
        LOGGER_LOG(qktools::DEBUG, " VARTYPE = %d", nType);
        LOGGER_LOG(qktools::DEBUG, " VARLen  = %d", nVarLen);
        LOGGER_LOG(qktools::DEBUG, " CONTENT = %s", tVar.szVarText);
    }
    LOGGER_LOG(qktools::DEBUG, " --------------------------------------------------");
    return true;
}

bool CDictInfoOper::PrintDictMap()
{
    try
    {
        std::lock_guard<std::mutex> lk(m_mtxDict);
        for (const auto& [nKey, tInfo] : m_mapDict)
            PrintDictInfo(&tInfo);
        return true;
    }
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " the function is abnomal return. ");
        return false;
    }
}
