#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "log/Singleton.h"

/// Room of a dictionary text or a literal stretch, its NUL included.
constexpr int DICT_TEXT_SIZE = 1025;
/// Longest line the loader reads, newline included; the buffer has a few bytes of slack.
constexpr int DICT_LINE_LEN = 4096;
constexpr int DICT_LINE_BUF_SIZE = 4100;
/// A number token of a dictionary head holds at most DICT_TOKEN_SIZE - 1 characters.
constexpr int DICT_TOKEN_SIZE = 32;
/// A dictionary file larger than this is refused: its read is bounded whatever the file.
constexpr long DICT_FILE_MAX = 64L << 20;

/// What a conversion of a dictionary text takes from a trace record's arguments.
enum E_DICT_VAR_TYPE : int32_t
{
    DICT_VAR_INT = 0,        // %d %ld: i32
    DICT_VAR_HEX = 1,        // %x %X %lx %lX: i32
    DICT_VAR_UINT = 2,       // %u %lu: u32
    DICT_VAR_CHAR = 3,       // %c: one character in a 4-byte slot
    DICT_VAR_LONGLONG = 4,   // %lld: i64
    DICT_VAR_LONGHEX = 5,    // %llx %llX: i64
    DICT_VAR_ULONGLONG = 6,  // %llu: u64
    DICT_VAR_FLOAT = 7,      // %f: f32 in an 8-byte slot
    DICT_VAR_STRING = 8,     // %s: length byte and text
    DICT_VAR_TAIL = 9,       // no conversion: the literal text after the last one
};

/// One conversion of a dictionary text. The literal text before it is nTextLen characters of the
/// record's text from nTextAt: a dictionary of millions of records keeps every text once.
struct T_DICT_VAR
{
    int16_t nVarType;    // E_DICT_VAR_TYPE
    int16_t nVarLen;     // argument bytes it takes (0 for %s and the tail)
    uint16_t nTextAt;    // literal text before the conversion, within the record's text
    uint16_t nTextLen;
};
static_assert(sizeof(T_DICT_VAR) == 8 && std::is_trivially_copyable_v<T_DICT_VAR>, "T_DICT_VAR size");
static_assert(DICT_TEXT_SIZE - 1 <= UINT16_MAX, "a literal's place fits T_DICT_VAR");

/// One trace id of the dictionary: its format text and the conversions cut out of it. Texts and
/// variables belong to the dictionary that made the record (see CDictInfoOper::ParseDictByBuf).
struct T_DICT_INFO
{
    int32_t nID = 0;                        // trace id (the map key, taken as u32)
    int32_t nDictLen = 0;                   // declared length of the text
    const char* szDictText = "";            // nDictLen characters, NUL-terminated
    int32_t nVarNum = 0;                    // entries of vecVar
    std::span<const T_DICT_VAR> vecVar;     // in text order
};

/// The literal text before a conversion of the record.
inline std::string_view DictVarText(const T_DICT_INFO& tInfo, const T_DICT_VAR& tVar)
{
    return std::string_view(tInfo.szDictText + tVar.nTextAt, tVar.nTextLen);
}

/// Maps a character that follows a backslash to its control character (a -> 7, n -> 10, ...);
/// any other character is returned unchanged.
char EscapeToCtrlChar(char c);

/// The trace dictionary: format texts by trace id, loaded from a text file of one
/// "<id> <length> <text>" record per line. Loaded before the decoders run and not changed
/// while they read it.
class CDictInfoOper : public qktools::CSingleton<CDictInfoOper>
{
public:
    CDictInfoOper();
    ~CDictInfoOper() override;

    /// Allocates the line buffer and empties the map. True, also without a buffer (ParseDict
    /// then refuses to run); false after an exception, which is logged.
    bool Init();
    /// Frees the line buffer and empties the map. True; false after an exception, which is logged.
    bool DeInit();

    /// Replaces the dictionary by the file's records. False, with the dictionary unchanged,
    /// for a missing path, a file that cannot be opened, is not a regular file (a device or a
    /// pipe never ends) or is larger than DICT_FILE_MAX. False with the dictionary empty when
    /// the file cannot be read to its end or its records do not fit in memory (never a part of
    /// it), or when a stop is requested while it reads. True once the file was read, even when
    /// lines were rejected (each is logged and skipped).
    bool ParseDict(const char* pcFileName);
    /// Why the last ParseDict failed, for the user ("is not a regular file"); empty after success.
    const std::string& GetLastError() const noexcept { return m_strLastError; }
    /// Whether the last ParseDict failed for want of memory.
    bool IsOutOfMemory() const noexcept { return m_bOutOfMemory; }

    /// One line (leading space, newline and escapes already handled) into the record. Its text
    /// and variables stay valid until the next parse of a line.
    bool ParseDictByBuf(const char* pcBuf, T_DICT_INFO* pDictInfo);
    /// "<id> <length> <text>": the text must have exactly the declared length, at most
    /// DICT_TEXT_SIZE - 1 characters.
    bool ParseHeaderByBuf(const char* pcBuf, T_DICT_INFO* pDictInfo);
    /// Cuts the text into its conversions, appending to vecVar and counting them in nVarNum.
    bool ParseBodyByBuf(const char* pcBuf, int32_t& nVarNum, std::vector<T_DICT_VAR>& vecVar);

