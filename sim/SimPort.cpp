// The simulator's side of the kernel port: node paths of a host directory, the descriptors handed out
// to this process and the dispatch of every request to its handler.

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>

#include "SimChannel.h"
#include "SimDevInfo.h"
#include "SimHandlers.h"
#include "SimPort.h"
#include "driver/FieldText.h"
#include "log/TextUtil.h"

namespace qktools {

namespace {

std::mutex g_mtxFds;
std::unordered_map<int, sim::T_SIM_FD> g_mapFds;
std::atomic<size_t> g_nFds{0};

std::string NodeName(const char* pcPath)
{
    return std::string(pcPath + 5);
}   // past "/dev/"

/// The node file of a host for a /dev path, or empty when the name would leave the host's dev/.
std::string NodeFile(const char* pcHostDir, const std::string& strName)
{
    if (strName.empty() || strName.find("..") != std::string::npos)
        return std::string();
    return std::string(pcHostDir) + "/dev/" + strName;
}

std::atomic<int32_t> g_nPid{0};

/// This process's id for the journal, asked of the kernel once (and again in a child after fork).
int32_t CallerPid() noexcept
{
    int32_t nPid = g_nPid.load(std::memory_order_relaxed);
    if (nPid == 0)
    {
        static const int s_nHooked = ::pthread_atfork(nullptr, nullptr, [] { g_nPid.store(0, std::memory_order_relaxed); });
        (void)s_nHooked;
        nPid = static_cast<int32_t>(::getpid());
        g_nPid.store(nPid, std::memory_order_relaxed);
    }
    return nPid;
}

} // namespace

namespace sim {
bool LookupFd(int nFd, T_SIM_FD& stOut)
{
    if (g_nFds.load(std::memory_order_acquire) == 0)
        return false;
    std::lock_guard lk(g_mtxFds);
    const auto it = g_mapFds.find(nFd);
    if (it == g_mapFds.end())
        return false;
    stOut = it->second;
    return true;
}

void MarkCardExport(int nFd, uint32_t nDieSeq, uint64_t nAddr)
{
    std::lock_guard lk(g_mtxFds);
    const auto it = g_mapFds.find(nFd);
    if (it == g_mapFds.end())
        return;
    it->second.bCardExport = true;
    it->second.nDieSeq = nDieSeq;
    it->second.nCardAddr = nAddr;
}
} // namespace sim

namespace {
using sim::LookupFd;

/// A node fault armed for this path: missing (stat and open see ENOENT) or unopenable.
int NodeFault(sim::CSimHost& oHost, const char* pcKind, const std::string& strPath)
{
    const auto pCfg = oHost.Config();
    if (!pCfg)
        return 0;
    if (const auto oRule = oHost.FireFault(*pCfg, pcKind, 0, std::nullopt, std::nullopt, std::nullopt, strPath))
        return oRule->nErrno ? oRule->nErrno : (std::strcmp(pcKind, "node_missing") == 0 ? ENOENT : EACCES);
    if (strPath != QK_NODE_PATH)
        return 0;
    // A rule without a path names the main node.
    if (const auto oRule = oHost.FireFault(*pCfg, pcKind, 0, std::nullopt, std::nullopt, std::nullopt, ""))
        return oRule->nErrno ? oRule->nErrno : (std::strcmp(pcKind, "node_missing") == 0 ? ENOENT : EACCES);
    return 0;
}

/// A host one of whose files was cut while this process had it mapped answers nothing more, as a
/// card that fell off the bus: ENODEV, said once with the file and what it is now. Whatever the
/// driver read there since were zeros, not the card's.
bool HostLost(sim::CSimHost& oHost)
{
    std::string strWhy;
    if (!oHost.Lost(strWhy))
        return false;
    if (oHost.FirstToSayLost())
        std::fprintf(stderr, "simulated host %s lost: %s\n", ShownBytes(oHost.Dir()).c_str(), ShownBytes(strWhy).c_str());
    errno = ENODEV;
    return true;
}

} // namespace

namespace sim {

void AdoptFd(int nFd, T_SIM_FD stFd)
{
    std::lock_guard lk(g_mtxFds);
    if (g_mapFds.emplace(nFd, std::move(stFd)).second)
        g_nFds.fetch_add(1, std::memory_order_release);
}

size_t CSimHost::OpenFdCount()
{
    return g_nFds.load(std::memory_order_acquire);
}

} // namespace sim

namespace {

int StatNode(const char* pcHostDir, const char* pcPath, struct stat* pstStat)
{
    // The host this process knows answers without a look at its files; the main node's own stat,
    // which a program makes before it opens the node, shows a host made afresh in the directory.
    auto pHost = sim::CSimHost::AttachKnown(pcHostDir);
    if (!pHost)
    {
        errno = ENOENT;
        return -1;
    }
    if (HostLost(*pHost))
        return -1;
    const std::string strName = NodeName(pcPath);
    const std::string strFile = NodeFile(pcHostDir, strName);
    int nStat = -1;
    int nStatErrno = ENOENT;
    const bool bMain = std::strcmp(pcPath, QK_NODE_PATH) == 0;
    if (bMain)
    {
        nStat = ::stat(strFile.c_str(), pstStat);
        nStatErrno = errno;
        if (nStat == 0 && static_cast<uint64_t>(pstStat->st_ino) != pHost->NodeIno())
        {
            sim::CSimHost::Forget(pcHostDir);
            if (!(pHost = sim::CSimHost::Attach(pcHostDir)))
            {
                errno = ENOENT;
                return -1;
            }
        }
    }
    if (const int nErr = NodeFault(*pHost, "node_missing", pcPath); nErr != 0)
    {
        errno = nErr;
        return -1;
    }
    if (bMain)
    {
        errno = nStatErrno;
        return nStat;
    }
    // A card's control node shows the device number the card's record carries.
    if (const auto pCfg = pHost->Config(); pCfg && sim::StatCardNode(*pCfg, strName, pstStat))
        return 0;
    if (strFile.empty())
    {
        errno = ENOENT;
        return -1;
    }
    return ::stat(strFile.c_str(), pstStat);
}

int OpenNode(const char* pcHostDir, const char* pcPath, int nFlags)
{
    auto pHost = sim::CSimHost::AttachKnown(pcHostDir);
    if (!pHost)
    {
        errno = ENOENT;
        return -1;
    }
    if (HostLost(*pHost))
        return -1;
    for (const char* pcKind : {"node_missing", "node_unopenable"})
    {
        if (const int nErr = NodeFault(*pHost, pcKind, pcPath); nErr != 0)
        {
            errno = nErr;
            return -1;
        }
    }
    const std::string strName = NodeName(pcPath);
    const std::string strFile = NodeFile(pcHostDir, strName);
    if (strFile.empty())
    {
        errno = ENOENT;
        return -1;
    }
    // A real descriptor of the node file gives each open its own number, as the kernel would.
    CUniqueFd oFd(::open(strFile.c_str(), (nFlags & O_ACCMODE) | O_CLOEXEC));
    if (!oFd.IsOpen())
        return -1;
    sim::T_SIM_FD stFd;
    stFd.pHost = std::move(pHost);
    stFd.strNode = strName;
    sim::AdoptFd(oFd.Get(), std::move(stFd));
    return oFd.Release();   // the caller's now, closed through the port
}

bool Owns(int nFd) noexcept
{
    if (nFd < 0 || g_nFds.load(std::memory_order_acquire) == 0)
        return false;
    std::lock_guard lk(g_mtxFds);
    return g_mapFds.count(nFd) != 0;
}

int CloseFd(int nFd)
{
    sim::T_SIM_FD stFd;
    {
        std::lock_guard lk(g_mtxFds);
        const auto it = g_mapFds.find(nFd);
        if (it != g_mapFds.end())
        {
            stFd = std::move(it->second);
            g_mapFds.erase(it);
            g_nFds.fetch_sub(1, std::memory_order_release);
        }
    }
    if (stFd.bCardExport && stFd.pbBuf && stFd.pHost)
        if (sim::CSimDieMemory* pMem = stFd.pHost->DieMemory(stFd.nDieSeq))
            pMem->Write(stFd.nCardAddr, stFd.pbBuf.get(), stFd.nSize);
    return ::close(nFd);
}

void DelayWhileRuled(sim::CSimHost& oHost, const sim::T_SIM_FAULT& stRule)
{
    using Clock = std::chrono::steady_clock;
    const auto tEnd = Clock::now() + std::chrono::microseconds(std::min<int64_t>(stRule.nValue, sim::QK_SIM_DELAY_MAX_US));
    constexpr auto kStep = std::chrono::milliseconds(1);
    for (auto tNow = Clock::now(); tNow < tEnd; tNow = Clock::now())
    {
        const auto pCfg = oHost.Config();
        if (pCfg && std::none_of(pCfg->Faults().begin(), pCfg->Faults().end(),
                                 [&stRule](const sim::T_SIM_FAULT& st) { return st.nId == stRule.nId; }))
            return;
        std::this_thread::sleep_for(std::min<Clock::duration>(kStep, tEnd - tNow));
    }
}

int AnswerRequest(int nFd, unsigned long nRequest, void* pvArg)
{
    sim::T_SIM_FD stFd;
    if (!LookupFd(nFd, stFd))
    {
        errno = EBADF;
        return -1;
    }
    if (stFd.eKind != sim::ESimFd::Node)
    {
        errno = ENOTTY;
        return -1;
    }
    sim::CSimHost& oHost = *stFd.pHost;
    if (HostLost(oHost))
        return -1;
    const auto pCfg = oHost.Config();
    const uint32_t nCode = static_cast<uint32_t>(nRequest);
    sim::CSimRequest oReq(oHost, *pCfg, stFd, nFd, nCode, pvArg);
    int nRet = 0;
    auto WriteField = [pvArg](const sim::T_SIM_FAULT& stRule) {
        const int32_t nValue = static_cast<int32_t>(stRule.nValue);
        return sim::CSimRequest::ToUser(reinterpret_cast<uint64_t>(pvArg) + stRule.nOffset, &nValue, sizeof nValue);
    };
    // A pcie fetch or per-core access names its operation in the block's flag: a rule with --flag acts
    // on that one only (the ring data reads, say, and not the trace switches). These blocks and the
    // management messages name their die: a rule with --die acts on that die's only.
    std::optional<uint32_t> onAccessFlag;
    std::optional<uint32_t> onDieWord;
    if (T_SMI_IOCTL_TRANS_DATA stBlock;
        sim::IsDieWordRequest(nCode) &&
        oReq.LoadArg(stBlock) == 0)
    {
        onDieWord = static_cast<uint32_t>(stBlock.die_index);
        if (nCode != QK_IOC_SMI_FETCH)
            onAccessFlag = static_cast<uint32_t>(stBlock.flag);
    }
    // A slow driver: the request takes nValue microseconds longer (at most 10 min), as a DMA under
    // load. Clearing the rule ends the wait early: a test lets the request go on once the card has
    // done what it was to do meanwhile, instead of betting on how long that takes.
    if (const auto oDelay = oReq.Fault("delay", onDieWord, std::nullopt, onAccessFlag); oDelay && oDelay->nValue > 0)
        DelayWhileRuled(oHost, *oDelay);
    const auto oErrno = oReq.Fault("errno", onDieWord, std::nullopt, onAccessFlag);
    const int nErrno = oErrno ? (oErrno->nErrno ? oErrno->nErrno : EIO) : 0;
    if (oErrno && !oErrno->bLate)
        nRet = -nErrno;
    else if (const auto oField = oReq.FieldFault(sim::BlockSize(nCode, *pCfg), onDieWord, onAccessFlag);
             oField && oField->bReplace)
        nRet = WriteField(*oField);   // the driver answers with one field and does nothing else
    else
    {
        const sim::FnSimRequest pfn = sim::FindHandler(nCode);
        nRet = pfn ? pfn(oReq) : -ENOTTY;
        if (oField && nRet >= 0)
            nRet = WriteField(*oField);
        if (oErrno)
            nRet = -nErrno;   // a late failure: the driver answered, then failed the request
    }
    sim::T_SIM_JOURNAL& stEntry = oReq.JournalEntry();
    stEntry.nCode = nCode;
    stEntry.nPid = CallerPid();
    if (HostLost(oHost))
        nRet = -ENODEV;   // cut during this answer: it was made of zeros
    stEntry.nResult = nRet;
    oHost.Journal(stEntry);
    {
        // Category changes and adopted state go back to the descriptor's entry.
        std::lock_guard lk(g_mtxFds);
        if (const auto it = g_mapFds.find(nFd); it != g_mapFds.end())
        {
            it->second.nCategory = stFd.nCategory;
            it->second.nCategoryFlags = stFd.nCategoryFlags;
            it->second.nCategoryDie = stFd.nCategoryDie;
        }
    }
    if (nRet < 0)
    {
        errno = -nRet;
        return -1;
    }
    return nRet;
}

ssize_t ReadFd(int nFd, void* pvBuf, size_t nLen)
{
    sim::T_SIM_FD stFd;
    if (!LookupFd(nFd, stFd))
    {
        errno = EBADF;
        return -1;
    }
    if (stFd.pHost && HostLost(*stFd.pHost))
        return -1;
    long nRet = stFd.eKind == sim::ESimFd::Node ? sim::HandleNodeRead(stFd, pvBuf, nLen) : -EINVAL;
    if (stFd.pHost && HostLost(*stFd.pHost))
        nRet = -ENODEV;
    if (nRet < 0)
    {
        errno = static_cast<int>(-nRet);
        return -1;
    }
    return nRet;
}

ssize_t WriteFd(int nFd, const void* pvData, size_t nLen)
{
    (void)pvData;
    (void)nLen;
    sim::T_SIM_FD stFd;
    errno = LookupFd(nFd, stFd) ? EINVAL : EBADF;
    return -1;
}

void* MapDmaBuf(void* pvAddr, size_t nLen, int nProt, int nFlags, int nFd, off_t nOffset)
{
    sim::T_SIM_FD stFd;
    if (!LookupFd(nFd, stFd) || stFd.eKind != sim::ESimFd::DmaBuf)
    {
        errno = ENODEV;
        return MAP_FAILED;
    }
    if (nOffset < 0 || static_cast<uint64_t>(nOffset) + nLen > stFd.nSize)
    {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return ::mmap(pvAddr, nLen, nProt, nFlags, nFd, nOffset);
}

/// The simulated driver fails as a kernel does: anything thrown inside it (memory running out)
/// becomes an errno, never an exception in the library's C-style calls.
template <class R, class F>
R AsSystemCall(R oFail, F&& fn) noexcept
{
    try
    {
        return fn();
    }
    catch (const std::bad_alloc&)
    {
        errno = ENOMEM;
    }
    catch (...)
    {
        // Any other fault of the simulated driver: the kernel's answer to a fault of its own.
        errno = EIO;
    }
    return oFail;
}

int ListHostNodes(const char* pcHostDir, std::vector<std::string>& vNames)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& oEntry : fs::directory_iterator(std::string(pcHostDir) + "/dev", ec))
        vNames.push_back(oEntry.path().filename().string());
    if (auto pHost = sim::CSimHost::Attach(pcHostDir))
    {
        if (const auto pCfg = pHost->Config())
        {
            for (const qktools_dev_info_t& tRec : sim::BuildDevInfoRecords(*pCfg))
            {
                struct stat st;
                const std::string strName = FieldText(tRec.node_ctrl.name);
                if (sim::StatCardNode(*pCfg, strName, &st))
                    vNames.push_back(strName);
            }
        }
    }
    std::sort(vNames.begin(), vNames.end(),
              [](const std::string& a, const std::string& b) { return ::strverscmp(a.c_str(), b.c_str()) < 0; });
    return 0;
}

/// With QKSIM_DRIVER_TIME set at start, the driver's answers are timed on the thread's CPU clock and
/// added to the count of the host QKTOOLS_SIM names, so that a benchmark can tell a program's own time
/// from the driver's, which a card's kernel driver would spend. Reading that clock is a system call
/// that would cost the program side about as much as a short answer: one answer in kSampleEvery,
/// drawn at random, is timed and counts kSampleEvery times, each charged one read of the clock more
/// (half of each of its two reads lies outside the span they measure); the host is found before the
/// second read, so that its lookup does not land on the program's side either.
class CDriverTime
{
public:
    CDriverTime() noexcept : m_bOn(Enabled() && Drawn())
    {
        if (m_bOn)
            m_nStart = ThreadNs();
    }
    ~CDriverTime()
    {
        if (!m_bOn)
            return;
        std::shared_ptr<sim::CSimHost> pHost;
        if (const char* pcDir = sim::SimHostDir())
            AsSystemCall(0, [&] {
                pHost = sim::CSimHost::AttachKnown(pcDir);
                return 0;
            });
        const uint64_t nSpent = ThreadNs() - m_nStart + ReadCost();
        if (pHost)
            pHost->AddDriverTime(nSpent * kSampleEvery);
    }
    CDriverTime(const CDriverTime&) = delete;
    CDriverTime& operator=(const CDriverTime&) = delete;

private:
    static constexpr uint32_t kSampleEvery = 8;

