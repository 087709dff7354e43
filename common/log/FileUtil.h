#pragma once

#include <string>
#include <vector>

namespace qktools {

/// Raises the core-file limit, soft and hard, to unlimited; a refusal is ignored.
void SetCoreDumpUnlimited();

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

/// -1 for a null path, else the result of remove()/rename() with errno as they set it.
int RemoveFile(const char* pcPath);
int RenameFile(const char* pcFrom, const char* pcTo);

int GetPageSize();

/// 0 in the terminal's foreground or with no terminal on standard input, -1 in the background.
int CheckForeground();

/// Appends the full path of every non-directory entry below pcDir, recursively, without
/// following symbolic links. 0 when the walk finished; -1 for a null list or an unopenable pcDir.
/// Entries whose path would not fit in 511 characters are skipped, neither listed nor walked.
int ListFiles(const char* pcDir, std::vector<std::string>* pvecOut);

} // namespace qktools
