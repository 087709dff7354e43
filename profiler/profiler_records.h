#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "driver/DevInfoLayout.h"

namespace qktools {
class CDevice;
class CDie;
class CSMI;
} // namespace qktools

/// Chip-family names by board type.
const char* ChipName(uint32_t nType);

/// One die as the profiler sees it: a snapshot of the device model taken at start and after
/// every change of cards. (A program record: it holds shared pointers, so it keeps its natural
/// alignment instead of being packed.)
struct T_DIE_INFO
{
    uint32_t type = 0;       // board type of the die's device: 0 kw100, 1 kx100
    uint32_t dev = 0;        // the device's id
    uint32_t nIndex = 0;     // position in the die list
    uint32_t dieid = 0;
    uint32_t deviceid = 0;
    uint32_t dieindex = 0;
    uint32_t abs_dev = 0;    // bits 8-23 of dieindex
    uint32_t abs_die = 0;    // bits 0-7 of dieindex
    uint8_t bCoreFlag[32] = {};
    uint32_t reserved = 0;
    uint8_t bSelected = 0;
    std::shared_ptr<qktools::CDevice> pDev;
    std::shared_ptr<qktools::CDie> pDie;
    std::shared_ptr<qktools::CSMI> pSmi;
    char cardtype[32] = {};  // 32 characters, no terminator when full: read with FieldText
    char uuid[32] = {};
    char busid[32] = {};
    qktools::qktools_sys_cfg_t tFuncInfo{};   // the die's function record
    uint8_t nCardFlag = 0;
};

/// Card flags (nCardFlag).
constexpr uint8_t CARD_FLAG_NOT_SUPPORT_AI = 1u << 0;
constexpr uint8_t CARD_FLAG_NOT_SUPPORT_GFX = 1u << 1;
constexpr uint8_t CARD_FLAG_QK12 = 1u << 2;

/// Admin dies in the order deviceid << 8 | dieid (signed comparison).
struct T_ADMIN_DIE_ORDER
{
    bool operator()(const std::shared_ptr<T_DIE_INFO>& pA, const std::shared_ptr<T_DIE_INFO>& pB) const
    {
        return static_cast<int32_t>(pA->deviceid << 8 | pA->dieid) < static_cast<int32_t>(pB->deviceid << 8 | pB->dieid);
    }
};

/// One device with its selected dies.
struct T_DEV_INFO
{
    uint32_t type = 1;
    uint32_t dev = 0;
    uint32_t nDieCount = 0;
    uint32_t nDevIndex = 0;
    uint8_t enable = 0;
    std::shared_ptr<qktools::CSMI> pSmi;
    std::shared_ptr<T_DIE_INFO> pFirstDie;
    std::map<const qktools::CSMI*, std::shared_ptr<qktools::CSMI>> mapAdminSmi;
    std::set<std::shared_ptr<T_DIE_INFO>, T_ADMIN_DIE_ORDER> setAdminDie;
    std::vector<std::shared_ptr<T_DIE_INFO>> vecDie;
    char cardtype[32] = {};
    char uuid[32] = {};
    char busid[32] = {};
    char ddrSz[32] = {};
};

/// A text for a table cell: "N/A" for the empty text.
std::string OrNA(const std::string& strText);

/// The device's id as the device model's lookup by device id reads it: the function record's id
/// for a device made from one, else the record's id field when the board type is not 0, else the
/// device's own id word.
uint32_t ProfilerDeviceId(const qktools::CDevice& tDevice);

/// The device's function text. The device-information record carries no such text in this
/// product, so it is empty and every physical function of the kx100 family administers its dies.
std::string DeviceFunctionText(const qktools::CDevice& tDevice);

/// The PF and VF flags of the device's record.
bool IsPhysicalFunction(const qktools::CDevice& tDevice);
bool IsVirtualFunction(const qktools::CDevice& tDevice);
