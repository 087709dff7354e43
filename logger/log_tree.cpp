#include "log_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base_lock.h"
#include "config/config_json.h"
#include "log/FileUtil.h"
#include "log/Owners.h"
#include "log/TextUtil.h"
#include "tools_logger_cores.h"

namespace {

using qktools::DirPtr;

/// Opens a directory below nDirFd without following a link in its last component.
DirPtr OpenDirAt(int nDirFd, const char* pcName)
{
    qktools::CUniqueFd oFd(::openat(nDirFd, pcName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!oFd.IsOpen())
        return nullptr;
    DirPtr pDir(::fdopendir(oFd.Get()));
    if (pDir)
        (void)oFd.Release();   // the directory stream's now
    return pDir;
}

bool IsDotOrDotDot(const char* pcName)
{
    return std::strcmp(pcName, ".") == 0 || std::strcmp(pcName, "..") == 0;
}

/// Removes the directory pcName below nDirFd with everything in it. Works on descriptors, so a
/// link met on the way is removed as a link and never followed out of the tree.
/// @return 0, or the errno of the first step that failed: the cause, not the "not empty" it leaves.
int RemoveDirTreeAt(int nDirFd, const char* pcName)
{
    int nFirst = 0;
    {
        DirPtr pDir = OpenDirAt(nDirFd, pcName);
        if (!pDir)
            return errno;
        const int nFd = ::dirfd(pDir.get());
        while (const dirent* pEnt = ::readdir(pDir.get()))
        {
            if (IsDotOrDotDot(pEnt->d_name) || ::unlinkat(nFd, pEnt->d_name, 0) == 0 || errno == ENOENT)
                continue;
            const int nErr = errno == EISDIR ? RemoveDirTreeAt(nFd, pEnt->d_name) : errno;
            if (nFirst == 0)
                nFirst = nErr;
        }
    }
    if (::unlinkat(nDirFd, pcName, AT_REMOVEDIR) == 0)
        return 0;
    return nFirst != 0 ? nFirst : errno;
}

constexpr size_t knMarkerMax = 512;

/// The marker's text without its line end; nullopt when it is not a readable regular file.
std::optional<std::string> ReadMarker(int nDirFd)
{
    // A marker with another name is still read: it only tells whose files these are, nothing is written through it.
    std::string strWhy;
    const qktools::CUniqueFd oFd(qktools::OpenFileBeneath(nDirFd, LOG_CARD_MARKER, O_RDONLY, 0, false, strWhy));
    if (!oFd.IsOpen())
        return std::nullopt;
    char acText[knMarkerMax] = {};
    size_t nLen = 0;
    for (;;)
    {
        const ssize_t n = ::read(oFd.Get(), acText + nLen, sizeof(acText) - nLen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        nLen += static_cast<size_t>(n);
        if (nLen == sizeof(acText))
            return std::nullopt;
    }
    std::string str(acText, nLen);
    while (!str.empty() && (str.back() == '\n' || str.back() == '\r'))
        str.pop_back();
    return str;
}

/// @return 0, or the errno of the step that failed.
int WriteMarker(int nDirFd, const std::string& strSerial)
{
    static const char kacTemp[] = "." LOG_CARD_MARKER ".new";
    (void)::unlinkat(nDirFd, kacTemp, 0);
    std::string strWhy;
    const int nFd = qktools::OpenFileBeneath(nDirFd, kacTemp, O_WRONLY | O_CREAT | O_EXCL, 0644, false, strWhy);
    if (nFd < 0)
        return -nFd;
    qktools::CUniqueFd oFd(nFd);
    const std::string strText = strSerial + "\n";
    if (::write(oFd.Get(), strText.data(), strText.size()) != static_cast<ssize_t>(strText.size()))
    {
        const int nErr = errno != 0 ? errno : EIO;
        (void)::unlinkat(nDirFd, kacTemp, 0);
        return nErr;
    }
    if (::close(oFd.Release()) != 0 || ::renameat(nDirFd, kacTemp, nDirFd, LOG_CARD_MARKER) != 0)
    {
        const int nErr = errno;
        (void)::unlinkat(nDirFd, kacTemp, 0);
        return nErr;
    }
    return 0;
}

/// Opens the directory pcName below nDirFd, making it when it is missing; never through a link.
qktools::CUniqueFd OpenOrMakeDirAt(int nDirFd, const char* pcName)
{
    std::string strWhy;
    const int nFd = qktools::OpenDirBeneath(nDirFd, pcName, true, "", strWhy);
    if (nFd < 0)
        errno = -nFd;
    return qktools::CUniqueFd(nFd < 0 ? -1 : nFd);
}

/// Removes whatever is at pcName below nDirFd: a tree, a file or a link (never followed).
void RemoveEntryAt(int nDirFd, const char* pcName)
{
    if (::unlinkat(nDirFd, pcName, 0) != 0 && (errno == EISDIR || errno == EPERM))
        (void)RemoveDirTreeAt(nDirFd, pcName);
}

bool IsEmptyDir(int nDirFd)
{
    const DirPtr pDir = OpenDirAt(nDirFd, ".");
    if (!pDir)
        return false;
    while (const dirent* pEnt = ::readdir(pDir.get()))
        if (!IsDotOrDotDot(pEnt->d_name))
            return false;
    return true;
}

/// A marker's bytes as they may be printed: one written by CardMarkerText is shown as it is, any
/// other byte that is not printable as \xNN.
std::string ShownMarker(const std::string& strMarker)
{
    std::string str;
    for (size_t n = 0; n < strMarker.size(); ++n)
    {
        const bool bEscape = strMarker[n] == '\\' && n + 3 < strMarker.size() && strMarker[n + 1] == 'x'
                             && std::isxdigit(static_cast<unsigned char>(strMarker[n + 2]))
                             && std::isxdigit(static_cast<unsigned char>(strMarker[n + 3]));
        str += bEscape ? strMarker.substr(n, 4) : qktools::ShownBytes(std::string_view(strMarker).substr(n, 1));
        n += bEscape ? 3 : 0;
    }
    return str;
}

} // namespace

time_t SystemLogClock()
{
    return std::time(nullptr);
}

std::string FormatLogDay(time_t t)
{
    struct tm tmLocal{};
    ::localtime_r(&t, &tmLocal);
    char acDay[16] = {};
    std::strftime(acDay, sizeof(acDay), "%Y%m%d", &tmLocal);
    return acDay;
}

time_t LocalMidnightOf(time_t t)
{
    struct tm tmLocal{};
    ::localtime_r(&t, &tmLocal);
    tmLocal.tm_hour = 0;
    tmLocal.tm_min = 0;
    tmLocal.tm_sec = 0;
    tmLocal.tm_isdst = -1;   // the midnight's own offset, not the one of t
    return std::mktime(&tmLocal);
}

std::string SafeSerialName(std::string_view svSerial)
{
    if (svSerial.empty())
        return LOG_NO_SN_DIR;
    if (svSerial == "." || svSerial == "..")
        return std::string(svSerial.size(), '_');
    std::string str(svSerial);
    for (char& c : str)
    {
        const auto uc = static_cast<unsigned char>(c);
        if (c == '/' || uc < 0x20 || uc == 0x7F)
            c = '_';
    }
    return str;
}

int CheckLogBase(const char* pcBase)
{
    // Nothing is made here (a translation or a dump never writes the tree): the base, or the
    // nearest of its parents that exists, must be a directory the collector may write in.
    std::string strPath = pcBase ? pcBase : "";
    for (;;)
    {
        struct stat st{};
        if (::stat(strPath.empty() ? "." : strPath.c_str(), &st) == 0)
        {
            if (!S_ISDIR(st.st_mode))
                return ENOTDIR;
            const std::string strDir = strPath.empty() ? "." : strPath;
            if (::access(strDir.c_str(), W_OK | X_OK) != 0)
                return errno;
            // Permissions do not tell all: in /proc or /sys root passes every check and still no
            // file can be made there, so one is made and removed, in the directory as opened once
            // (O_PATH: a directory that may be written and searched but not read still passes).
            const qktools::CUniqueFd oDir(::open(strDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!oDir.IsOpen())
                return errno;
            const std::string strProbe = ".qklogger-probe-" + std::to_string(::getpid());
            std::string strWhy;
            const int nFd = qktools::OpenFileBeneath(oDir.Get(), strProbe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, false, strWhy);
            if (nFd < 0)
                return nFd == -EEXIST ? 0 : -nFd;
            ::close(nFd);
            ::unlinkat(oDir.Get(), strProbe.c_str(), 0);
            return 0;
        }
        if (errno != ENOENT)
            return errno;
        while (strPath.size() > 1 && strPath.back() == '/')
            strPath.pop_back();
        // A link that leads nowhere: the tree cannot be made below it (mkdir meets the link).
        if (!strPath.empty() && ::lstat(strPath.c_str(), &st) == 0)
            return ENOENT;
        const size_t nSlash = strPath.rfind('/');
        if (strPath.empty() || strPath == "/")
            return ENOENT;
        strPath = nSlash == std::string::npos ? "" : nSlash == 0 ? "/" : strPath.substr(0, nSlash);
    }
}

bool IsPolledDevice(const T_LOG_DEVICE_FACTS& tDev)
{
    return tDev.eFamily != qktools::EBoardFamily::KX100 || (!tDev.bVirtFn && tDev.nPfn == 0);
}

std::string LogDeviceDirName(const T_LOG_DEVICE_FACTS& tDev, bool bSnAsPathname)
{
    // Two cards in one directory would write, measure and rotate the same files under each other:
    // cards that share a serial (or have none) are told apart by their device id.
    if (bSnAsPathname)
        return SafeSerialName(tDev.strSerial) + (tDev.bSerialShared ? "-dev" + std::to_string(tDev.nDeviceId) : "");
    return "dev" + std::to_string(tDev.nDeviceId);
}

std::string McuTypeOf(std::string_view svCoreName)
{
    return std::string(svCoreName.substr(0, svCoreName.find('_')));
}

T_CORE_LOG_TARGET MakeCoreLogTarget(const T_CORE_LOG_PLACE& tPlace, const T_LOG_DEVICE_FACTS& tDev, int nDieId,
                                    const char* pcCoreName)
{
    const char* pcBase = tPlace.pcBasePath && *tPlace.pcBasePath ? tPlace.pcBasePath : LOG_CFG_BASE_PATH;
    const std::string strCore = pcCoreName ? pcCoreName : "";
    T_CORE_LOG_TARGET tTarget;
    T_CORE_DIR& tDir = tTarget.tDir;
    tDir.strDay = tPlace.strDay;
    tDir.strDev = LogDeviceDirName(tDev, tPlace.bSnAsPathname);
    tDir.strBelow.append("die").append(std::to_string(nDieId));
    if (tPlace.bMcuSubDir)
        tDir.strBelow.append(1, '/').append(McuTypeOf(strCore));
    tDir.strSerial = tDev.strSerial;
    tDir.bClaim = !tPlace.bSnAsPathname;
    tDir.nKeep = tPlace.nKeep;

    // What is said of the files, cut where their fields always cut them.
    tTarget.strDir.append(pcBase).append(1, '/').append(tDir.strDay).append(1, '/').append(tDir.strDev);
    tTarget.strDir.append(1, '/').append(tDir.strBelow);
    if (tTarget.strDir.size() >= LOG_DIR_PATH_LEN)
        tTarget.strDir.resize(LOG_DIR_PATH_LEN - 1);
    tTarget.strFile.append(tTarget.strDir).append(1, '/').append(strCore).append(tPlace.nFileType == 1 ? ".bin" : ".txt");
    if (tTarget.strFile.size() >= LOG_FILE_PATH_LEN)
        tTarget.strFile.resize(LOG_FILE_PATH_LEN - 1);
    if (tPlace.bSnAsPathname)
        tTarget.strName.append(tDir.strDev);
    else
        tTarget.strName.append("dev_").append(std::to_string(tDev.nDeviceId));
    tTarget.strName.append("_die").append(std::to_string(nDieId)).append(1, '_').append(strCore);
    if (tTarget.strName.size() >= LOG_LOGGER_NAME_LEN)
        tTarget.strName.resize(LOG_LOGGER_NAME_LEN - 1);
    return tTarget;
}

bool IsDayDirName(std::string_view svName)
{
    return svName.size() == 8 && std::all_of(svName.begin(), svName.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int PruneDayDirs(int nBaseFd, time_t tNow, int nSaveDay, int* pnFailed)
{
    DirPtr pBase = OpenDirAt(nBaseFd, ".");
    if (!pBase)
        return -errno;
    const int nFd = ::dirfd(pBase.get());
    int nRemoved = 0;
    while (const dirent* pEnt = ::readdir(pBase.get()))
    {
        if (!IsDayDirName(pEnt->d_name))
            continue;
        struct stat st{};
        if (::fstatat(nFd, pEnt->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (tNow < st.st_mtime || (tNow - st.st_mtime) / LOG_SECONDS_PER_DAY <= nSaveDay)
            continue;
        if (const int nErr = RemoveDirTreeAt(nFd, pEnt->d_name); nErr == 0)
            ++nRemoved;
        else if (pnFailed && *pnFailed == 0)
            *pnFailed = nErr;
    }
    return nRemoved;
}

T_DEVICE_DIR_CLAIM ClaimDeviceDir(int nDayFd, const std::string& strDevName, const std::string& strSerial, int nKeep)
{
    T_DEVICE_DIR_CLAIM tClaim;
    qktools::CUniqueFd oDev = OpenOrMakeDirAt(nDayFd, strDevName.c_str());
    if (!oDev.IsOpen())
    {
        tClaim.nError = errno;   // a link or a file there: the cores' own opens refuse it
        return tClaim;
    }
    const std::string strMarked = CardMarkerText(strSerial);
    struct stat st{};
    const bool bMarked = ::fstatat(oDev.Get(), LOG_CARD_MARKER, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
    // Files without a marker are an unknown card's (a marker that could not be written, an older
    // run's): continued, they would pass for this card's.
    const bool bForeign = !bMarked && !IsEmptyDir(oDev.Get());
    const std::optional<std::string> oOld =
        bMarked ? ReadMarker(oDev.Get()) : bForeign ? std::nullopt : std::optional<std::string>(strMarked);
    if (oOld && *oOld == strMarked)
    {
        if (!bMarked)
            tClaim.nError = WriteMarker(oDev.Get(), strMarked);
        return tClaim;
    }

    // Another card's: moved aside whole, newest first, as a rotation moves a core's files.
    oDev.Reset(-1);
    const int nBackups = std::max(nKeep, 1);
    const auto AsideName = [&](int n) { return strDevName + "." + std::to_string(n); };
    RemoveEntryAt(nDayFd, AsideName(nBackups).c_str());
    for (int n = nBackups; n >= 2; --n)
        (void)::renameat(nDayFd, AsideName(n - 1).c_str(), nDayFd, AsideName(n).c_str());
    if (::renameat(nDayFd, strDevName.c_str(), nDayFd, AsideName(1).c_str()) != 0)
    {
        tClaim.nError = errno;
        return tClaim;
    }
    tClaim.bMovedAside = true;
    tClaim.strOldCard = oOld.value_or("");
    tClaim.strAside = AsideName(1);
    oDev = OpenOrMakeDirAt(nDayFd, strDevName.c_str());
    tClaim.nError = oDev.IsOpen() ? WriteMarker(oDev.Get(), strMarked) : errno;
    return tClaim;
}

std::string CardMarkerText(std::string_view svSerial)
{
    return qktools::ShownBytes(svSerial);
}

int CLogTree::Open(const std::string& strBase)
{
    std::lock_guard lk(m_mtx);
    m_strBase = strBase;
    while (m_strBase.size() > 1 && m_strBase.back() == '/')
        m_strBase.pop_back();
    m_oBase.Reset(-1);
    m_bLost = false;
    m_mapClaimSaid.clear();
    std::string strWhy;
    if (ReachBaseLocked(strWhy) < 0)
    {
        std::fprintf(stderr, "[ERROR] log base [%s] cannot be locked: %s\n", qktools::ShownBytes(m_strBase).c_str(),
                     strWhy.c_str());
        return -1;
    }
    return m_bLost ? -1 : 0;
}

// The base is the one path the tree takes: at the start, and again only once it has been removed
// (the whole tree cleared), when it is made again and locked again before anything is written.
int CLogTree::ReachBaseLocked(std::string& strWhy)
{
    struct stat st{};
    if (m_oBase.IsOpen() && ::fstat(m_oBase.Get(), &st) == 0 && st.st_nlink > 0)
        return 0;
    const bool bAgain = m_oBase.IsOpen();
    const int nBase = qktools::OpenNamedDir(m_strBase, true, strWhy);
    if (nBase < 0)
        return nBase;
    m_oBase.Reset(nBase);
    if (LockLogBase(m_oBase.Get(), m_strBase.c_str()) != 0)
        m_bLost = true;
    else if (bAgain)
        m_mapClaimSaid.clear();
    return 0;
}

int CLogTree::Check()
{
    std::lock_guard lk(m_mtx);
    std::string strWhy;
    if (!m_bLost && ReachBaseLocked(strWhy) == 0 && !m_bLost && LockLogBase(m_oBase.Get(), m_strBase.c_str()) != 0)
        m_bLost = true;
    return m_bLost ? -1 : 0;
}

int CLogTree::Claim(const T_CORE_DIR& tDir)
{
    std::lock_guard lk(m_mtx);
    std::string strWhy;
    if (const int nRet = ReachBaseLocked(strWhy); nRet < 0)
        return -nRet;
    return m_bLost ? EBUSY : ClaimLocked(tDir);
}

int CLogTree::ClaimLocked(const T_CORE_DIR& tDir)
{
    if (!tDir.bClaim)
        return 0;
    // Numbers follow the cards present: after a change of cards dev1 may be another card than the
    // one whose files it holds, and its files must not be continued by this one.
    const std::string strDayDir = m_strBase + "/" + tDir.strDay;
    const std::string strKey = strDayDir + "/" + tDir.strDev;
    std::string strWhy;
    const qktools::CUniqueFd oDay(qktools::OpenDirBeneath(m_oBase.Get(), tDir.strDay, true, m_strBase, strWhy));
    const T_DEVICE_DIR_CLAIM tClaim = oDay.Get() >= 0 ? ::ClaimDeviceDir(oDay.Get(), tDir.strDev, tDir.strSerial, tDir.nKeep)
                                                      : T_DEVICE_DIR_CLAIM{false, "", "", -oDay.Get()};
    const std::string strNew = qktools::ShownBytes(tDir.strSerial);
    if (tClaim.bMovedAside)
        std::fprintf(stderr, "[WARNING] %s is now card %s: the log files of %s in %s were moved to %s/%s\n",
                     qktools::ShownBytes(tDir.strDev).c_str(), strNew.c_str(),
                     tClaim.strOldCard.empty() ? "an unknown card" : ("card " + ShownMarker(tClaim.strOldCard)).c_str(),
                     qktools::ShownBytes(strKey).c_str(), qktools::ShownBytes(strDayDir).c_str(),
                     qktools::ShownBytes(tClaim.strAside).c_str());
    // A link or a file in the tree's place is said by each core it leaves without a file.
    const bool bSay = tClaim.nError != 0 && tClaim.nError != ELOOP && tClaim.nError != ENOTDIR;
    int& nSaid = m_mapClaimSaid[strKey];
    if (bSay && (nSaid != tClaim.nError || tClaim.bMovedAside))
        std::fprintf(stderr, "[WARNING] the card of %s cannot be checked or noted (%s): its cores' files are not written until it can\n",
                     qktools::ShownBytes(strKey).c_str(), std::strerror(tClaim.nError));
    nSaid = tClaim.nError;
    return tClaim.nError;
}

int CLogTree::OpenCoreDir(const T_CORE_DIR& tDir, std::string& strWhy)
{
    std::lock_guard lk(m_mtx);
    if (const int nRet = ReachBaseLocked(strWhy); nRet < 0)
        return nRet;
    if (m_bLost)
    {
        strWhy = "the log base is another collector's";
        return -EBUSY;
    }
    // Checked at each open (the start, a rotation, a directory removed): a device level made again
    // is marked again before a core's file is in it.
    if (const int nErr = ClaimLocked(tDir); nErr != 0 && nErr != ELOOP && nErr != ENOTDIR)
    {
        strWhy = std::strerror(nErr);
        return -nErr;
    }
    return qktools::OpenDirBeneath(m_oBase.Get(), tDir.strDay + "/" + tDir.strDev + "/" + tDir.strBelow, true,
                                   m_strBase, strWhy);
}

int CLogTree::PruneDays(time_t tNow, int nSaveDay)
{
    std::lock_guard lk(m_mtx);
    std::string strWhy;
    if (ReachBaseLocked(strWhy) < 0 || m_bLost)
        return 0;
    int nFailed = 0;
    const int nPruned = PruneDayDirs(m_oBase.Get(), tNow, nSaveDay, &nFailed);
    if (nPruned < 0 || nFailed != 0)
        std::fprintf(stderr, "[WARNING] old day directories of [%s] not pruned: %s\n", qktools::ShownBytes(m_strBase).c_str(),
                     std::strerror(nPruned < 0 ? -nPruned : nFailed));
    return std::max(nPruned, 0);
}
