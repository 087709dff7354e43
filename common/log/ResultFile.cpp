/*
 * Names JSON result files, opens and measures them, and moves full ones aside. One route serves a
 * fixed file in the default directory, opened for appending and measured through its stream. The
 * other measures a file by its path and, once it has reached the caller's limit, renames it so
 * that the returned name is free for a new file. Both create the directory first.
 */
#include "log/ResultFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/LogManager.h"
#include "log/TimeText.h"

namespace qktools {

namespace {
constexpr const char* kpcDefaultDir = "json";
constexpr const char* kpcDefaultPrefix = "qktools_res_json_";
constexpr long kResultFileLimit = 0xFFFFFF;
constexpr off_t kNeverRotatedSize = 0xFFFFF;

int s_nRotation = 0;   // cycles 0 .. maxFiles-1 across every caller, never reset

// One level only; a failure shows in the later open or stat.
void EnsureDir(const std::string& strDir)
{
    if (::access(strDir.c_str(), F_OK) != 0)
        ::mkdir(strDir.c_str(), 0755);
}

// Names come from callers and file names: never through a shell.
int RenameFile(const std::string& strFrom, const std::string& strTo)
{
    return std::rename(strFrom.c_str(), strTo.c_str()) == 0 ? 0 : -errno;
}

// The part after the last '/' up to its first '.'; the whole part when it has no '.'.
std::string Stem(const std::string& strFileName)
{
    const size_t nSlash = strFileName.rfind('/');
    const std::string strLast = nSlash == std::string::npos ? strFileName : strFileName.substr(nSlash + 1);
    return strLast.substr(0, strLast.find('.'));
}
} // namespace

std::string ResultJsonFileName()
{
    EnsureDir(kpcDefaultDir);
    return std::string(kpcDefaultDir) + "/" + kpcDefaultPrefix + "0" + ".json";
}

FILE* OpenResultJsonFile()
{
    return std::fopen(ResultJsonFileName().c_str(), "ab");
}

int CheckResultFileSize(FILE* pFile)
{
    if (!pFile || std::fseek(pFile, 0, SEEK_END) != 0)
        return -1;
    // The position at the end is the size in bytes. The rewind does not redirect an "ab" stream,
    // whose writes still go to the end.
    const long nSize = std::ftell(pFile);
    std::rewind(pFile);
    if (nSize < 0)
        return -1;
    return nSize > kResultFileLimit ? 1 : 0;
}

std::string RotateResultFileName(std::string& strPrefix, std::string& strDir, int nMaxFiles,
                                 const std::string& strFileName, int64_t nMaxSize)
{
    if (strDir.empty())
        strDir = kpcDefaultDir;
    if (strPrefix.empty())
        strPrefix = kpcDefaultPrefix;
    EnsureDir(strDir);

    const std::string strBase = strDir + "/" + strPrefix + "_" + UtcTimeStamp();
    const std::string strCurrent =
        strFileName.empty() ? strBase + "." + std::to_string(s_nRotation) + ".json" : strDir + "/" + strFileName;

    struct stat st = {};
    // A file that stat cannot find needs no rotation and leaves the counter as it is.
    if (::stat(strCurrent.c_str(), &st) != 0 || st.st_size == kNeverRotatedSize || st.st_size < nMaxSize)
        return strCurrent;

    // The counter moves before it is used: from 0 with nMaxFiles 3 the suffixes run 1, 2, 0, 1. An
    // nMaxFiles of 1 or 0 gives 0.
    s_nRotation = s_nRotation < nMaxFiles - 1 ? s_nRotation + 1 : 0;
    const std::string strSuffix = "." + std::to_string(s_nRotation) + ".json";
    const std::string strTarget =
        strFileName.empty() ? strBase + strSuffix : strDir + "/" + Stem(strFileName) + strSuffix;
    // With the counter at 1, "run.json" becomes "run.1.json". rename replaces an existing target,
    // so a reused number drops the older file.
    if (RenameFile(strCurrent, strTarget) != 0)
        LOG_PRINT(ERROR, "Exec cmd failed!\n");
    return strCurrent;
}

} // namespace qktools
