#include "db/db_dict_info.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "log/FileUtil.h"
#include "log/NumberText.h"
#include "log/Owners.h"
#include "log/TextUtil.h"
#include "logger_log.h"
#include "logger_signal.h"

namespace {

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

/// Opens a regular file for reading without blocking on a pipe. @return the descriptor, or a
/// closed one with strWhy said.
qktools::CUniqueFd OpenRegularFile(const char* pcPath, std::string& strWhy, uint64_t& nSize)
{
    qktools::CUniqueFd oFd(::open(pcPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!oFd.IsOpen())
    {
        strWhy = std::string("cannot be opened: ") + std::strerror(errno);
        return oFd;
    }
    struct stat st{};
    if (::fstat(oFd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
    {
        strWhy = "is not a regular file";
        return qktools::CUniqueFd();
    }
    if (st.st_size > DICT_FILE_MAX)
    {
        strWhy = "is larger than " + std::to_string(DICT_FILE_MAX) + " bytes";
        return qktools::CUniqueFd();
    }
    nSize = static_cast<uint64_t>(st.st_size);
    return oFd;
}

constexpr size_t knBlockBytes = 1U << 20;   // texts and variables are kept in blocks of this size
constexpr size_t knReadBytes = 1U << 20;
constexpr size_t knRecordsPerBlock = knBlockBytes / sizeof(T_DICT_INFO);
// A large file is read by several threads, each the lines that begin in its stretch of at least this.
constexpr uint64_t knPartBytes = 4U << 20;
constexpr unsigned knMaxParts = 8;
static_assert(std::is_trivially_copyable_v<T_DICT_INFO> && std::is_trivially_destructible_v<T_DICT_INFO>,
              "records live in raw blocks");

uint32_t SlotOf(uint32_t nId, size_t nMask)
{
    return static_cast<uint32_t>((nId * 0x9E3779B1U) & nMask);
}

// A slot holds the id beside the record's number + 1 (0: free), so that a search compares ids
// without reading a record from elsewhere in memory.
uint64_t SlotEntry(uint32_t nId, size_t nRecord)
{
    return (static_cast<uint64_t>(nId) << 32) | static_cast<uint32_t>(nRecord + 1);
}

uint32_t SlotId(uint64_t nEntry)
{
    return static_cast<uint32_t>(nEntry >> 32);
}

size_t SlotRecord(uint64_t nEntry)
{
    return static_cast<uint32_t>(nEntry) - 1U;
}

/// The number of the record of the id in the index, or -1.
int64_t FindIn(const std::vector<uint64_t>& vecSlots, uint32_t nId)
{
    if (vecSlots.empty())
        return -1;
    const size_t nMask = vecSlots.size() - 1;
    for (uint32_t nSlot = SlotOf(nId, nMask);; nSlot = static_cast<uint32_t>((nSlot + 1) & nMask))
    {
        const uint64_t nEntry = vecSlots[nSlot];
        if (nEntry == 0)
            return -1;
        if (SlotId(nEntry) == nId)
            return static_cast<int64_t>(SlotRecord(nEntry));
    }
}

/// Enters the entry in a free slot of the index, which has one.
void PlaceIn(std::vector<uint64_t>& vecSlots, uint64_t nEntry)
{
    const size_t nMask = vecSlots.size() - 1;
    uint32_t nSlot = SlotOf(SlotId(nEntry), nMask);
    while (vecSlots[nSlot] != 0)
        nSlot = static_cast<uint32_t>((nSlot + 1) & nMask);
    vecSlots[nSlot] = nEntry;
}

/// The index again in nSlots slots, from its own entries: no record is read. A throw leaves it as it was.
void Regrow(std::vector<uint64_t>& vecSlots, size_t nSlots)
{
    std::vector<uint64_t> vecNew(nSlots, 0);
    for (const uint64_t nEntry : vecSlots)
        if (nEntry != 0)
            PlaceIn(vecNew, nEntry);
    vecSlots.swap(vecNew);
}

/// Slots for nRecords with at most three in four taken: a search still ends within a few
/// neighbouring slots, and the index of the largest dictionary stays a fraction of its records.
size_t SlotsFor(size_t nRecords)
{
    size_t nSlots = 16;
    while (nSlots / 4 * 3 < nRecords)
        nSlots *= 2;
    return nSlots;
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

CDictInfoOper::CDictInfoOper() = default;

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
        // A lock that fails (std::system_error): false, the dictionary is not loaded.
        LOGGER_ABNORMAL_RETURN(Log);
        return false;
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
        // A lock that fails (std::system_error): false, the dictionary is left to the process's end.
        LOGGER_ABNORMAL_RETURN(Log);
        return false;
    }
    return true;
}

std::unique_ptr<char[]> CDictInfoOper::NewBlock(size_t nBytes)
{
    return std::unique_ptr<char[]>(new char[nBytes]);
}

ssize_t CDictInfoOper::ReadAt(int nFd, char* pcBuf, size_t nBytes, uint64_t nAt)
{
    return ::pread(nFd, pcBuf, nBytes, static_cast<off_t>(nAt));
}

bool CDictInfoOper::ParseDict(const char* pcFileName)
{
    try
    {
        m_strLastError.clear();
        m_bOutOfMemory = false;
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
            m_bOutOfMemory = true;
            m_strLastError = "cannot be read: out of memory";
            return false;
        }
        if (!qktools::IsFileExist(pcFileName))
        {
            // Only plain absence is "does not exist": a loop of links or a directory that cannot be
            // searched says its own cause.
            const int nErr = errno;
            LOGGER_LOG(qktools::WARN, "  pFileName [%s] is not exist", pcFileName);
            m_strLastError = nErr == ENOENT || nErr == 0 ? std::string("does not exist")
                                                         : std::string("cannot be opened: ") + std::strerror(nErr);
            return false;
        }
        uint64_t nSize = 0;
        const qktools::CUniqueFd oFd = OpenRegularFile(pcFileName, m_strLastError, nSize);
        if (!oFd.IsOpen())
        {
            LOGGER_LOG(qktools::ERROR, "  pFileName [%s] is open failed", pcFileName);
            return false;
        }
        ClearDictInfo();
        if (!ReadLines(oFd.Get(), nSize))
        {
            // A part of a dictionary would decode some records and leave the others as bare ids.
            ClearDictInfo();
            return false;
        }
        PrintDictMap();
        return true;
    }
    catch (const std::bad_alloc&)
    {
        ClearDictInfo();
        m_bOutOfMemory = true;
        m_strLastError = "cannot be loaded whole: out of memory";
        return false;
    }
    catch (...)
    {
        // A fault other than memory (a lock, a join that fails): no dictionary at all rather than one in part.
        LOGGER_ABNORMAL_RETURN(Log);
        ClearDictInfo();
        m_strLastError = "could not be read";
        return false;
    }
}

bool CDictInfoOper::ReadLines(int nFd, uint64_t nSize)
{
    // Readers side by side only where the order of their messages cannot show: each logs its
    // rejected lines as it meets them. Each settles the ids defined twice in its own stretch; their
    // records are joined in file order and those defined again in a later stretch rejected then,
    // so the dictionary is the same either way.
    const qktools::CBrelinLog4Cxx* pLog = qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger();
    const bool bQuiet = !pLog || pLog->GetLevel() > qktools::ERROR;
    const unsigned nCores = std::max(1U, std::thread::hardware_concurrency());
    const unsigned nParts =
        bQuiet ? static_cast<unsigned>(std::clamp<uint64_t>(nSize / knPartBytes, 1, std::min(nCores, knMaxParts))) : 1;
    std::vector<T_PART> vecParts(nParts);
    for (unsigned k = 0; k < nParts; ++k)
    {
        vecParts[k].nBegin = nSize / nParts * k;
        vecParts[k].nEnd = k + 1 == nParts ? UINT64_MAX : nSize / nParts * (k + 1);   // the last reads on to the end
        vecParts[k].bInOrder = !bQuiet;
    }
    std::vector<unsigned> vecHere{0};   // parts read by this thread: the first, and any without a thread
    vecHere.reserve(nParts);
    {
        // Joined however this block is left; declared after the parts they read, which outlive them.
        std::vector<std::jthread> vecThreads;
        vecThreads.reserve(nParts);   // no thread is started by a vector that may yet fail to grow
        for (unsigned k = 1; k < nParts; ++k)
        {
            try
            {
                vecThreads.emplace_back([this, nFd, &vecParts, k] { ReadPart(nFd, vecParts[k]); });
            }
            catch (const std::exception&)   // no thread to be had (system_error) or no memory for one
            {
                vecHere.push_back(k);
            }
        }
        for (const unsigned k : vecHere)
            ReadPart(nFd, vecParts[k]);
    }
    for (const T_PART& tPart : vecParts)
    {
        if (!tPart.strError.empty())
        {
            m_bOutOfMemory = tPart.bOutOfMemory;
            m_strLastError = tPart.strError;
            return false;
        }
    }
    try
    {
        std::lock_guard<std::mutex> lk(m_mtxDict);
        size_t nBlocks = 0;
        size_t nStorage = 0;
        std::vector<size_t> vecFirstRecord;   // each part's first record number in the dictionary
        vecFirstRecord.reserve(nParts);
        for (const T_PART& tPart : vecParts)
        {
            vecFirstRecord.push_back(nBlocks * knRecordsPerBlock);
            nBlocks += tPart.oStore.vecRecordBlocks.size();
            nStorage += tPart.oStore.vecBlocks.size();
        }
        m_oStore.vecRecordBlocks.reserve(nBlocks);
        m_oStore.vecRecordFill.reserve(nBlocks);
        m_oStore.vecBlocks.reserve(nStorage);
        for (T_PART& tPart : vecParts)
        {
            for (auto& pBlock : tPart.oStore.vecRecordBlocks)
                m_oStore.vecRecordBlocks.push_back(std::move(pBlock));
            m_oStore.vecRecordFill.insert(m_oStore.vecRecordFill.end(), tPart.oStore.vecRecordFill.begin(),
                                          tPart.oStore.vecRecordFill.end());
            m_oStore.nRecords += tPart.oStore.nRecords;
            for (auto& pBlock : tPart.oStore.vecBlocks)
                m_oStore.vecBlocks.push_back(std::move(pBlock));
        }
        m_oStore.nBlockFree = 0;   // the last block may be another part's: texts added later take a new one
        // The first part's records keep their numbers, so its index is the dictionary's, grown once;
        // the others' entries join it part after part, so that the first definition in the file
        // wins. Taken in slot order, they land in a few runs of neighbouring slots, not all over it.
        m_vecSlots.swap(vecParts[0].vecSlots);
        // The readers' arenas keep the pages of the indexes they outgrew: returned, the index made
        // next takes their place instead of adding to them.
        ::malloc_trim(0);
        if (SlotsFor(m_oStore.nRecords) > m_vecSlots.size())
            Regrow(m_vecSlots, SlotsFor(m_oStore.nRecords));
        for (unsigned k = 1; k < nParts; ++k)
        {
            IndexPart(vecParts[k].vecSlots, vecFirstRecord[k]);
            std::vector<uint64_t>().swap(vecParts[k].vecSlots);
        }
        return true;
    }
    catch (const std::bad_alloc&)
    {
        m_bOutOfMemory = true;
        m_strLastError = "cannot be loaded whole: out of memory";
        return false;
    }
}

bool CDictInfoOper::ReadPart(int nFd, T_PART& tPart)
{
    // The file is read in large pieces and cut into lines here: a line costs no call into the
    // C library or the kernel, so loading runs at the speed of reading the file.
    try
    {
        std::vector<char> vecRead(knReadBytes);
        std::string strLine;
        strLine.reserve(DICT_LINE_LEN);
        bool bOverlong = false;   // the current line has more characters than a line may have
        // The line that runs into the stretch from before it is the previous part's: the byte before
        // the stretch tells whether one does.
        bool bSkipping = tPart.nBegin > 0;
        uint64_t nAt = bSkipping ? tPart.nBegin - 1 : 0;   // where the next read starts
        for (;;)
        {
            const ssize_t nRead = ReadAt(nFd, vecRead.data(), vecRead.size(), nAt);
            if (nRead < 0 && errno == EINTR)
                continue;
            if (nRead < 0)
            {
                tPart.strError = std::string("cannot be read: ") + std::strerror(errno);
                return false;
            }
            if (nRead == 0)
                break;
            const uint64_t nPieceAt = nAt;
            nAt += static_cast<uint64_t>(nRead);
            // A file that grows while it is read is cut at the bound.
            if (nAt > static_cast<uint64_t>(DICT_FILE_MAX))
            {
                tPart.strError = "is larger than " + std::to_string(DICT_FILE_MAX) + " bytes";
                return false;
            }
            if (IsStopRequested())
            {
                tPart.strError = "was not read: a stop was requested";
                return false;
            }
            const char* const pcPiece = vecRead.data();
            const char* pc = pcPiece;
            const char* const pcEnd = pc + nRead;
            while (pc < pcEnd)
            {
                const char* pcNl = static_cast<const char*>(std::memchr(pc, '\n', static_cast<size_t>(pcEnd - pc)));
                const char* const pcStop = pcNl ? pcNl : pcEnd;
                if (bSkipping)
                {
                    if (!pcNl)
                        break;
                    bSkipping = false;
                }
                else
                {
                    // A line of DICT_LINE_LEN - 1 characters or more, its newline not counted, is skipped whole.
                    if (!bOverlong)
                    {
                        const size_t nAdd = static_cast<size_t>(pcStop - pc);
                        if (strLine.size() + nAdd > DICT_LINE_LEN - 2)
                        {
                            bOverlong = true;
                            strLine.clear();
                        }
                        else
                            strLine.append(pc, nAdd);
                    }
                    if (!pcNl)
                        break;
                    if (bOverlong)
                        LOGGER_LOG(qktools::ERROR, " line longer than %d characters skipped", DICT_LINE_LEN - 1);
                    else
                        ParseLine(strLine, true, tPart);
                    strLine.clear();
                    bOverlong = false;
                }
                pc = pcNl + 1;
                // The next line begins past the stretch: the next part's.
                if (nPieceAt + static_cast<uint64_t>(pc - pcPiece) >= tPart.nEnd)
                    return KeepPending(tPart);
            }
        }
        if (bSkipping)
            return true;
        if (bOverlong)
            LOGGER_LOG(qktools::ERROR, " line longer than %d characters skipped", DICT_LINE_LEN - 1);
        else if (!strLine.empty())
            ParseLine(strLine, false, tPart);
        return KeepPending(tPart);
    }
    catch (const std::bad_alloc&)
    {
        tPart.bOutOfMemory = true;
        tPart.strError = "cannot be loaded whole: out of memory";
        return false;
    }
    catch (...)
    {
        // Whatever a reader meets ends its part, never the process: a reader's thread has no caller.
        LOGGER_ABNORMAL_RETURN(Log);
        tPart.strError = "could not be read";
        return false;
    }
}

void CDictInfoOper::ParseLine(std::string& strLine, bool bNewline, T_PART& tPart)
{
    // A text file holds no NUL: such a line is no record, and cut at the NUL it would be another.
    if (strLine.find('\0') != std::string::npos)
        return;
    // Leading white space goes (the newline too, on a blank line), then the last character: the
    // newline, or the last character of a last line without one.
    size_t nFrom = 0;
    while (nFrom < strLine.size() && IsSpace(strLine[nFrom]))
        ++nFrom;
    if (nFrom == strLine.size())
        return;   // nothing but white space: no record
    if (!bNewline)
        strLine.pop_back();
    char* pcLine = strLine.data() + nFrom;
    ApplyEscapes(pcLine);
    T_DICT_INFO tDictInfo;
    if (!ParseRecord(pcLine, &tDictInfo, tPart.astrText[tPart.nScratch], tPart.avecVars[tPart.nScratch]))
        return;
    if (tPart.bInOrder)
    {
        Keep(tPart, tDictInfo);
        return;
    }
    // Kept once the next line is parsed: meanwhile the index slot of its id is on its way to the
    // cache, instead of each line waiting for memory. Its text and variables stay in their scratch.
    if (!tPart.vecSlots.empty())
        __builtin_prefetch(&tPart.vecSlots[SlotOf(static_cast<uint32_t>(tDictInfo.nID), tPart.vecSlots.size() - 1)]);
    KeepPending(tPart);
    tPart.tPending = tDictInfo;
    tPart.bPending = true;
    tPart.nScratch ^= 1U;
}

bool CDictInfoOper::KeepPending(T_PART& tPart)
{
    if (tPart.bPending)
        Keep(tPart, tPart.tPending);
    tPart.bPending = false;
    return true;
}

void CDictInfoOper::Keep(T_PART& tPart, const T_DICT_INFO& tDictInfo)
{
    // A later definition within the part is rejected before it takes memory: a file of one id
    // repeated keeps one record. Those of different parts are settled when the parts are joined.
    const uint32_t nId = static_cast<uint32_t>(tDictInfo.nID);
    if (FindIn(tPart.vecSlots, nId) >= 0)
    {
        LOGGER_LOG(qktools::ERROR, " trace id %u is defined already, later definition rejected", nId);
        return;
    }
    if (SlotsFor(tPart.oStore.nRecords + 1) > tPart.vecSlots.size())
        Regrow(tPart.vecSlots, SlotsFor(tPart.oStore.nRecords + 1));
    PlaceIn(tPart.vecSlots, SlotEntry(nId, Append(tPart.oStore, tDictInfo)));
}

bool CDictInfoOper::ParseDictByBuf(const char* pcBuf, T_DICT_INFO* pDictInfo)
{
    return ParseRecord(pcBuf, pDictInfo, m_strScratchText, m_vecScratchVars);
}

bool CDictInfoOper::ParseRecord(const char* pcBuf, T_DICT_INFO* pDictInfo, std::string& strText,
                                std::vector<T_DICT_VAR>& vecVars)
{
    try
    {
        if (!pcBuf || !*pcBuf || !pDictInfo)
        {
            LOGGER_LOG(qktools::INFO, "  pcBuf  is nullptr");
            return false;
        }
        if (!ParseHeader(pcBuf, pDictInfo, strText))
        {
            LOGGER_LOG(qktools::INFO, "  Parse  mesage no find header ");
            return false;
        }
        vecVars.clear();
        int32_t nVarNum = 0;
        if (!ParseBodyByBuf(pDictInfo->szDictText, nVarNum, vecVars))
        {
            LOGGER_LOG(qktools::INFO, "  Parse  mesage no find body ");
            return false;
        }
        pDictInfo->nVarNum = nVarNum;
        pDictInfo->vecVar = vecVars;
        return true;
    }
    catch (const std::bad_alloc&)
    {
        throw;   // the loader says it: a dictionary is never loaded in part
    }
    catch (...)
    {
        // A record whose parse throws anything but a failed allocation is rejected alone; the file reads on.
        LOGGER_ABNORMAL_RETURN(Log);
        return false;
    }
}

bool CDictInfoOper::ParseHeaderByBuf(const char* pcBuf, T_DICT_INFO* pDictInfo)
{
    return ParseHeader(pcBuf, pDictInfo, m_strScratchText);
}

bool CDictInfoOper::ParseHeader(const char* pcBuf, T_DICT_INFO* pDictInfo, std::string& strText)
{
    if (!pcBuf || !*pcBuf || !pDictInfo)
    {
        LOGGER_LOG(qktools::INFO, "  pcBuf  is nullptr");
        return false;
    }
    char acToken[DICT_TOKEN_SIZE] = {};
    int nTokenLen = 0;
    bool bHaveId = false;
    pDictInfo->szDictText = "";
    pDictInfo->nVarNum = 0;
    pDictInfo->vecVar = {};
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
        strText.assign(pcText, nRemain);
        pDictInfo->szDictText = strText.c_str();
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
        if (nTextLen >= DICT_TEXT_SIZE || nTo >= DICT_TEXT_SIZE)
            return false;
        T_DICT_VAR tVar{};
        tVar.nVarType = static_cast<int16_t>(nType);
        tVar.nVarLen = static_cast<int16_t>(ArgumentLength(nType));
        tVar.nTextAt = static_cast<uint16_t>(nFrom);
        tVar.nTextLen = static_cast<uint16_t>(nTextLen);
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

std::unique_ptr<char[]> CDictInfoOper::LockedNewBlock(size_t nBytes)
{
    std::lock_guard<std::mutex> lk(m_mtxNewBlock);
    return NewBlock(nBytes);
}

char* CDictInfoOper::Take(T_STORE& oStore, size_t nBytes)
{
    nBytes = (nBytes + alignof(T_DICT_VAR) - 1) / alignof(T_DICT_VAR) * alignof(T_DICT_VAR);
    if (nBytes > oStore.nBlockFree)
    {
        oStore.vecBlocks.reserve(oStore.vecBlocks.size() + 1);   // a throw here or below changes nothing
        oStore.vecBlocks.push_back(LockedNewBlock(knBlockBytes));
        oStore.nBlockFree = knBlockBytes;
    }
    char* const pc = oStore.vecBlocks.back().get() + (knBlockBytes - oStore.nBlockFree);
    oStore.nBlockFree -= nBytes;
    return pc;
}

T_DICT_INFO& CDictInfoOper::Record(size_t n) const
{
    return reinterpret_cast<T_DICT_INFO*>(m_oStore.vecRecordBlocks[n / knRecordsPerBlock].get())[n % knRecordsPerBlock];
}

template <class F>
void CDictInfoOper::ForEachRecord(F&& fn) const
{
    // A record's number is its block's times the block's room, plus its place: the blocks of a
    // part read apart from the next end short of their room.
    for (size_t nBlock = 0; nBlock < m_oStore.vecRecordBlocks.size(); ++nBlock)
        for (size_t i = 0; i < m_oStore.vecRecordFill[nBlock]; ++i)
            fn(nBlock * knRecordsPerBlock + i);
}

int64_t CDictInfoOper::Find(uint32_t nTraceId) const
{
    return FindIn(m_vecSlots, nTraceId);
}

void CDictInfoOper::Place(uint32_t nTraceId, size_t nRecord)
{
    PlaceIn(m_vecSlots, SlotEntry(nTraceId, nRecord));
}

void CDictInfoOper::IndexPart(const std::vector<uint64_t>& vecPartSlots, size_t nFirstRecord)
{
    for (const uint64_t nEntry : vecPartSlots)
    {
        if (nEntry == 0)
            continue;
        const uint32_t nId = SlotId(nEntry);
        const size_t nRecord = nFirstRecord + SlotRecord(nEntry);
        if (Find(nId) >= 0)
        {
            LOGGER_LOG(qktools::ERROR, " trace id %u is defined already, later definition rejected", nId);
            Record(nRecord).szDictText = nullptr;
            ++m_nErased;
            continue;
        }
        Place(nId, nRecord);
    }
}

size_t CDictInfoOper::Append(T_STORE& oStore, const T_DICT_INFO& tInfo)
{
    const size_t nTextLen = static_cast<size_t>(std::max(tInfo.nDictLen, 0));
    const size_t nVarBytes = tInfo.vecVar.size() * sizeof(T_DICT_VAR);
    char* const pcStore = Take(oStore, nVarBytes + nTextLen + 1);
    if (nVarBytes > 0)
        std::memcpy(pcStore, tInfo.vecVar.data(), nVarBytes);
    char* const pcText = pcStore + nVarBytes;
    std::memcpy(pcText, tInfo.szDictText, nTextLen);
    pcText[nTextLen] = '\0';
    T_DICT_INFO tCopy = tInfo;
    tCopy.szDictText = pcText;
    tCopy.vecVar = std::span<const T_DICT_VAR>(reinterpret_cast<const T_DICT_VAR*>(pcStore), tInfo.vecVar.size());
    if (oStore.vecRecordBlocks.empty() || oStore.vecRecordFill.back() == knRecordsPerBlock)
    {
        // On a throw the bytes taken are merely unused.
        oStore.vecRecordBlocks.reserve(oStore.vecRecordBlocks.size() + 1);
        oStore.vecRecordFill.reserve(oStore.vecRecordBlocks.size() + 1);
        oStore.vecRecordBlocks.push_back(LockedNewBlock(knBlockBytes));
        oStore.vecRecordFill.push_back(0);
    }
    const size_t nBlock = oStore.vecRecordBlocks.size() - 1;
    const size_t nRecord = nBlock * knRecordsPerBlock + oStore.vecRecordFill[nBlock];
    new (reinterpret_cast<T_DICT_INFO*>(oStore.vecRecordBlocks[nBlock].get()) + oStore.vecRecordFill[nBlock])
        T_DICT_INFO(tCopy);
    ++oStore.vecRecordFill[nBlock];
    ++oStore.nRecords;
    return nRecord;
}

bool CDictInfoOper::Insert(const T_DICT_INFO& tInfo)
{
    const uint32_t nKey = static_cast<uint32_t>(tInfo.nID);
    if (Find(nKey) >= 0)
        return false;
    // The index holds every record not erased, and only those.
    if (SlotsFor(m_oStore.nRecords - m_nErased + 1) > m_vecSlots.size())
        Regrow(m_vecSlots, SlotsFor(m_oStore.nRecords - m_nErased + 1));
    Place(nKey, Append(m_oStore, tInfo));
    return true;
}

bool CDictInfoOper::AddDictInfo(const T_DICT_INFO* pDictInfo)
{
    try
    {
        if (!pDictInfo)
            return false;
        std::lock_guard<std::mutex> lk(m_mtxDict);
        if (!Insert(*pDictInfo))
        {
            LOGGER_LOG(qktools::ERROR, " trace id %u is defined already, later definition rejected",
                       static_cast<uint32_t>(pDictInfo->nID));
            return false;
        }
        return true;
    }
    catch (...)
    {
        // A record the map cannot take (no memory, a lock that fails) is rejected; the file reads on.
        LOGGER_ABNORMAL_RETURN(Log);
        return false;
    }
}

const T_DICT_INFO* CDictInfoOper::GetDictInfo(uint32_t nTraceId)
{
    std::lock_guard<std::mutex> lk(m_mtxDict);
    const int64_t nAt = Find(nTraceId);
    return nAt < 0 ? nullptr : &Record(static_cast<size_t>(nAt));
}

void CDictInfoOper::Clear()
{
    // Swapped out, not cleared: the memory of a large dictionary goes back at once.
    m_oStore = T_STORE();
    m_nErased = 0;
    std::vector<uint64_t>().swap(m_vecSlots);
}

bool CDictInfoOper::ClearDictInfo()
{
    std::lock_guard<std::mutex> lk(m_mtxDict);
    Clear();
    return true;
}

bool CDictInfoOper::IsExist(uint32_t nTraceId)
{
    std::lock_guard<std::mutex> lk(m_mtxDict);
    return Find(nTraceId) >= 0;
}

size_t CDictInfoOper::Size()
{
    std::lock_guard<std::mutex> lk(m_mtxDict);
    return m_oStore.nRecords - m_nErased;
}

bool CDictInfoOper::DelDictInfo(uint32_t nTraceId)
{
    std::lock_guard<std::mutex> lk(m_mtxDict);
    if (m_vecSlots.empty())
        return true;
    const size_t nMask = m_vecSlots.size() - 1;
    size_t nHole = SlotOf(nTraceId, nMask);
    for (;; nHole = (nHole + 1) & nMask)
    {
        if (m_vecSlots[nHole] == 0)
            return true;
        if (SlotId(m_vecSlots[nHole]) == nTraceId)
            break;
    }
    // The record's bytes stay in their block until the dictionary is cleared; it is marked erased
    // so that a growing index and the listing pass it over.
    Record(SlotRecord(m_vecSlots[nHole])).szDictText = nullptr;
    ++m_nErased;
    m_vecSlots[nHole] = 0;
    // Entries after the hole move back into it unless their home lies after the hole, so that
    // every search still reaches its entry before a free slot.
    for (size_t n = (nHole + 1) & nMask; m_vecSlots[n] != 0; n = (n + 1) & nMask)
    {
        const size_t nHome = SlotOf(SlotId(m_vecSlots[n]), nMask);
        if (((n - nHome) & nMask) >= ((n - nHole) & nMask))
        {
            m_vecSlots[nHole] = m_vecSlots[n];
            m_vecSlots[n] = 0;
            nHole = n;
        }
    }
    return true;
}

std::map<uint32_t, const T_DICT_INFO*> CDictInfoOper::GetDictMap()
{
    std::lock_guard<std::mutex> lk(m_mtxDict);
    std::map<uint32_t, const T_DICT_INFO*> mapOut;
    ForEachRecord([&](size_t n) {
        if (Record(n).szDictText != nullptr)
            mapOut.emplace(static_cast<uint32_t>(Record(n).nID), &Record(n));
    });
    return mapOut;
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
        const int nType = tVar.nVarType;
        const int nVarLen = tVar.nVarLen;
        LOGGER_LOG(qktools::DEBUG, " VARTYPE = %d", nType);
        LOGGER_LOG(qktools::DEBUG, " VARLen  = %d", nVarLen);
        LOGGER_LOG(qktools::DEBUG, " CONTENT = %s", std::string(DictVarText(*pDictInfo, tVar)).c_str());
    }
    LOGGER_LOG(qktools::DEBUG, " --------------------------------------------------");
    return true;
}

bool CDictInfoOper::PrintDictMap()
{
    try
    {
        // Millions of records would each be formatted for nothing when the logger drops them.
        const qktools::CBrelinLog4Cxx* pLog = qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger();
        if (!pLog || pLog->GetLevel() > qktools::DEBUG)
            return true;
        std::lock_guard<std::mutex> lk(m_mtxDict);
        ForEachRecord([this](size_t n) {
            if (Record(n).szDictText != nullptr)
                PrintDictInfo(&Record(n));
        });
        return true;
    }
    catch (...)
    {
        // The dump of the map is for debugging only: what it throws ends the dump, not the load.
        LOGGER_ABNORMAL_RETURN(Log);
        return false;
    }
}