    static bool Enabled() noexcept
    {
        static const bool s_bOn = std::getenv("QKSIM_DRIVER_TIME") != nullptr;
        return s_bOn;
    }
    /// One answer in kSampleEvery, at random: answers come in cycles (stat, open, request, close),
    /// which a fixed stride would sample unevenly.
    static bool Drawn() noexcept
    {
        thread_local uint64_t t_nState = reinterpret_cast<uintptr_t>(&t_nState) | 1;
        t_nState ^= t_nState << 13;
        t_nState ^= t_nState >> 7;
        t_nState ^= t_nState << 17;
        return t_nState % kSampleEvery == 0;
    }
    static uint64_t ThreadNs() noexcept
    {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    }
    /// What one read of the clock costs, from reads back to back: a thread's own clock does not run
    /// while another one has the CPU, so a loaded machine does not inflate it.
    static uint64_t ReadCost() noexcept
    {
        static const uint64_t s_nCost = [] {
            constexpr uint64_t kReads = 64;
            const uint64_t nFrom = ThreadNs();
            uint64_t nTo = nFrom;
            for (uint64_t i = 0; i < kReads; ++i)
                nTo = ThreadNs();
            return (nTo - nFrom) / kReads;
        }();
        return s_nCost;
    }

    bool m_bOn;
    uint64_t m_nStart = 0;
};

bool IsDriverPath(const char* pcPath) noexcept
{
    return pcPath && std::strncmp(pcPath, "/dev/", 5) == 0;
}

/// The C library's port with the simulated host's nodes and descriptors in front of it.
class CSimPort final : public CLibcPort
{
public:
    int Stat(const char* pcPath, struct stat* pstStat) override
    {
        if (const char* pcDir = sim::SimHostDir(); pcDir && IsDriverPath(pcPath))
        {
            const CDriverTime oTime;
            return AsSystemCall(-1, [&] { return StatNode(pcDir, pcPath, pstStat); });
        }
        return CLibcPort::Stat(pcPath, pstStat);
    }
    int Open(const char* pcPath, int nFlags) override
    {
        if (const char* pcDir = sim::SimHostDir(); pcDir && IsDriverPath(pcPath))
        {
            const CDriverTime oTime;
            return AsSystemCall(-1, [&] { return OpenNode(pcDir, pcPath, nFlags); });
        }
        return CLibcPort::Open(pcPath, nFlags);
    }
    int Close(int nFd) override
    {
        if (!Owns(nFd))
            return CLibcPort::Close(nFd);
        const CDriverTime oTime;
        return CloseFd(nFd);
    }
    int Ioctl(int nFd, unsigned long nRequest, void* pvArg) override
    {
        if (!Owns(nFd))
            return CLibcPort::Ioctl(nFd, nRequest, pvArg);
        const CDriverTime oTime;
        return AsSystemCall(-1, [&] { return AnswerRequest(nFd, nRequest, pvArg); });
    }
    ssize_t Read(int nFd, void* pvBuf, size_t nLen) override
    {
        if (!Owns(nFd))
            return CLibcPort::Read(nFd, pvBuf, nLen);
        const CDriverTime oTime;
        return ReadFd(nFd, pvBuf, nLen);
    }
    ssize_t Write(int nFd, const void* pvData, size_t nLen) override
    {
        return Owns(nFd) ? WriteFd(nFd, pvData, nLen) : CLibcPort::Write(nFd, pvData, nLen);
    }
    void* Mmap(void* pvAddr, size_t nLen, int nProt, int nFlags, int nFd, off_t nOffset) override
    {
        if (!Owns(nFd))
            return CLibcPort::Mmap(pvAddr, nLen, nProt, nFlags, nFd, nOffset);
        const CDriverTime oTime;
        return AsSystemCall(MAP_FAILED, [&] { return MapDmaBuf(pvAddr, nLen, nProt, nFlags, nFd, nOffset); });
    }
    int ListDevNodes(std::vector<std::string>& vNames) override
    {
        if (const char* pcDir = sim::SimHostDir())
        {
            const CDriverTime oTime;
            vNames.clear();
            return ListHostNodes(pcDir, vNames);
        }
        return CLibcPort::ListDevNodes(vNames);
    }
};

} // namespace

