#include "log_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "config/config_json.h"
#include "log/FileUtil.h"
#include "log/Owners.h"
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
bool RemoveDirTreeAt(int nDirFd, const char* pcName)
{
    {
        DirPtr pDir = OpenDirAt(nDirFd, pcName);
        if (!pDir)
            return false;
        const int nFd = ::dirfd(pDir.get());
        while (const dirent* pEnt = ::readdir(pDir.get()))
        {
            if (IsDotOrDotDot(pEnt->d_name))
                continue;
            if (::unlinkat(nFd, pEnt->d_name, 0) != 0 && errno == EISDIR)
                (void)RemoveDirTreeAt(nFd, pEnt->d_name);
        }
    }
    return ::unlinkat(nDirFd, pcName, AT_REMOVEDIR) == 0;
}

constexpr size_t knMarkerMax = 512;

/// The marker's text without its line end; nullopt when it is not a readable regular file.
std::optional<std::string> ReadMarker(int nDirFd)
{
    qktools::CUniqueFd oFd(::openat(nDirFd, LOG_CARD_MARKER, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (!oFd.IsOpen() || ::fstat(oFd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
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
    qktools::CUniqueFd oFd(::openat(nDirFd, kacTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!oFd.IsOpen())
        return errno;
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
            // file can be made there, so one is made and removed.
            const std::string strProbe = strDir + "/.qklogger-probe-" + std::to_string(::getpid());
            const int nFd = ::open(strProbe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (nFd < 0)
                return errno == EEXIST ? 0 : errno;
            ::close(nFd);
            ::unlink(strProbe.c_str());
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
    const char* pcCore = pcCoreName ? pcCoreName : "";
    const std::string strDevDir = LogDeviceDirName(tDev, tPlace.bSnAsPathname);

    char acDir[LOG_DIR_PATH_LEN] = {};
    if (tPlace.bMcuSubDir)
        std::snprintf(acDir, sizeof(acDir), "%s%c%s%c%s%cdie%d%c%s", pcBase, '/', tPlace.strDay.c_str(), '/',
                      strDevDir.c_str(), '/', nDieId, '/', McuTypeOf(pcCore).c_str());
    else
        std::snprintf(acDir, sizeof(acDir), "%s%c%s%c%s%cdie%d", pcBase, '/', tPlace.strDay.c_str(), '/',
                      strDevDir.c_str(), '/', nDieId);

    char acFile[LOG_FILE_PATH_LEN] = {};
    std::snprintf(acFile, sizeof(acFile), tPlace.nFileType == 1 ? "%s%c%s.bin" : "%s%c%s.txt", acDir, '/', pcCore);

    char acName[LOG_LOGGER_NAME_LEN] = {};
    if (tPlace.bSnAsPathname)
        std::snprintf(acName, sizeof(acName), "%s_die%d_%s", strDevDir.c_str(), nDieId, pcCore);
    else
        std::snprintf(acName, sizeof(acName), "dev_%d_die%d_%s", tDev.nDeviceId, nDieId, pcCore);
    return {acDir, acFile, acName};
}

bool IsDayDirName(std::string_view svName)
{
    return svName.size() == 8 && std::all_of(svName.begin(), svName.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int PruneDayDirs(const char* pcBase, time_t tNow, int nSaveDay)
{
    if (!pcBase || !*pcBase)
        return -EINVAL;
    DirPtr pBase = OpenDirAt(AT_FDCWD, pcBase);
    if (!pBase)
        return -errno;
    const int nBaseFd = ::dirfd(pBase.get());
    int nRemoved = 0;
    while (const dirent* pEnt = ::readdir(pBase.get()))
    {
        if (!IsDayDirName(pEnt->d_name))
            continue;
        struct stat st{};
        if (::fstatat(nBaseFd, pEnt->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (tNow < st.st_mtime || (tNow - st.st_mtime) / LOG_SECONDS_PER_DAY <= nSaveDay)
            continue;
        if (RemoveDirTreeAt(nBaseFd, pEnt->d_name))
            ++nRemoved;
    }
    return nRemoved;
}

void MakeCoreLogDir(const char* pcBase, const std::string& strDir)
{
    std::string strBase = pcBase && *pcBase ? pcBase : LOG_CFG_BASE_PATH;
    while (strBase.size() > 1 && strBase.back() == '/')
        strBase.pop_back();
    (void)qktools::MakeDirs(strBase.c_str());
    if (strDir.compare(0, strBase.size() + 1, strBase + "/") != 0)
        return;   // not below the base: nothing to make without following links
    const qktools::CUniqueFd oBase(::open(strBase.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!oBase.IsOpen())
        return;   // the core's open says why
    std::string strWhy;
    const qktools::CUniqueFd oDir(
        qktools::OpenDirBeneath(oBase.Get(), std::string_view(strDir).substr(strBase.size() + 1), true, strBase, strWhy));
}

T_DEVICE_DIR_CLAIM ClaimDeviceDir(const std::string& strDayDir, const std::string& strDevName,
                                  const std::string& strSerial, int nKeep)
{
    T_DEVICE_DIR_CLAIM tClaim;
    const qktools::CUniqueFd oDay(::open(strDayDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!oDay.IsOpen())
    {
        tClaim.nError = errno;
        return tClaim;
    }
    qktools::CUniqueFd oDev = OpenOrMakeDirAt(oDay.Get(), strDevName.c_str());
    if (!oDev.IsOpen())
    {
        tClaim.nError = errno;   // a link or a file there: the cores' own opens refuse it
        return tClaim;
    }
    const std::string strMarked = SafeSerialName(strSerial);
    struct stat st{};
    const bool bMarked = ::fstatat(oDev.Get(), LOG_CARD_MARKER, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
    const std::optional<std::string> oOld = bMarked ? ReadMarker(oDev.Get()) : std::optional<std::string>(strMarked);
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
    RemoveEntryAt(oDay.Get(), AsideName(nBackups).c_str());
    for (int n = nBackups; n >= 2; --n)
        (void)::renameat(oDay.Get(), AsideName(n - 1).c_str(), oDay.Get(), AsideName(n).c_str());
    if (::renameat(oDay.Get(), strDevName.c_str(), oDay.Get(), AsideName(1).c_str()) != 0)
    {
        tClaim.nError = errno;
        return tClaim;
    }
    tClaim.bMovedAside = true;
    tClaim.strOldCard = oOld.value_or("");
    tClaim.strAside = AsideName(1);
    oDev = OpenOrMakeDirAt(oDay.Get(), strDevName.c_str());
    tClaim.nError = oDev.IsOpen() ? WriteMarker(oDev.Get(), strMarked) : errno;
    return tClaim;
}
