#pragma once

#include <cstdio>
#include <memory>

#include "packet/task_decode.h"

/// Largest chunk payload the translator reads; a chunk head that declares more ends the parse.
constexpr int DECODE_FILE_CHUNK_MAX = 1048576;

/// Translates a saved log into "decode_<name>" beside it: in a text log the trace-id lines
/// left undecoded are decoded with the dictionary now loaded; a binary log (plain chunk heads
/// and payloads, or raw ring bytes from a page boundary) is decoded record by record.
/// Runs synchronously on the caller's thread.
class CDecodeFileTask : public CDecodeTask
{
public:
    /// nKind 0: text file; any other value: binary file.
    CDecodeFileTask(const char* pcFileName, int nKind);
    ~CDecodeFileTask() override;

    void Init(const char* pcFileName, int nKind);
    void DeInit();
    /// Translates the file; the outcome is GetResult().
    void Run() override;
    /// 0 translated, -1 failed or not run.
    int GetResult() const noexcept { return m_nResult; }

    /// @return 0 done, -1 failed.
    int TranslateFile(const char* pcPath);
    int TranslateFileTxt(const char* pcInput, const char* pcOutput);
    int TranslateFileBin(const char* pcInput, const char* pcOutput);

    /// Writes the line to pOut, its ":[trace_id]:" form decoded when the dictionary knows it.
    /// @return 0, or -1 for no line or a failed write.
    int ParseString(char* pcLine, FILE* pOut);
    /// Decodes the carried bytes followed by nCount new ones, whose first byte lies at
    /// nReadOffset in its ring page; keeps an undecoded tail of up to 4,095 bytes for the next
    /// call. @return 0, or -1 on bad arguments.
    int ParseMemory(const char* pcBytes, int nCount, FILE* pOut, int nReadOffset, int nCoreCode);

private:
    /// Dumps bytes that cannot be decoded into the output, 16 a line.
    void WriteDump(const char* pcBytes, int nCount, FILE* pOut);

    bool m_bInit = false;
    std::unique_ptr<char[]> m_pcCarryBuf;   // carried bytes, then the current chunk
    std::unique_ptr<char[]> m_pcChunkBuf;   // a chunk payload, or a text line
    std::unique_ptr<char[]> m_pcTextBuf;    // decoder output, or a translated line
    std::unique_ptr<char[]> m_pcFileName;
    int m_nKind = 0;
    int m_nResult = -1;
    int m_nCarryLen = 0;
};
