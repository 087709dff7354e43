#include "SimHostFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "log/FileUtil.h"
#include "log/Owners.h"

namespace qktools::sim {

namespace {

/// The directory below strDir that holds strRel's last component, and that component; -1 with
/// errno (ELOOP for a link on the way). Each directory on the way is opened without following a link.
int OpenParent(const std::string& strDir, const std::string& strRel, std::string& strLast)
{
    if (strDir.empty() || strRel.empty())
    {
        errno = ENOENT;
        return -1;
    }
    if (("/" + strRel + "/").find("/../") != std::string::npos)
    {
        errno = EINVAL;   // the host's files lie below it
        return -1;
    }
    const CUniqueFd oTop(::open(strDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!oTop.IsOpen())
        return -1;
    const size_t nSlash = strRel.rfind('/');
    strLast = nSlash == std::string::npos ? strRel : strRel.substr(nSlash + 1);
    const std::string_view svParent =
        nSlash == std::string::npos ? std::string_view() : std::string_view(strRel).substr(0, nSlash);
    std::string strWhy;
    const int nFd = OpenDirBeneath(oTop.Get(), svParent, false, "", strWhy);
    if (nFd < 0)
    {
        // A link where a directory is expected says so, not that it is no directory.
        errno = strWhy.find("symbolic link") != std::string::npos ? ELOOP : -nFd;
        return -1;
    }
    return nFd;
}

bool StartsWith(std::string_view sv, std::string_view svPrefix)
{
    return sv.substr(0, svPrefix.size()) == svPrefix;
}

/// A die's file in mem/: "die<N>." or "pcie<N>." and a kind (memory, journal, lock).
bool IsDieFileName(std::string_view sv)
{
    for (const std::string_view svStem : {std::string_view("die"), std::string_view("pcie")})
    {
        if (!StartsWith(sv, svStem))
            continue;
        size_t nAt = svStem.size();
        const size_t nDigits = nAt;
        while (nAt < sv.size() && std::isdigit(static_cast<unsigned char>(sv[nAt])))
            ++nAt;
        return nAt > nDigits && nAt + 1 < sv.size() && sv[nAt] == '.';
    }
    return false;
}

/// The regular files a host keeps at its top.
bool IsTopFileName(std::string_view sv)
{
    for (const std::string_view svName : {"host.json", "state.bin", "host.lock", "dict.txt", "standin-libs.log"})
        if (sv == svName)
            return true;
    return false;
}

/// The temporary names the host's files are written under: whatever a writer left there is
/// removed or renamed over, never written through.
bool IsTempName(std::string_view sv)
{
    return sv == "state.bin.tmp" || sv == "host.json.tmp" || StartsWith(sv, ".host.json.") ||
           StartsWith(sv, ".dict.txt.");
}

enum class EKind
{
    File,
    Dir,
    Link,
    Other,
};

EKind KindAt(int nDirFd, const char* pcName)
{
    struct stat st;
    if (::fstatat(nDirFd, pcName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return EKind::Other;
    if (S_ISLNK(st.st_mode))
        return EKind::Link;
    return S_ISREG(st.st_mode) ? EKind::File : S_ISDIR(st.st_mode) ? EKind::Dir : EKind::Other;
}

/// Why the entry strRel of kind eKind cannot stand in a host where eWant is expected; empty when it can.
std::string KindProblem(const std::string& strRel, EKind eKind, EKind eWant)
{
    if (eKind == eWant)
        return std::string();
    if (eKind == EKind::Link)
        return strRel + " is a symbolic link";
    return strRel + (eWant == EKind::Dir ? " is not a directory" : " is not a regular file");
}

/// Calls fnEntry(name) for every entry of the directory nDirFd (taken) but . and ..; stops at the
/// first non-empty answer and returns it.
template <class F>
std::string ForEachEntry(int nDirFd, F&& fnEntry)
{
    DirPtr pDir(::fdopendir(nDirFd));
    if (!pDir)
    {
        const int nErr = errno;
        ::close(nDirFd);
        return std::strerror(nErr);
    }
    while (const dirent* pEntry = ::readdir(pDir.get()))
    {
        const std::string_view sv = pEntry->d_name;
        if (sv == "." || sv == "..")
            continue;
        if (std::string str = fnEntry(::dirfd(pDir.get()), pEntry->d_name); !str.empty())
            return str;
    }
    return std::string();
}

/// Why the subdirectory pcSub of a host cannot be a host's; empty when it can.
std::string SubdirProblem(int nTopFd, const char* pcSub)
{
    const int nFd = ::openat(nTopFd, pcSub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (nFd < 0)
        return std::string(pcSub) + ": " + std::strerror(errno);
    const bool bMem = std::strcmp(pcSub, "mem") == 0;
    return ForEachEntry(nFd, [&](int nDirFd, const char* pcName) {
        const std::string strRel = std::string(pcSub) + "/" + pcName;
        // dev/ holds the driver's node stand-ins, whatever their names; mem/ the dies' files.
        if (bMem && !IsDieFileName(pcName))
            return strRel + " is no file of a simulated host";
        return KindProblem(strRel, KindAt(nDirFd, pcName), EKind::File);
    });
}

} // namespace

int OpenBelowHost(const std::string& strDir, const std::string& strRel, int nFlags, mode_t nMode)
{
    std::string strLast;
    const CUniqueFd oParent(OpenParent(strDir, strRel, strLast));
    if (!oParent.IsOpen())
        return -1;
    return ::openat(oParent.Get(), strLast.c_str(), nFlags | O_NOFOLLOW | O_CLOEXEC, nMode);
}

int OpenHostPath(const std::string& strDir, const std::string& strPath, int nFlags, mode_t nMode)
{
    if (strPath.size() <= strDir.size() + 1 || strPath.compare(0, strDir.size(), strDir) != 0 ||
        strPath[strDir.size()] != '/')
    {
        errno = ENOENT;
        return -1;
    }
    return OpenBelowHost(strDir, strPath.substr(strDir.size() + 1), nFlags, nMode);
}

int StatBelowHost(const std::string& strDir, const std::string& strRel, struct stat& st)
{
    std::string strLast;
    const CUniqueFd oParent(OpenParent(strDir, strRel, strLast));
    if (!oParent.IsOpen())
        return -1;
    return ::fstatat(oParent.Get(), strLast.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

std::string HostPlaceProblem(const std::string& strDir)
{
    if (strDir.empty())
        return "an empty name is no directory";
    struct stat st;
    if (::stat(strDir.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : strDir + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return strDir + " is not a directory";
    const int nFd = ::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nFd < 0)
        return strDir + ": " + std::strerror(errno);
    return ForEachEntry(nFd, [&](int nDirFd, const char* pcName) -> std::string {
        const EKind eKind = KindAt(nDirFd, pcName);
        if (IsTempName(pcName))
            return eKind == EKind::Dir ? std::string(pcName) + " is a directory" : std::string();
        if (IsTopFileName(pcName))
            return KindProblem(pcName, eKind, EKind::File);
        const std::string_view sv = pcName;
        if (sv != "dev" && sv != "mem" && sv != "rdma")
            return std::string(pcName) + " is no file of a simulated host";
        if (std::string str = KindProblem(pcName, eKind, EKind::Dir); !str.empty())
            return str;
        // rdma/ is the software RDMA device's registry: its own names, left as they are.
        return sv == "rdma" ? std::string() : SubdirProblem(nDirFd, pcName);
    });
}

namespace {

/// Digits only, at least one.
bool AllDigits(std::string_view sv)
{
    return !sv.empty() && std::all_of(sv.begin(), sv.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

/// A file of mem/ that qksim itself makes: die<N>.mem, die<N>.pcie.lock, die<N>.mcu.lock,
/// die<N>.core<C>.journal, die<N>.trace<C>.journal and pcie<K>.journal. Other names of the dies'
/// pattern (die7.notes, pcie0.backup) are someone's.
bool IsMadeDieFileName(std::string_view sv)
{
    const auto Rest = [&](std::string_view svStem) -> std::optional<std::string_view> {
        if (!StartsWith(sv, svStem))
            return std::nullopt;
        const size_t nDot = sv.find('.', svStem.size());
        if (nDot == std::string_view::npos || !AllDigits(sv.substr(svStem.size(), nDot - svStem.size())))
            return std::nullopt;
        return sv.substr(nDot + 1);
    };
    if (const auto osvRest = Rest("pcie"))
        return *osvRest == "journal";
    const auto osvRest = Rest("die");
    if (!osvRest)
        return false;
    const std::string_view svRest = *osvRest;
    if (svRest == "mem" || svRest == "pcie.lock" || svRest == "mcu.lock")
        return true;
    for (const std::string_view svKind : {std::string_view("core"), std::string_view("trace")})
    {
        constexpr std::string_view svJournal = ".journal";
        if (StartsWith(svRest, svKind) && svRest.size() > svKind.size() + svJournal.size()
            && svRest.substr(svRest.size() - svJournal.size()) == svJournal
            && AllDigits(svRest.substr(svKind.size(), svRest.size() - svKind.size() - svJournal.size())))
            return true;
    }
    return false;
}

} // namespace

int RemoveDieFiles(const std::string& strDir)
{
    const int nFd = OpenBelowHost(strDir, "mem", O_RDONLY | O_DIRECTORY);
    if (nFd < 0)
        return errno == ENOENT ? 0 : -errno;
    int nRet = 0;
    ForEachEntry(nFd, [&](int nDirFd, const char* pcName) {
        // unlinkat removes a link itself, never what it names.
        if (IsMadeDieFileName(pcName) && ::unlinkat(nDirFd, pcName, 0) != 0 && errno != ENOENT && nRet == 0)
            nRet = -errno;
        return std::string();
    });
    return nRet;
}

} // namespace qktools::sim
