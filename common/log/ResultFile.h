#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qktools {

/// Ensures the directory "json" and gives "json/qktools_res_json_0.json".
std::string ResultJsonFileName();

/// Ensures "json" and opens the fixed result file for appending ("ab"); null on failure.
/// The caller closes the stream.
FILE* OpenResultJsonFile();

/// Measures the open result file and rewinds it.
/// @return 1 when it holds more than 0xFFFFFF bytes, else 0; -1 for no stream or a failed
/// measure. The caller decides what to do with an oversized file.
int CheckResultFileSize(FILE* pFile);

/// The name under which the caller writes its next results; the current file is first
/// moved aside (renamed, no shell) when it has reached maxSize bytes. Empty dir and prefix
/// are set to "json" and "qktools_res_json_" in the caller's strings. Not thread-safe:
/// one process-wide rotation counter.
std::string RotateResultFileName(std::string& strPrefix, std::string& strDir, int nMaxFiles,
                                 const std::string& strFileName, int64_t nMaxSize);

} // namespace qktools