namespace sim {

const char* SimHostDir() noexcept
{
    const char* pc = std::getenv("QKTOOLS_SIM");
    return (pc && *pc) ? pc : nullptr;
}

CKernelPort& SimPort() noexcept
{
    static CSimPort s_oPort;
    return s_oPort;
}

void InstallSimPort() noexcept
{
    CSysPort::Install(&SimPort());
}

bool InstallSimPortIfSet(bool* pbHostFound) noexcept
{
    if (pbHostFound)
        *pbHostFound = false;
    const char* pcDir = SimHostDir();
    if (!pcDir)
        return false;
    // Without this line a mistyped directory or a broken host reads as a host without cards.
    try
    {
        if (std::string strWhy; !sim::CSimHost::Attach(pcDir, &strWhy))
            std::fprintf(stderr, "QKTOOLS_SIM names %s, where there is no simulated host (%s)\n",
                         ShownBytes(pcDir).c_str(), ShownBytes(strWhy).c_str());
        else if (pbHostFound)
            *pbHostFound = true;
    }
    catch (const std::exception&)
    {
        // Out of memory this early: the first request finds the host or not, as without this line.
        if (pbHostFound)
            *pbHostFound = true;
    }
    InstallSimPort();
    return true;
}

} // namespace sim
} // namespace qktools
