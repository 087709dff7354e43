#pragma once

#include <cstdint>

#include "device/AicTable.h"
#include "device/ExtDevInfo.h"
#include "driver/DevInfoLayout.h"

namespace qktools {

/// Groups *pnCount driver records into physical cards: one converted record per card in
/// ptExtDevInfo (room for *pnCount records), every die in the slot of its position on the card.
/// Sets *pnCount to the number of cards and *pnDieNum to the dies placed. 0, or -1 without a card.
/// Marks die 0 of every KX100-family driver record as such (die_board_type 1).
int ParseExtDevInfo(qktools_dev_info_t* ptDrvDevInfo, T_EXT_DEV_INFO* ptExtDevInfo, int* pnCount, uint32_t* pnDieNum);

/// Builds the card / package / function table from the first nCount driver records; records
/// of the KW100 family are skipped. 0, or -1 when nothing was found or the placed functions
/// do not add up.
int ParseAicInfo(const qktools_dev_info_t* ptDrvDevInfo, T_AIC_TABLE* ptAicTable, int nCount);

} // namespace qktools
