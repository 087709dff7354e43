#pragma once

#include <fmt/printf.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/BackupChain.h"
#include "log/FileUtil.h"
#include "log/Owners.h"

namespace qktools {

/// One log of the collector, in one of three modes: a raw self-rotating byte writer
/// (one per MCU core), an spdlog logger over a rotating text file, or an spdlog
/// console logger. No operation throws into its caller.
class CBrelinLog4Cxx
{
public:
    CBrelinLog4Cxx() = default;
    virtual ~CBrelinLog4Cxx();
    CBrelinLog4Cxx(const CBrelinLog4Cxx&) = delete;
    CBrelinLog4Cxx& operator=(const CBrelinLog4Cxx&) = delete;

    /// Basic-file text logger with 100 MiB / 100 files.
    virtual int Init(const char* pcName, const char* pcFile);
    /// spdlog modes. A logger already initialised, or a null name, is left alone (0).
    /// No file: console logger when bConsole, else nothing. basic 0: rotating text file;
    /// basic non-zero: a text file created afresh. Without a directory opener (SetLogDirOpener)
    /// pcFile is a path the caller names, and spdlog's own sinks open and rotate it by that path:
    /// never a file of the log tree, whose owner always sets the opener. @return 0, or -1 when the file sink
    /// cannot be made ("[ERROR] reason" on standard error; the logger stays uninitialised).
    virtual int Init(const char* pcName, const char* pcFile, int nMaxSize, int nMaxFiles, int nConsole, int nBasic);
    /// Raw mode: max size below 1 means 204,800 bytes, max files below 1 means 1.
    /// A failed open is retried by the next write. pcRoot, a directory that holds pcFile: no
    /// symbolic link below it is followed, to the file or to its directories (null or not holding
    /// the file: the file's own directory). Only a regular file is written.
    virtual void InitRaw(const char* pcFile, int nMaxSize, int nMaxFiles, const char* pcRoot = nullptr);

    /// How a raw logger, or a rotating text logger, reaches its file's directory when a tree's owner
    /// decides it (the directory, made when missing; a descriptor, or -errno with strWhy): the root
    /// and path above are then only the file's name as said. Set before InitRaw or Init; the text
    /// file is then opened when it is first written, and one that cannot be is said, not refused.
    void SetLogDirOpener(LogDirOpener fnOpen) { m_fnDirOpener = std::move(fnOpen); }

    /// The most raw files the loggers of this process hold open at once; below 0, no bound (the
    /// start). A raw logger takes its place with its first open and keeps it across rotations,
    /// until DeInit or an open that fails; an open with no place left fails as with EMFILE.
    static void SetRawFileBound(int64_t nMax) noexcept;
    static int64_t RawFilesHeld() noexcept;

    /// What the raw files hold, so that a raw logger opening a file can tell a record cut short at
    /// its end (a process ended during the write) and cut it away before it appends: appended after
    /// it, the next record would be swallowed by its length. Each record is a whole number of blocks
    /// and begins with its head block; fnLength gives the whole length of the record a head block
    /// begins (0: not a head) and its kind, which every record of one file shares. A file whose first
    /// block is no head is left as it is. Without it (nBlock 0) no tail is checked.
    struct T_RAW_RECORDS
    {
        size_t nBlock = 0;
        size_t nMaxLen = 0;   // the longest record, head included
        std::function<size_t(const uint8_t* pucHead, uint32_t& nKind)> fnLength;
    };
    /// Set before the raw loggers open their files.
    static void SetRawRecords(T_RAW_RECORDS tRecords);

    void InitConsole();
    void DeInit();

