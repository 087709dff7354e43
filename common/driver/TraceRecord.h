#pragma once

// What an MCU writes into its DDR log ring, and the chunk head of the collector's binary log.
// Both sides (the decoder here, a writer of rings such as a simulated MCU) take the layouts
// from this header only. Everything is little-endian; records are copied with memcpy.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

static_assert(std::endian::native == std::endian::little, "trace records are copied as little-endian bytes");

/// Where a record would begin: the rest of the 4 KiB ring page holds no record.
constexpr uint32_t LOG_BLOCKEND_NOLOG_TAG = 0x5A3B96D2;
constexpr uint32_t LOG_RING_PAGE_SIZE = 4096;

constexpr uint8_t LOG_MESSAGE_MARK = '#';
constexpr int LOG_MESSAGE_HEAD_LEN = 8;
constexpr int LOG_MESSAGE_MAX_BODY = 1023;   // the body length has ten bits

/// Record types (bits 3-5 of the attribute byte); 4 to 7 are no record.
enum E_LOG_MESSAGE_TYPE : uint8_t
{
    LOG_MSG_STRING = 0,     // text of 1..1023 bytes, with or without a closing NUL
    LOG_MSG_MEMORY = 1,     // bytes shown as a hex dump
    LOG_MSG_TRACE_ID = 2,   // u32 trace id, then the packed arguments of its dictionary text
    LOG_MSG_POINT = 3,      // exactly two u32 values
};

/// Levels (bits 0-2 of the attribute byte); 4 to 7 are printed as numbers.
enum E_LOG_MESSAGE_LEVEL : uint8_t
{
    LOG_LEVEL_ERR = 0,
    LOG_LEVEL_WARN = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_DEBUG = 3,
};

/// Head of one ring record; the body follows at @8. The next record starts at the end of
/// the body rounded up to a multiple of 4 (LogMessageStride).
///
/// Arguments of a trace-id record, in the order of the conversions of its dictionary text,
/// each starting on a multiple of 4 counted from the first argument byte:
///   %d %x %u (and the %l forms): 4 bytes; %c: the character in a 4-byte slot;
///   %lld %llx %llu: 8 bytes; %f: an f32 in an 8-byte slot;
///   %s: one length byte n (0..255), then n text bytes.
/// The arguments end exactly at the end of the body.
struct __attribute__((packed)) T_LOG_MESSAGE
{
    uint8_t ucMark;       // @0  LOG_MESSAGE_MARK
    uint8_t ucHead;       // @1  printed as three decimal digits
    uint8_t ucAttr;       // @2  bits 0-2 level, 3-5 type, 6-7 the two low bits of the body length
    uint8_t ucLenHigh;    // @3  the eight high bits of the body length
    uint32_t nHeadWord;   // @4  printed as eight hexadecimal digits
};
static_assert(sizeof(T_LOG_MESSAGE) == LOG_MESSAGE_HEAD_LEN && std::is_trivially_copyable_v<T_LOG_MESSAGE>,
              "T_LOG_MESSAGE size");
static_assert(offsetof(T_LOG_MESSAGE, ucAttr) == 2, "T_LOG_MESSAGE.ucAttr offset");
static_assert(offsetof(T_LOG_MESSAGE, nHeadWord) == 4, "T_LOG_MESSAGE.nHeadWord offset");

constexpr int LogMessageLevel(const T_LOG_MESSAGE& tMsg) noexcept
{
    return tMsg.ucAttr & 0x7;
}
constexpr int LogMessageType(const T_LOG_MESSAGE& tMsg) noexcept
{
    return (tMsg.ucAttr >> 3) & 0x7;
}
constexpr int LogMessageBodyLen(const T_LOG_MESSAGE& tMsg) noexcept
{
    return tMsg.ucLenHigh * 4 + (tMsg.ucAttr >> 6);
}
/// Bytes from the start of a record to the start of the next one.
constexpr int LogMessageStride(int nBodyLen) noexcept
{
    return (LOG_MESSAGE_HEAD_LEN + nBodyLen + 3) & ~3;
}

/// The head of a record; the body length is cut to its ten bits.
constexpr T_LOG_MESSAGE MakeLogMessage(uint8_t ucHead, int nLevel, int nType, int nBodyLen, uint32_t nHeadWord) noexcept
{
    T_LOG_MESSAGE tMsg{};
    tMsg.ucMark = LOG_MESSAGE_MARK;
    tMsg.ucHead = ucHead;
    tMsg.ucAttr = static_cast<uint8_t>((nLevel & 0x7) | ((nType & 0x7) << 3) | ((nBodyLen & 0x3) << 6));
    tMsg.ucLenHigh = static_cast<uint8_t>((nBodyLen >> 2) & 0xFF);
    tMsg.nHeadWord = nHeadWord;
    return tMsg;
}

static_assert(LogMessageBodyLen(MakeLogMessage(0, 0, 0, LOG_MESSAGE_MAX_BODY, 0)) == LOG_MESSAGE_MAX_BODY);
static_assert(LogMessageBodyLen(MakeLogMessage(0, 7, 7, 6, 0)) == 6 && LogMessageType(MakeLogMessage(0, 1, 5, 6, 0)) == 5);
static_assert(LogMessageLevel(MakeLogMessage(0, 6, 3, 1023, 0)) == 6);
static_assert(LogMessageStride(5) == 16 && LogMessageStride(8) == 16 && LogMessageStride(0) == 8);

/// Head of one chunk of a core's binary log: the chunk's payload (ring bytes) follows.
struct __attribute__((packed)) T_LOG_CHUNK_HEAD
{
    uint32_t nTag;        // @0   LOG_BLOCKEND_NOLOG_TAG
    uint32_t nCoreCode;   // @4   core id code, zero-extended from u16
    uint32_t nOffset;     // @8   offset of the payload's first byte in its ring page, 0..4095
    uint32_t nDataLen;    // @12  payload bytes, before any padding
};
static_assert(sizeof(T_LOG_CHUNK_HEAD) == 16 && std::is_trivially_copyable_v<T_LOG_CHUNK_HEAD>, "T_LOG_CHUNK_HEAD size");
static_assert(offsetof(T_LOG_CHUNK_HEAD, nOffset) == 8, "T_LOG_CHUNK_HEAD.nOffset offset");
static_assert(offsetof(T_LOG_CHUNK_HEAD, nDataLen) == 12, "T_LOG_CHUNK_HEAD.nDataLen offset");
