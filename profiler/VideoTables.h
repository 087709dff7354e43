#pragma once

// The four channel tables as data: titles, headings, widths and the record fields they print,
// shared by the physical-function and the virtual-function forms.

#include <cstdint>
#include <string>
#include <vector>

struct T_VIDEO_COLUMN
{
    const char* pcWord;
    int nWidth;
    uint32_t nAt;     // record offset of the signed 32-bit value
    int nVfWidth;     // the value's width in the VF row
};

struct T_VIDEO_TABLE
{
    std::string strTitle;     // the PF title line
    std::string strVfTitle;   // the VF title line
    const char* pcCountText;  // debug count line
    uint32_t nKind;           // eModuleType shown
    uint32_t nBlockAt;        // start of the table's sub-block in the record
    std::vector<T_VIDEO_COLUMN> vecColumns;
};

const T_VIDEO_TABLE& VideoBasicTable();
const T_VIDEO_TABLE& VideoEncodeTable();
const T_VIDEO_TABLE& VideoDecodeTable();
const T_VIDEO_TABLE& VideoRcTable();

/// Title line, then the heading line when a heading word is given.
void PrintVideoHeader(const T_VIDEO_TABLE& t, const char* pcWord, bool bVf);
/// One row from the table's sub-block (pvBlock points at its start); pcBusId for the VF form.
void PrintVideoRow(const T_VIDEO_TABLE& t, int nLabel, const std::string& strId, const char* pcBusId,
                   const void* pvBlock);
/// The same row from the table's values, in column order.
void PrintVideoValues(const T_VIDEO_TABLE& t, int nLabel, const std::string& strId, const char* pcBusId,
                      const int32_t* anValues);
/// "-" for core -1, else its number.
std::string VideoCoreText(int32_t nCore);
/// A channel's ids all within -1..1024.
bool VideoIdsInRange(int32_t nDev, int32_t nDie, int32_t nChn, int32_t nCore);