    /// All of the bytes or none: a write that fails part-way is cut back, so the file ends
    /// where it ended before and a later write goes on from a whole record.
    /// @return 0 when the bytes are in the file (a rotation that then fails keeps the file
    /// and is retried after the next write), 0 for no data, -1 when none of them is in the
    /// file, or when the rotation after them could not close the file cleanly, so that they
    /// may be lost (LastError tells why).
    int WriteRaw(const void* pvData, int nLen);
    int OpenRaw();
    /// The last whole record of the file as the run before left it, once, before this writer's
    /// first write (the file is opened for it): a run ended between filing a record and the
    /// card learning so gives the next run that record again. @return false when there is none
    /// (an empty or new file, a record already written, or one that cannot be read).
    bool TakeEarlierLast(std::vector<uint8_t>& vOut);
    /// A rotation that cannot move a file stops there and reopens the current file; the next
    /// one goes on from that file, so no backup is removed beyond the oldest, which a rotation
    /// replaces anyway. It is said once on standard error until one succeeds.
    /// @return -1 also when the file was not closed cleanly (LastError tells why).
    int RotateRaw();
    /// @return 0, or -1 when the close said bytes written may not have reached the file (said
    /// on standard error; LastError tells why).
    int CloseRaw();
    /// @return the result of fflush; a failure is said on standard error.
    int Flush();

    /// errno of the last failed open, write, flush or close of the raw file; 0 after a write
    /// that succeeded.
    int LastError() const noexcept { return m_nLastError; }
    /// Why the last open, write, flush or close failed: a refused file says what it is ("a
    /// symbolic link, not followed", "not a regular file"), any other failure its errno's text.
    std::string LastErrorText() const;
    const std::string& GetFileName() const noexcept { return m_strFileName; }

    /// An uninitialised logger (a raw one included) becomes the console logger first.
    void SetLevel(int nLevel);
    int GetLevel() const noexcept { return m_nLevel; }

    /// printf-style message; levels 0..5 as the process-wide logger, 4 and 5 flush.
    template <class... Args>
    void Log(int nLevel, const char* pcFormat, const Args&... args) noexcept
    {
        if (!m_pLogger || !m_bInit || nLevel < m_nLevel)
            return;
        try
        {
            Emit(nLevel, fmt::sprintf(pcFormat, args...));
        }
        catch (...)
        {
            // a log call never throws into its caller; the message is lost
        }
    }

private:
    bool TakeRawPlace() noexcept;
    int OpenRawDir(bool bMake, std::string& strWhy) const;
    void SayNotOpened();
    void GiveRawPlace() noexcept;
    void Emit(int nLevel, const std::string& strText);
    void Publish(const char* pcName);
    int BuildFileLogger(const char* pcName, const char* pcFile, int nMaxSize, int nMaxFiles, int nConsole,
                        int nBasic);

    std::shared_ptr<spdlog::logger> m_pLogger;
    bool m_bInit = false;
    int m_nLevel = 0;
    std::string m_strFileName;
    int64_t m_nSize = 0;   // wider than the limit so a file above 2 GiB still rotates
    int m_nMaxSize = 0;
    int m_nMaxFiles = 0;
    int m_nRaw = 0;
    FilePtr m_pFile;   // written through its descriptor only: no byte waits in its buffer
    int m_nLastError = 0;
    int64_t m_nTornAt = -1;    // a failed write could not be cut back to here: nothing is appended after it
    int64_t m_nEarlierLastAt = -1;   // the run before's last whole record, until the first write
    size_t m_nEarlierLastLen = 0;
    CBackupChain m_oChain;
    bool m_bRawPlace = false;  // holds one of the places SetRawFileBound allows
    bool m_bOpened = false;    // the file was open once: a directory missing later was removed, and is made again
    std::string m_strRoot;     // no link below it is followed; empty: the file's directory
    LogDirOpener m_fnDirOpener;   // set: the only way to the file's directory
    std::string m_strOpenWhy;  // a refused open's own reason; empty: m_nLastError's text
    bool m_bNotOpenedSaid = false;   // "fopen ... failed" is said once until the file opens again
    std::vector<spdlog::sink_ptr> m_vecSinks;
};

} // namespace qktools