    /// Inserts a copy; false when the id is present (the first record stays) or memory ran out.
    bool AddDictInfo(const T_DICT_INFO* pDictInfo);
    /// The record of the id, or null. The pointer stays valid until the dictionary is
    /// loaded again or cleared, which happens only while no decoder runs.
    const T_DICT_INFO* GetDictInfo(uint32_t nTraceId);
    bool ClearDictInfo();
    bool IsExist(uint32_t nTraceId);
    /// Records in the dictionary.
    size_t Size();
    /// Erases the id's record if there is one; always true.
    bool DelDictInfo(uint32_t nTraceId);
    /// The records by id, as they stand now; the pointers live as GetDictInfo's do.
    std::map<uint32_t, const T_DICT_INFO*> GetDictMap();

    bool PrintDictInfo(const T_DICT_INFO* pDictInfo);
    bool PrintDictMap();

protected:
    /// Storage for texts and variables, taken in blocks; throws std::bad_alloc when there is none.
    /// The threads that read a large file call it one at a time.
    virtual std::unique_ptr<char[]> NewBlock(size_t nBytes);
    /// pread(2) of the file; the readers of a large file call it side by side.
    virtual ssize_t ReadAt(int nFd, char* pcBuf, size_t nBytes, uint64_t nAt);

private:
    /// Records and their texts as one reader made them, in file order.
    struct T_STORE
    {
        // Records in blocks of their own, never moved: GetDictInfo hands out their addresses.
        std::vector<std::unique_ptr<char[]>> vecRecordBlocks;
        std::vector<size_t> vecRecordFill;            // records in each block; only a reader's last is short
        size_t nRecords = 0;
        std::vector<std::unique_ptr<char[]>> vecBlocks;   // texts and variables
        size_t nBlockFree = 0;                        // bytes left at the end of the last block
    };
    /// One reader of the lines that begin in a stretch of the file, with its own scratch and result.
    struct T_PART
    {
        uint64_t nBegin = 0;                          // lines that begin in [nBegin, nEnd) are this part's
        uint64_t nEnd = 0;
        T_STORE oStore;
        std::vector<uint64_t> vecSlots;               // index of oStore: an id defined again takes no room
        std::string astrText[2];                      // scratch of the line parsed last and of the one before
        std::vector<T_DICT_VAR> avecVars[2];
        unsigned nScratch = 0;                        // the scratch of the next line
        T_DICT_INFO tPending;                         // parsed, in the other scratch, not yet kept
        bool bPending = false;
        bool bInOrder = false;                        // each line kept before the next is parsed: messages in file order
        std::string strError;                         // empty: read whole
        bool bOutOfMemory = false;
    };

    /// The number of the record of the id, or -1. Caller holds m_mtxDict.
    int64_t Find(uint32_t nTraceId) const;
    /// Adds a copy of the record unless its id is present. Caller holds m_mtxDict. Throws
    /// std::bad_alloc when memory runs out, leaving the dictionary as it was.
    bool Insert(const T_DICT_INFO& tInfo);
    /// Stores a copy of the record in oStore, not indexed; its number there.
    size_t Append(T_STORE& oStore, const T_DICT_INFO& tInfo);
    /// Indexes the records of a part's index, numbered from nFirstRecord on, in the index, which has
    /// room for them. A record whose id an earlier one has is erased: the first definition wins.
    /// Caller holds m_mtxDict.
    void IndexPart(const std::vector<uint64_t>& vecPartSlots, size_t nFirstRecord);
    /// Enters the record in a free slot of the index. Caller holds m_mtxDict.
    void Place(uint32_t nTraceId, size_t nRecord);
    /// nBytes of oStore's block storage aligned for T_DICT_VAR.
    char* Take(T_STORE& oStore, size_t nBytes);
    /// A block from NewBlock, one caller at a time: the readers of a file run side by side.
    std::unique_ptr<char[]> LockedNewBlock(size_t nBytes);
    void Clear();
    /// Reads the open file of nSize bytes into the dictionary; false when it stops short.
    bool ReadLines(int nFd, uint64_t nSize);
    /// Reads the lines of tPart's stretch into its store; false, with its error, when it stops short.
    bool ReadPart(int nFd, T_PART& tPart);
    void ParseLine(std::string& strLine, bool bNewline, T_PART& tPart);
    /// Stores the record in tPart unless the part has its id already.
    void Keep(T_PART& tPart, const T_DICT_INFO& tDictInfo);
    /// Keeps tPart's pending record, if any; true.
    bool KeepPending(T_PART& tPart);
    bool ParseRecord(const char* pcBuf, T_DICT_INFO* pDictInfo, std::string& strText, std::vector<T_DICT_VAR>& vecVars);
    bool ParseHeader(const char* pcBuf, T_DICT_INFO* pDictInfo, std::string& strText);
    /// Calls fn(record number) for every record, in file order. Caller holds m_mtxDict.
    template <class F>
    void ForEachRecord(F&& fn) const;

    /// Record n of the dictionary. Caller holds m_mtxDict.
    T_DICT_INFO& Record(size_t n) const;

    T_STORE m_oStore;
    size_t m_nErased = 0;                         // records DelDictInfo marked (text null)
    std::vector<uint64_t> m_vecSlots;             // open-addressed index: id, record number + 1 (0 free)
    std::mutex m_mtxDict;
    std::mutex m_mtxNewBlock;
    std::unique_ptr<char[]> m_pcLineBuf;          // DICT_LINE_BUF_SIZE bytes between Init and DeInit
    std::string m_strScratchText;                 // the text of the line parsed last
    std::vector<T_DICT_VAR> m_vecScratchVars;     // its variables
    std::string m_strLastError;
    bool m_bOutOfMemory = false;
};
