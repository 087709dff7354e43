#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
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

/// One conversion of a dictionary text, with the literal text before it.
struct __attribute__((packed)) T_DICT_VAR
{
    int32_t nVarType;                   // @0  E_DICT_VAR_TYPE
    int32_t nVarLen;                    // @4  argument bytes it takes (0 for %s and the tail)
    char szVarText[DICT_TEXT_SIZE];     // @8  literal text before the conversion, NUL-terminated
};
static_assert(sizeof(T_DICT_VAR) == 1033 && std::is_trivially_copyable_v<T_DICT_VAR>, "T_DICT_VAR size");
static_assert(offsetof(T_DICT_VAR, szVarText) == 8, "T_DICT_VAR.szVarText offset");

/// One trace id of the dictionary: its format text and the conversions cut out of it.
struct T_DICT_INFO
{
    int32_t nID = 0;                    // trace id (the map key, taken as u32)
    int32_t nDictLen = 0;               // declared length of the text
    char szDictText[DICT_TEXT_SIZE] = {};
    int32_t nVarNum = 0;                // entries of vecVar
    std::vector<T_DICT_VAR> vecVar;     // in text order
};

using DictMap = std::unordered_map<uint32_t, T_DICT_INFO>;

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

    /// Allocates the line buffer and empties the map. Always true; without a buffer
    /// ParseDict refuses to run.
    bool Init();
    /// Frees the line buffer and empties the map. Always true.
    bool DeInit();

    /// Replaces the dictionary by the file's records. False, with the dictionary unchanged,
    /// for a missing path, a file that cannot be opened, is not a regular file (a device or a
    /// pipe never ends) or is larger than DICT_FILE_MAX; false also when a stop is requested
    /// while it reads. True once the file was read, even when lines were rejected (each is
    /// logged and skipped).
    bool ParseDict(const char* pcFileName);
    /// Why the last ParseDict failed, for the user ("is not a regular file"); empty after success.
    const std::string& GetLastError() const noexcept { return m_strLastError; }

    /// One line (leading space, newline and escapes already handled) into tDictInfo.
    bool ParseDictByBuf(const char* pcBuf, T_DICT_INFO* pDictInfo);
    /// "<id> <length> <text>": the text must have exactly the declared length, at most
    /// DICT_TEXT_SIZE - 1 characters.
    bool ParseHeaderByBuf(const char* pcBuf, T_DICT_INFO* pDictInfo);
    /// Cuts the text into its conversions, appending to vecVar and counting them in nVarNum.
    bool ParseBodyByBuf(const char* pcBuf, int32_t& nVarNum, std::vector<T_DICT_VAR>& vecVar);

    /// Inserts a copy; false when the id is present (the first record stays).
    bool AddDictInfo(const T_DICT_INFO* pDictInfo);
    /// The record of the id, or null. The pointer stays valid until the dictionary is
    /// loaded again or cleared, which happens only while no decoder runs.
    const T_DICT_INFO* GetDictInfo(uint32_t nTraceId);
    bool ClearDictInfo();
    bool IsExist(uint32_t nTraceId);
    bool DelDictInfo(uint32_t nTraceId);
    DictMap& GetDictMap();

    bool PrintDictInfo(const T_DICT_INFO* pDictInfo);
    bool PrintDictMap();

private:
    DictMap m_mapDict;
    std::mutex m_mtxDict;
    std::unique_ptr<char[]> m_pcLineBuf;   // DICT_LINE_BUF_SIZE bytes between Init and DeInit
    std::string m_strLastError;
};
