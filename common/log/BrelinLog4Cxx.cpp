#include "log/BrelinLog4Cxx.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "log/TextUtil.h"
#include "log/BackupChain.h"
#include "log/DirRotatingSink.h"
#include "log/FileUtil.h"

namespace qktools {

namespace {
constexpr int kDefaultRawMaxSize = 204800;
constexpr int kDefaultFileMaxSize = 104857600;
constexpr int kDefaultFileMaxFiles = 100;
constexpr const char* kpcConsoleName = "console";
constexpr const char* kpcConsolePattern = "[%Y-%m-%d %H:%M:%S.%e] [%t] %-8l %v";
constexpr const char* kpcFilePattern = "[%Y-%m-%d %H:%M:%S.%e]:\n%v";

spdlog::sink_ptr ConsoleSink(const char* pcPattern)
{
    auto pSink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    pSink->set_pattern(pcPattern);
    pSink->set_level(spdlog::level::trace);
    return pSink;
}

std::mutex g_mtxRawRecords;
std::shared_ptr<const CBrelinLog4Cxx::T_RAW_RECORDS> g_pRawRecords;

std::shared_ptr<const CBrelinLog4Cxx::T_RAW_RECORDS> RawRecords()
{
    std::lock_guard lk(g_mtxRawRecords);
    return g_pRawRecords;
}

/// @return true when all nLen bytes at nAt were read.
bool ReadWholeAt(int nFd, uint8_t* puc, size_t nLen, off_t nAt)
{
    while (nLen > 0)
    {
        const ssize_t n = ::pread(nFd, puc, nLen, nAt);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        puc += n;
        nLen -= static_cast<size_t>(n);
        nAt += n;
    }
    return true;
}

/// Where the file nFd should end: before a last record that runs past its end, or after its last
/// whole record when less than a block follows (a head cut short). The records are walked from the
/// first head on, each head giving the next one's place: a block inside a record that looks like a
/// head is never taken for one. A file whose first block is no head, or whose walk meets a block
/// that is no head of the file's kind where a head should be, is another format's and left alone.
/// @return that length, or -1 when the file ends whole or is not known well enough to cut; with
/// pnLastAt and pnLastLen, where the last whole record lies (-1: none found).
int64_t TornTailAt(int nFd, int64_t nSize, const CBrelinLog4Cxx::T_RAW_RECORDS& tRec, int64_t* pnLastAt = nullptr,
                   size_t* pnLastLen = nullptr)
{
    const int64_t nBlock = static_cast<int64_t>(tRec.nBlock);
    if (nBlock <= 0 || nSize < nBlock)
        return -1;   // not one head: nothing tells that it is ours
    std::vector<uint8_t> vHead(static_cast<size_t>(nBlock));
    uint32_t nKind = 0;
    if (!ReadWholeAt(nFd, vHead.data(), vHead.size(), 0) || tRec.fnLength(vHead.data(), nKind) == 0)
        return -1;
    int64_t nAt = 0;
    while (nSize - nAt >= nBlock)
    {
        uint32_t nHeadKind = 0;
        if (!ReadWholeAt(nFd, vHead.data(), vHead.size(), nAt))
            return -1;
        const size_t nLen = tRec.fnLength(vHead.data(), nHeadKind);
        if (nLen == 0 || nHeadKind != nKind)
            return -1;   // not ours to judge
        if (nAt + static_cast<int64_t>(nLen) > nSize)
            return nAt;
        if (pnLastAt && pnLastLen)
        {
            *pnLastAt = nAt;
            *pnLastLen = nLen;
        }
        nAt += static_cast<int64_t>(nLen);
    }
    return nAt == nSize ? -1 : nAt;
}

/// Cuts a record left torn at the end of the file nFd away (TornTailAt), said on standard error
/// with the bytes it held; the file's last whole record is then at nLastAt (-1: none), nLastLen
/// long. @return the bytes cut.
int64_t CutTornTail(int nFd, const std::string& strName, const CBrelinLog4Cxx::T_RAW_RECORDS& tRec, int64_t& nLastAt,
                    size_t& nLastLen)
{
    nLastAt = -1;
    nLastLen = 0;
    struct stat st = {};
    if (tRec.nBlock == 0 || !tRec.fnLength || ::fstat(nFd, &st) != 0 || st.st_size == 0)
        return 0;
    const int64_t nCutAt = TornTailAt(nFd, st.st_size, tRec, &nLastAt, &nLastLen);
    if (nCutAt < 0)
        return 0;
    const int64_t nCut = st.st_size - nCutAt;
    if (::ftruncate(nFd, nCutAt) != 0)
    {
        std::fprintf(stderr, "[WARNING] log file %s ends in a chunk cut short (%lld bytes) that cannot be cut away (%s)\n",
                     ShownBytes(strName).c_str(), static_cast<long long>(nCut), std::strerror(errno));
        return 0;
    }
    std::fprintf(stderr,
                 "[WARNING] log file %s ended in a chunk cut short by an end during its write: its %lld bytes "
                 "were cut away\n",
                 ShownBytes(strName).c_str(), static_cast<long long>(nCut));
    return nCut;
}

std::string BaseNameOf(const std::string& strPath)
{
    const size_t nSlash = strPath.rfind('/');
    return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

std::atomic<int64_t> g_nRawFileBound{-1};
std::atomic<int64_t> g_nRawFilesHeld{0};
} // namespace

void CBrelinLog4Cxx::SetRawFileBound(int64_t nMax) noexcept
{
    g_nRawFileBound.store(nMax < 0 ? -1 : nMax);
}

int64_t CBrelinLog4Cxx::RawFilesHeld() noexcept
{
    return g_nRawFilesHeld.load();
}

void CBrelinLog4Cxx::SetRawRecords(T_RAW_RECORDS tRecords)
{
    auto pRecords = std::make_shared<const T_RAW_RECORDS>(std::move(tRecords));
    std::lock_guard lk(g_mtxRawRecords);
    g_pRawRecords = std::move(pRecords);
}

bool CBrelinLog4Cxx::TakeRawPlace() noexcept
{
    if (m_bRawPlace)
        return true;
    int64_t nHeld = g_nRawFilesHeld.load();
    do
    {
        const int64_t nBound = g_nRawFileBound.load();
        if (nBound >= 0 && nHeld >= nBound)
            return false;
    } while (!g_nRawFilesHeld.compare_exchange_weak(nHeld, nHeld + 1));
    m_bRawPlace = true;
    return true;
}

void CBrelinLog4Cxx::GiveRawPlace() noexcept
{
    if (m_bRawPlace)
        g_nRawFilesHeld.fetch_sub(1);
    m_bRawPlace = false;
}

CBrelinLog4Cxx::~CBrelinLog4Cxx()
{
    DeInit();
}

int CBrelinLog4Cxx::Init(const char* pcName, const char* pcFile)
{
    return Init(pcName, pcFile, kDefaultFileMaxSize, kDefaultFileMaxFiles, 0, 1);
}

int CBrelinLog4Cxx::Init(const char* pcName, const char* pcFile, int nMaxSize, int nMaxFiles, int nConsole,
                         int nBasic)
{
    if (m_bInit || !pcName)
        return 0;
    if (!pcFile || !*pcFile)
    {
        if (nConsole)
            InitConsole();
        return 0;
    }
    return BuildFileLogger(pcName, pcFile, nMaxSize, nMaxFiles, nConsole, nBasic);
}

int CBrelinLog4Cxx::BuildFileLogger(const char* pcName, const char* pcFile, int nMaxSize, int nMaxFiles,
                                    int nConsole, int nBasic)
{
    m_vecSinks.clear();
    try
    {
        spdlog::sink_ptr pFileSink;
        if (nBasic)
            pFileSink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(pcFile, true);
        else if (m_fnDirOpener)
            pFileSink = std::make_shared<CDirRotatingSink>(pcFile, static_cast<size_t>(std::max(nMaxSize, 1)),
                                                           static_cast<size_t>(nMaxFiles), m_fnDirOpener);
        else
            pFileSink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                pcFile, static_cast<size_t>(nMaxSize), static_cast<size_t>(nMaxFiles), false);
        pFileSink->set_pattern(kpcFilePattern);
        pFileSink->set_level(spdlog::level::trace);
        m_vecSinks.push_back(std::move(pFileSink));
    }
    catch (const std::exception& e)
    {
        // The process goes on without this log; the caller gets the failure.
        std::fprintf(stderr, "[ERROR] %s\n", e.what());
        m_vecSinks.clear();
        return -1;
    }
    try
    {
        if (nConsole)
            m_vecSinks.push_back(ConsoleSink("%v"));
        Publish(pcName);
        return 0;
    }
    catch (const std::exception&)
    {
        // No memory for the console sink, or spdlog's registry refused the name: the logger stays
        // uninitialised and the caller gets the failure, as for a file sink that cannot be made.
        return -1;
    }
}

// The logger's own level stays trace: the threshold alone decides. A logger of the same
// name is replaced, since register_logger refuses a taken name.
void CBrelinLog4Cxx::Publish(const char* pcName)
{
    auto pLogger = std::make_shared<spdlog::logger>(pcName, m_vecSinks.begin(), m_vecSinks.end());
    pLogger->flush_on(spdlog::level::trace);
    pLogger->set_level(spdlog::level::trace);
    if (spdlog::get(pLogger->name()))
        spdlog::drop(pLogger->name());
    spdlog::register_logger(pLogger);
    m_pLogger = std::move(pLogger);
    m_bInit = true;
}

void CBrelinLog4Cxx::InitConsole()
{
    if (m_pLogger)
        return;
    try
    {
        m_vecSinks.clear();
        m_vecSinks.push_back(ConsoleSink(kpcConsolePattern));
        Publish(kpcConsoleName);
    }
    catch (const std::exception&)
    {
        // No memory for the sink, or the registry refused it: the logger stays uninitialised and
        // writes nothing, which its Log calls already allow for.
    }
}

void CBrelinLog4Cxx::DeInit()
{
    if (m_nRaw)
    {
        CloseRaw();
        GiveRawPlace();
        return;
    }
    try
    {
        if (m_pLogger && spdlog::get(m_pLogger->name()))
            spdlog::drop(m_pLogger->name());
    }
    catch (const std::exception&)
    {
        // The registry's lock failed: the name stays registered until a logger of that name
        // replaces it (Publish drops it first); this logger is done with either way.
    }
    m_bInit = false;
}

void CBrelinLog4Cxx::SetLevel(int nLevel)
{
    if (!m_bInit)
        InitConsole();
    m_nLevel = nLevel;
}

void CBrelinLog4Cxx::Emit(int nLevel, const std::string& strText)
{
    static constexpr spdlog::level::level_enum keLevels[] = {spdlog::level::trace, spdlog::level::debug,
                                                             spdlog::level::info,  spdlog::level::warn,
                                                             spdlog::level::err,   spdlog::level::critical};
    if (nLevel < 0 || nLevel > 5)
        return;
    m_pLogger->log(keLevels[nLevel], spdlog::string_view_t(strText));
    if (nLevel >= 4)
        m_pLogger->flush();
}

void CBrelinLog4Cxx::InitRaw(const char* pcFile, int nMaxSize, int nMaxFiles, const char* pcRoot)
{
    try
    {
        m_strFileName = pcFile ? pcFile : "";
        m_strRoot = pcRoot ? pcRoot : "";
        while (m_strRoot.size() > 1 && m_strRoot.back() == '/')
            m_strRoot.pop_back();
        if (m_strRoot.empty() || m_strFileName.compare(0, m_strRoot.size() + 1, m_strRoot + "/") != 0)
            m_strRoot.clear();   // a root that does not hold the file guards nothing
        m_nMaxSize = nMaxSize < 1 ? kDefaultRawMaxSize : nMaxSize;
        m_nMaxFiles = nMaxFiles < 1 ? 1 : nMaxFiles;
        m_nRaw = 1;
        m_bOpened = false;
        m_oChain = CBackupChain(BaseNameOf(m_strFileName), m_nMaxFiles, false);
        CloseRaw();   // a second InitRaw must not leak the first stream
        OpenRaw();
    }
    catch (const std::exception&)
    {
        // Only the names' memory can run out here: the logger is left without a file, and each
        // write then fails with -1, which its caller counts.
    }
}

std::string CBrelinLog4Cxx::LastErrorText() const
{
    return !m_strOpenWhy.empty() ? m_strOpenWhy : std::string(std::strerror(m_nLastError));
}

// Without a tree's opener the caller named the file, and its root (or the file's own directory) is the
// one path taken, as named; each directory below it, down to the file's own, is entered without
// following a link.
int CBrelinLog4Cxx::OpenRawDir(bool bMake, std::string& strWhy) const
{
    if (m_fnDirOpener)
        return m_fnDirOpener(strWhy);
    const size_t nSlash = m_strFileName.rfind('/');
    std::string strRoot = m_strRoot;
    std::string strRel;
    if (strRoot.empty())
        strRoot = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : m_strFileName.substr(0, nSlash);
    else if (nSlash > strRoot.size())
        strRel = m_strFileName.substr(strRoot.size() + 1, nSlash - strRoot.size() - 1);
    const int nRoot = OpenNamedDir(strRoot, bMake, strWhy);
    if (nRoot < 0)
        return nRoot;
    const CUniqueFd oRoot(nRoot);
    return OpenDirBeneath(oRoot.Get(), strRel, bMake, strRoot, strWhy);
}

void CBrelinLog4Cxx::SayNotOpened()
{
    if (m_bNotOpenedSaid)
        return;
    m_bNotOpenedSaid = true;
    std::printf("fopen %s failed \n", ShownBytes(m_strFileName).c_str());
}

int CBrelinLog4Cxx::OpenRaw()
{
    m_strOpenWhy.clear();
    if (m_strFileName.empty())
    {
        std::printf("log file name is null \n");
        m_nLastError = ENOENT;
        return -1;
    }
    // The place outlives a rotation's close: no logger without a file takes it in between.
    if (!TakeRawPlace())
    {
        m_nLastError = EMFILE;
        SayNotOpened();
        return -1;
    }
    // A directory removed since the file was open (the tree cleared to free space) is made again,
    // as at the start.
    std::string strWhy;
    const int nDir = OpenRawDir(m_bOpened, strWhy);
    const CUniqueFd oDir(nDir);
    const std::string strBase = BaseNameOf(m_strFileName);
    const int nFile = nDir >= 0 ? OpenRegularAppend(nDir, strBase.c_str(), strWhy) : nDir;
    CUniqueFd oFd(nFile);
    FilePtr pFile(nFile >= 0 ? ::fdopen(nFile, "ab+") : nullptr);
    const int nErr = nFile < 0 ? -nFile : errno;
    if (pFile)
        (void)oFd.Release();
    if (!pFile)
    {
        m_nLastError = nErr;
        // A link or a file that is not regular is refused: said as what it is, not as an errno.
        m_strOpenWhy = nFile < 0 ? strWhy : std::string(std::strerror(nErr));
        GiveRawPlace();
        SayNotOpened();
        return -1;
    }
    m_bNotOpenedSaid = false;
    if (!m_bOpened)
    {
        // What the run before left: its backups are continued, a chunk it tore is cut away.
        m_oChain.Find(nDir);
        if (const auto pRecords = RawRecords())
            (void)CutTornTail(::fileno(pFile.get()), m_strFileName, *pRecords, m_nEarlierLastAt, m_nEarlierLastLen);
    }
    struct stat st = {};
    m_nSize = ::fstat(::fileno(pFile.get()), &st) == 0 ? st.st_size : 0;
    m_pFile = std::move(pFile);
    m_bOpened = true;
    m_oChain.Opened();
    return 0;
}

bool CBrelinLog4Cxx::TakeEarlierLast(std::vector<uint8_t>& vOut)
{
    if (!m_pFile && !m_bOpened && OpenRaw() != 0)
        return false;
    const int64_t nAt = std::exchange(m_nEarlierLastAt, -1);
    if (nAt < 0 || !m_pFile)
        return false;
    vOut.resize(m_nEarlierLastLen);
    return ReadWholeAt(::fileno(m_pFile.get()), vOut.data(), vOut.size(), nAt);
}

int CBrelinLog4Cxx::WriteRaw(const void* pvData, int nLen)
{
    if (!pvData || nLen == 0)
        return 0;
    if (nLen < 0)   // would read far past the caller's buffer
        return -1;
    m_nEarlierLastAt = -1;   // from here the file's last record is this run's
    if (!m_pFile && OpenRaw() != 0)
        return -1;
    int nFd = ::fileno(m_pFile.get());
    if (m_nTornAt >= 0)
    {
        if (::ftruncate(nFd, m_nTornAt) != 0)
        {
            m_nLastError = errno;
            return -1;
        }
        m_nTornAt = -1;
    }
    struct stat st = {};
    if (::fstat(nFd, &st) != 0)
    {
        m_nLastError = errno;
        return -1;
    }
    if (st.st_nlink == 0)
    {
        // The file was removed under the writer: what it takes now would reach no file.
        CloseRaw();
        if (OpenRaw() != 0)
            return -1;
        nFd = ::fileno(m_pFile.get());
        if (::fstat(nFd, &st) != 0)
        {
            m_nLastError = errno;
            return -1;
        }
    }
    // Past the stream's buffer: a record is in the file or not at all, never half in a buffer
    // that a later failure throws away.
    const off_t nBefore = st.st_size;
    m_nSize = nBefore;
    int nErr = 0;
    if (const int nCut = AppendWhole(nFd, pvData, static_cast<size_t>(nLen), nBefore, nErr); nCut != 0)
    {
        m_nLastError = nErr;
        if (nCut == APPEND_WHOLE_TORN)
            m_nTornAt = nBefore;
        return -1;
    }
    m_nLastError = 0;
    m_nSize += nLen;
    // The bytes are in: a rotation that fails is retried after the next write. Only a close that
    // says the file lost bytes counts them as not written, since they may be among them.
    if (RotateRaw() != 0 && m_nLastError != 0)
        return -1;
    return 0;
}

// Keeps the current file and at most max-files backups, B.1 the newest (CBackupChain).
int CBrelinLog4Cxx::RotateRaw()
{
    if (m_nSize < m_nMaxSize)
        return 0;
    try
    {
        const int nCloseErr = CloseRaw() == 0 ? 0 : m_nLastError;
        std::string strWhy;
        // The names move within the file's directory as reached now: a link put in its place is not followed.
        const int nDir = OpenRawDir(false, strWhy);
        const CUniqueFd oDir(nDir);
        const int nErr = m_oChain.Shift(nDir);
        if (nDir >= 0)
            strWhy = std::strerror(nErr);
        // A directory that cannot be reached any more leaves the core without a file: that is what is said.
        m_oChain.Say(nErr, m_strFileName, strWhy, OpenRaw() == 0);
        if (nCloseErr == 0)
            return 0;
        m_nLastError = nCloseErr;
        return -1;
    }
    catch (const std::exception&)
    {
        // No memory for a name, or the directory's opener failed by throwing: the file is not
        // rotated and the write that asked for it is counted as not written.
        std::printf("catch ......");
        return -1;
    }
}

int CBrelinLog4Cxx::CloseRaw()
{
    if (!m_pFile)
        return 0;
    if (m_nTornAt >= 0)
        (void)!::ftruncate(::fileno(m_pFile.get()), m_nTornAt);
    m_nTornAt = -1;
    // Every byte went out through the descriptor, yet a file system may write back only now (NFS)
    // or count a quota here, and say only now that bytes counted as written did not reach the file.
    const int nRet = CloseFile(m_pFile);
    if (nRet == 0)
        return 0;
    m_nLastError = -nRet;
    std::fprintf(stderr, "[WARNING] log file %s not closed cleanly (%s): bytes written to it may be lost\n",
                 ShownBytes(m_strFileName).c_str(), std::strerror(-nRet));
    return -1;
}

int CBrelinLog4Cxx::Flush()
{
    if (!m_pFile || std::fflush(m_pFile.get()) == 0)
        return 0;
    m_nLastError = errno;
    std::fprintf(stderr, "[WARNING] log file %s not flushed (%s)\n", ShownBytes(m_strFileName).c_str(),
                 std::strerror(m_nLastError));
    return EOF;
}

} // namespace qktools
