#pragma once

// The card / package / function table of KX100-family cards: every physical and virtual
// function of a card sits in the slot of its package, function and virtual-function numbers.

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/DevInfoLayout.h"

namespace qktools {

class CDevice;

constexpr uint32_t QK_AIC_MAX_PKG = 4;
constexpr uint32_t QK_AIC_MAX_FN = 4;
constexpr uint32_t QK_AIC_MAX_VF = 7;

/// One function record. The driver record is held only for a placed function, so a table of
/// a few cards does not carry the 128 empty records of every card entry; the function's device
/// shares it.
struct T_FN_DEV_INFO
{
    std::shared_ptr<qktools_dev_info_t> dev_info;   // the function's first 39,964 bytes, rest zero
    std::shared_ptr<CDevice> device;
    uint32_t aic_id = 0;                            // key by which lookups find a KX100-family device
    uint32_t present = 0;                           // 1 once a record was placed
};

struct T_FN_INFO
{
    uint32_t vf_num = 0;
    uint32_t aic_id = 0;
    T_FN_DEV_INFO pf;
    uint32_t has_vf = 0;                            // 1 once a virtual function was placed
    T_FN_DEV_INFO vf[QK_AIC_MAX_VF];
};

struct T_PKG_INFO
{
    uint32_t pkg_id = 0;
    uint32_t dev_fn_num = 0;
    uint32_t pf_num = 0;
    uint32_t vf_num = 0;
    uint32_t aic_id = 0;
    std::shared_ptr<CDevice> device;                // the package's first function, set by Init
    T_FN_INFO fn[QK_AIC_MAX_FN];
};

struct T_AIC_INFO
{
    uint32_t aic_id = 0;
    uint32_t pkg_num = 0;                           // packages that received a record
    uint32_t pf_num = 0;
    uint32_t vf_num = 0;
    uint32_t dev_fn_num = 0;
    std::shared_ptr<CDevice> device;                // the card's first function, set by Init
    T_PKG_INFO pkg[QK_AIC_MAX_PKG];
};

struct T_AIC_TABLE
{
    uint32_t aic_num = 0;                           // card entries of the last parse
    uint32_t reserved = 0;
    uint32_t pf_num = 0;
    uint32_t vf_num = 0;
    uint32_t dev_fn_num = 0;                        // functions placed
    std::vector<T_AIC_INFO> aic_info;
};

} // namespace qktools
