/*
 * Small file-system helpers over POSIX calls: making directories, walking them, opening files
 * below a held directory and writing them. The openers return either a descriptor the caller then
 * owns or a negative errno with a reason text. While an open is still being checked, a CUniqueFd
 * holds the descriptor, and Release hands it over only on success. Two writers treat a partial
 * write differently: AppendWhole truncates the file back, WriteFileWhole fills a temporary file
 * and renames it. No state is kept between calls.
 */
#include "log/FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "log/LogManager.h"
#include "log/Owners.h"

// Last: it maps basename to the POSIX variant for this file.
#include <libgen.h>

namespace qktools {

namespace {
constexpr size_t kPathBufSize = 512;

void MakeDirIfMissing(const char* pcPath)
{
    // A directory made by another process between the two calls only makes mkdir fail with EEXIST,
    // which is ignored like its other errors.
    if (::access(pcPath, F_OK) != 0)
        ::mkdir(pcPath, 0777);
}

// Recursion depth is bounded: every level adds at least two characters to a path that must fit
// in kPathBufSize, and symbolic links are never followed.
void WalkDir(const char* pcDir, std::vector<std::string>& vecOut, bool& bOpened)
{
    DirPtr pDir(::opendir(pcDir));
    // Set before the early return, so the caller can tell an unopenable directory from an empty
    // one.
    bOpened = pDir != nullptr;
    if (!pDir)
        return;
    char acPath[kPathBufSize];
    while (const dirent* pEntry = ::readdir(pDir.get()))
    {
        const int nLen = std::snprintf(acPath, sizeof acPath, "%s/%s", pcDir, pEntry->d_name);
        // A cut path names some other file (or the directory itself, which would walk forever).
        if (nLen < 0 || static_cast<size_t>(nLen) >= sizeof acPath)
            continue;
        struct stat stInfo;
        // lstat describes the link itself, so a link to a directory is listed as an entry and not
        // entered. An entry that lstat cannot examine is listed too.
        const bool bIsDir = ::lstat(acPath, &stInfo) == 0 && S_ISDIR(stInfo.st_mode);
        if (!bIsDir)
        {
            vecOut.emplace_back(acPath);
            continue;
        }
        // Both are directories and so get this far; entering either would walk the same tree
        // again.
        if (std::strcmp(pEntry->d_name, ".") == 0 || std::strcmp(pEntry->d_name, "..") == 0)
            continue;
        // The inner result is dropped: a subdirectory that cannot be opened is passed over, and
        // only the top directory decides what ListFiles returns.
        bool bInner = false;
        WalkDir(acPath, vecOut, bInner);
    }
}
} // namespace

void GetExeDir(char* pcBuf, int nLen)
{
    if (!pcBuf || nLen <= 0)
        return;
    std::memset(pcBuf, 0, static_cast<size_t>(nLen));
    // readlink writes no terminator; for a target shorter than nLen the zeroed buffer supplies it.
    const ssize_t nRead = ::readlink("/proc/self/exe", pcBuf, static_cast<size_t>(nLen));
    if (nRead <= 0)
    {
        std::memset(pcBuf, 0, static_cast<size_t>(nLen));
        return;
    }
    // Cuts at the last '/': "/usr/bin/tool" becomes "/usr/bin". The scan stops at index 1, so a
    // target directly under the root, such as "/tool", is left whole.
    for (ssize_t i = nRead - 1; i >= 1; --i)
    {
        if (pcBuf[i] == '/')
        {
            pcBuf[i] = '\0';
            return;
        }
    }
    // No '/' past the first byte: the whole target stays, but never unterminated.
    if (nRead == nLen)
        pcBuf[nLen - 1] = '\0';
}

char* GetDirName(char* pcPath)
{
    return ::dirname(pcPath);
}

char* GetBaseName(char* pcPath)
{
    return ::basename(pcPath);
}

bool IsFileExist(const char* pcPath)
{
    return pcPath && ::access(pcPath, F_OK) == 0;
}

int MakeDirs(const char* pcPath)
{
    if (!pcPath || pcPath[0] == '\0')
        return 0;
    char acWork[kPathBufSize] = {};
    // At most 511 characters are copied into a zeroed buffer, so the last byte stays NUL and ends
    // the loop below.
    std::strncpy(acWork, pcPath, sizeof acWork - 1);
    // Each '/' briefly ends the string, so parents are made before children: "/a/b" tries "", then
    // "/a", and the call after the loop makes "/a/b". The empty prefix fails in both access and
    // mkdir and changes nothing.
    for (char* pc = acWork; *pc; ++pc)
    {
        if (*pc != '/')
            continue;
        *pc = '\0';
        MakeDirIfMissing(acWork);
        *pc = '/';
    }
    MakeDirIfMissing(acWork);
    return 0;
}

namespace {

/// Why openat refused a name it was not to follow: a link is named as such, whatever errno says.
std::string RefusalAt(int nDirFd, const std::string& strName, const std::string& strShown, int nErr,
                      const char* pcNotLink)
{
    struct stat st = {};
    if (::fstatat(nDirFd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    {
        // Linux answers ENOTDIR for a link opened with O_DIRECTORY and O_NOFOLLOW together, the
        // same as for a plain file, so only the entry's type tells the two apart.
        if (S_ISLNK(st.st_mode))
            return strShown.empty() ? "a symbolic link, not followed" : strShown + " is a symbolic link, not followed";
        if (pcNotLink && (nErr == ENOTDIR || nErr == ELOOP))
            return strShown.empty() ? pcNotLink : strShown + " " + pcNotLink;
    }
    return std::strerror(nErr);
}

} // namespace

int OpenNamedDir(const std::string& strPath, bool bMake, std::string& strWhy)
{
    CUniqueFd oDir(::open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!oDir.IsOpen() && errno == ENOENT && bMake)
    {
        (void)MakeDirs(strPath.c_str());
        // MakeDirs returns 0 whatever happened, so this second open is what shows whether the
        // directory exists now.
        oDir.Reset(::open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!oDir.IsOpen())
    {
        // Saved first, because later library calls may change errno.
        const int nErr = errno;
        strWhy = std::strerror(nErr);
        return -nErr;
    }
    return oDir.Release();
}

int OpenDirBeneath(int nBaseFd, std::string_view svRel, bool bMake, std::string_view svShownBase, std::string& strWhy)
{
    // Opening "." yields a separate descriptor, so the loop can replace oDir at each level while
    // nBaseFd stays open for its owner.
    CUniqueFd oDir(::openat(nBaseFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!oDir.IsOpen())
    {
        const int nErr = errno;
        strWhy = std::strerror(nErr);
        return -nErr;
    }
    std::string strShown(svShownBase);
    size_t nAt = 0;
    while (nAt < svRel.size())
    {
        size_t nEnd = svRel.find('/', nAt);
        if (nEnd == std::string_view::npos)
            nEnd = svRel.size();
        const std::string strName(svRel.substr(nAt, nEnd - nAt));
        // Steps past the '/'; after the last name nAt is beyond the size, which ends the loop.
        // "a//b/./c" opens a, b and c.
        nAt = nEnd + 1;
        if (strName.empty() || strName == ".")
            continue;
        // Extended before the open, so a refusal names the component that failed: base "logs" with
        // "a/b" failing at b reports "logs/a/b".
        strShown += (strShown.empty() ? "" : "/") + strName;
        int nFd = ::openat(oDir.Get(), strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (nFd < 0 && errno == ENOENT && bMake)
        {
            // EEXIST means another process made the name first. The second open still refuses a
            // link, whoever made the entry. On another mkdirat error nFd stays negative and errno
            // is that of mkdirat.
            if (::mkdirat(oDir.Get(), strName.c_str(), 0777) == 0 || errno == EEXIST)
                nFd = ::openat(oDir.Get(), strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (nFd < 0)
        {
            const int nErr = errno;
            strWhy = RefusalAt(oDir.Get(), strName, strShown, nErr, "is not a directory");
            return -nErr;
        }
        // The parent is given up only now, after the child was opened relative to it.
        oDir.Reset(nFd);
    }
    return oDir.Release();
}

int OpenFileBeneath(int nDirFd, const char* pcName, int nFlags, mode_t nMode, bool bOneName, std::string& strWhy)
{
    CUniqueFd oFd(::openat(nDirFd, pcName, nFlags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, nMode));
    if (!oFd.IsOpen())
    {
        const int nErr = errno;
        // A directory asked for writing fails before it can be looked at: it is no regular file either.
        strWhy = nErr == EISDIR ? "not a regular file" : RefusalAt(nDirFd, pcName, "", nErr, nullptr);
        return -nErr;
    }
    // The type and link count are read from the open descriptor, not from the name, so they
    // describe the very file that will be written even if the name is replaced meanwhile.
    struct stat st = {};
    if (::fstat(oFd.Get(), &st) != 0)
    {
        const int nErr = errno;
        strWhy = std::strerror(nErr);
        return -nErr;
    }
    if (!S_ISREG(st.st_mode))
    {
        strWhy = "not a regular file";
        return -EINVAL;
    }
    if (bOneName && st.st_nlink > 1)
    {
        strWhy = "has other hard links";
        return -EMLINK;
    }
    // F_SETFL replaces the status flags as a set, so they are read first and only O_NONBLOCK is
    // taken out; O_APPEND, for one, must survive.
    const int nOpenFlags = ::fcntl(oFd.Get(), F_GETFL);
    if (nOpenFlags < 0 || ::fcntl(oFd.Get(), F_SETFL, nOpenFlags & ~O_NONBLOCK) != 0)
    {
        const int nErr = errno;
        strWhy = std::strerror(nErr);
        return -nErr;
    }
    return oFd.Release();
}

int OpenRegularAppend(int nDirFd, const char* pcName, std::string& strWhy)
{
    const int nFd = OpenFileBeneath(nDirFd, pcName, O_RDWR | O_APPEND | O_CREAT, 0666, true, strWhy);
    if (nFd == -EMLINK)
        strWhy += ", not written through";
    return nFd;
}

int AppendWhole(int nFd, const void* pData, size_t nLen, off_t nBefore, int& nErr)
{
    const auto* puc = static_cast<const unsigned char*>(pData);
    size_t nLeft = nLen;
    while (nLeft > 0)
    {
        const ssize_t n = ::write(nFd, puc, nLeft);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // A write that returns 0 sets no errno, so EIO stands in. The value is stored before
            // ftruncate can overwrite errno.
            nErr = n < 0 ? errno : EIO;
            // With nLeft still equal to nLen nothing was written and no cut is needed. If nBefore
            // is 1000 and 20 of 50 bytes went out, the file is cut from 1020 back to 1000. This
            // relies on nBefore being the true end of the file.
            if (nLeft < nLen && ::ftruncate(nFd, nBefore) != 0)
                return APPEND_WHOLE_TORN;
            return APPEND_WHOLE_CUT_BACK;
        }
        puc += n;
        nLeft -= static_cast<size_t>(n);
    }
    return 0;
}

int RemoveFile(const char* pcPath)
{
    return pcPath ? std::remove(pcPath) : -1;
}

int RenameFile(const char* pcFrom, const char* pcTo)
{
    return (pcFrom && pcTo) ? std::rename(pcFrom, pcTo) : -1;
}

namespace {

bool WriteAll(int nFd, const void* pData, size_t nLen)
{
    const auto* puc = static_cast<const unsigned char*>(pData);
    while (nLen > 0)
    {
        const ssize_t n = ::write(nFd, puc, nLen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // Callers report through errno, which a write returning 0 leaves unset.
            if (n == 0)
                errno = EIO;
            return false;
        }
        puc += n;
        nLen -= static_cast<size_t>(n);
    }
    return true;
}

/// Creates a new file beside pcPath under a name nobody can have prepared: O_EXCL refuses any
/// existing entry, a link included. The name is left in strTemp.
int CreateBeside(const std::string& strPath, std::string& strTemp)
{
    // The temporary name keeps the target's directory, so the later rename stays in one directory.
    // Without a '/' strDir is empty and the file lands in the current directory.
    const size_t nSlash = strPath.rfind('/');
    const std::string strDir = nSlash == std::string::npos ? std::string() : strPath.substr(0, nSlash + 1);
    // Cut to 200 characters so that the two dots and eight hex digits added below keep the name
    // within the usual limit of 255.
    const std::string strBase = strPath.substr(nSlash == std::string::npos ? 0 : nSlash + 1, 200);
    std::random_device oRandom;
    for (int nTry = 0; nTry < 100; ++nTry)
    {
        char acTag[16];
        std::snprintf(acTag, sizeof acTag, "%08x", static_cast<unsigned>(oRandom()));
        strTemp = strDir + "." + strBase + "." + acTag;
        const int nFd = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Only a name collision is worth another try; other errors go straight back with errno
        // intact.
        if (nFd >= 0 || errno != EEXIST)
            return nFd;
    }
    return -1;
}

} // namespace

int WriteFileWhole(const char* pcPath, const void* pData, size_t nLen)
{
    // Null data is accepted with a length of 0, which makes an empty file.
    if (!pcPath || !*pcPath || (!pData && nLen > 0))
    {
        errno = EINVAL;
        return WRITE_WHOLE_NOT_CREATED;
    }
    struct stat st{};
    // A device must be written in place, as the rename below would put a regular file where it
    // stood. lstat keeps a link to a device out of this branch.
    if (::lstat(pcPath, &st) == 0 && S_ISCHR(st.st_mode))
    {
        CUniqueFd oDev(::open(pcPath, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!oDev.IsOpen())
            return WRITE_WHOLE_NOT_CREATED;
        return WriteAll(oDev.Get(), pData, nLen) ? 0 : WRITE_WHOLE_NOT_WRITTEN;
    }
    std::string strTemp;
    CUniqueFd oFile(CreateBeside(pcPath, strTemp));
    // Returns before the cleanup below: after failed tries strTemp may name a file that belongs to
    // someone else.
    if (!oFile.IsOpen())
        return WRITE_WHOLE_NOT_CREATED;
    // The order matters: write, close, then rename, so pcPath is replaced only after the close has
    // reported no late error. Release before close keeps oFile from closing the descriptor a
    // second time.
    int nRet = 0;
    if (!WriteAll(oFile.Get(), pData, nLen))
        nRet = WRITE_WHOLE_NOT_WRITTEN;
    // Some file systems (NFS, a quota) refuse the bytes only at the close.
    else if (::close(oFile.Release()) != 0)
        nRet = WRITE_WHOLE_NOT_WRITTEN;
    else if (::rename(strTemp.c_str(), pcPath) != 0)
        nRet = WRITE_WHOLE_NOT_CREATED;
    if (nRet != 0)
    {
        // The cleanup calls may change errno, which the caller reads for the reason, so it is put
        // back afterwards.
        const int nErr = errno;
        oFile.Reset(-1);
        ::unlink(strTemp.c_str());
        errno = nErr;
    }
    return nRet;
}

int GetPageSize()
{
    return ::getpagesize();
}

int CheckForeground()
{
    const pid_t nForeground = ::tcgetpgrp(STDIN_FILENO);
    // tcgetpgrp fails when standard input is no terminal, which counts as foreground here.
    if (nForeground == -1)
    {
        LOG_PRINT(DEBUG, "Piped\n");
        return 0;
    }
    // Process groups are compared, not process ids, since a shell puts a whole pipeline into one
    // group.
    if (nForeground == ::getpgrp())
    {
        LOG_PRINT(DEBUG, "foreground\n");
        return 0;
    }
    LOG_PRINT(DEBUG, "background\n");
    return -1;
}

int ListFiles(const char* pcDir, std::vector<std::string>* pvecOut)
{
    if (!pvecOut || !pcDir)
        return -1;
    // Growing the list can throw. Paths appended before that stay in the caller's vector, though
    // the result is -1.
    try
    {
        bool bOpened = false;
        WalkDir(pcDir, *pvecOut, bOpened);
        return bOpened ? 0 : -1;
    }
    catch (const std::exception& e)
    {
        LOG_PRINT(ERROR, "list files under %s: %s\n", pcDir, e.what());
    }
    return -1;
}

} // namespace qktools
