#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qktools {

/// Writes the running executable's directory (no trailing '/') into pcBuf, cleared first.
/// An unreadable link leaves pcBuf empty; a null pcBuf or nLen <= 0 writes nothing.
/// A target that fills the whole buffer is cut there; the buffer is always terminated.
void GetExeDir(char* pcBuf, int nLen);

/// POSIX dirname/basename: may modify pcPath, and the result may point into it.
char* GetDirName(char* pcPath);
char* GetBaseName(char* pcPath);

/// True when access(pcPath, F_OK) succeeds; false for null.
bool IsFileExist(const char* pcPath);

/// Creates pcPath and every missing parent (mode 0777, umask applies), looking only at its
/// first 511 characters. Always 0: single mkdir failures are not reported, callers test
/// the result with IsFileExist where it matters.
int MakeDirs(const char* pcPath);

/// The one way a directory a user named (the log base, a logger's root) is opened by its path: as it
/// is named, a link there being the user's choice. With bMake it is made when missing, with its missing
/// parents (MakeDirs). Everything below it is reached from the descriptor (OpenDirBeneath,
/// OpenFileBeneath), never by a path. @return a close-on-exec descriptor, or -errno with strWhy.
int OpenNamedDir(const std::string& strPath, bool bMake, std::string& strWhy);

/// How the writer of a log file, raw or text, reaches the directory that holds it when the tree's
/// owner decides it: the directory, made when missing, as a descriptor; or -errno with strWhy.
using LogDirOpener = std::function<int(std::string& strWhy)>;

/// Opens the directory svRel below the open directory nBaseFd one name at a time, never following
/// a symbolic link (whoever may write below the base cannot send a root process elsewhere); with
/// bMake a missing directory is made (mode 0777, umask applies). An empty svRel opens nBaseFd's
/// directory again. @return a close-on-exec descriptor, or -errno with strWhy saying why: "PATH
/// is a symbolic link, not followed", "PATH is not a directory" (PATH: svShownBase, '/' and the
/// names below it), or strerror.
int OpenDirBeneath(int nBaseFd, std::string_view svRel, bool bMake, std::string_view svShownBase, std::string& strWhy);

/// The one way a file below a held directory (a descriptor reached through OpenDirBeneath, or the
/// user-named base itself) is opened: whoever may write there cannot send the process elsewhere. nFlags
/// are the access and creation flags (O_CREAT, O_EXCL, O_APPEND and the like); a symbolic link is never
/// followed, and a FIFO or device is refused without waiting for a peer or becoming the controlling
/// terminal (the open is non-blocking, and the regular file found is then set blocking again). With
/// bOneName a file that has another hard link is refused too: what is written through it would change
/// a file elsewhere. @return a close-on-exec descriptor, or -errno with strWhy saying why: "a symbolic
/// link, not followed", "not a regular file" (-EINVAL, also for a directory), "has other hard links"
/// (-EMLINK), or strerror.
int OpenFileBeneath(int nDirFd, const char* pcName, int nFlags, mode_t nMode, bool bOneName, std::string& strWhy);

/// Opens pcName in the directory nDirFd for reading and appending, made when missing (0666, umask
/// applies), only when it is a regular file of one name (OpenFileBeneath). @return a descriptor, or
/// -errno with strWhy saying why ("a symbolic link, not followed", "not a regular file", "has other
/// hard links, not written through", or strerror).
int OpenRegularAppend(int nDirFd, const char* pcName, std::string& strWhy);

/// Results of AppendWhole.
constexpr int APPEND_WHOLE_CUT_BACK = 1;   // none of the bytes stays: the file ends where it ended
constexpr int APPEND_WHOLE_TORN = 2;       // the cut failed too: the file ends in a record cut short

/// Appends all nLen bytes at pData to nFd, which ends at nBefore; a write cut short part-way is cut
/// back, so a record is in the file whole or not at all (its length would swallow the records written
/// after it). @return 0; APPEND_WHOLE_CUT_BACK or APPEND_WHOLE_TORN with nErr the write's errno.
int AppendWhole(int nFd, const void* pData, size_t nLen, off_t nBefore, int& nErr);

/// -1 for a null path, else the result of remove()/rename() with errno as they set it.
int RemoveFile(const char* pcPath);
int RenameFile(const char* pcFrom, const char* pcTo);

/// Results of WriteFileWhole.
constexpr int WRITE_WHOLE_NOT_CREATED = -1;
constexpr int WRITE_WHOLE_NOT_WRITTEN = -2;

/// Makes pcPath a file of exactly the nLen bytes at pData. They are written under a fresh name in
/// the same directory and renamed onto pcPath once all of them reached the file, so pcPath never
/// holds a cut file and a link there is replaced, never followed: no other file is truncated or
/// written. A character device (/dev/null) is written in place. 0; WRITE_WHOLE_NOT_CREATED when
/// the file could not be made or put in place, WRITE_WHOLE_NOT_WRITTEN when the bytes did not all
/// reach it (a full disk); errno says why, and on failure nothing new is left behind.
int WriteFileWhole(const char* pcPath, const void* pData, size_t nLen);

int GetPageSize();

/// 0 in the terminal's foreground or with no terminal on standard input, -1 in the background.
int CheckForeground();

/// Appends the full path of every non-directory entry below pcDir, recursively, without
/// following symbolic links. 0 when the walk finished; -1 for a null list or an unopenable pcDir.
/// Entries whose path would not fit in 511 characters are skipped, neither listed nor walked.
int ListFiles(const char* pcDir, std::vector<std::string>* pvecOut);

} // namespace qktools
