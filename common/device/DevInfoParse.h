#pragma once

#include <cstdint>

#include "device/AicTable.h"
#include "device/ExtDevInfo.h"
#include "driver/DevInfoLayout.h"

namespace qktools {

/// Groups *pnCount driver records into physical cards: one converted record per card in
/// ptExtDevInfo (room for *pnCount records, all zero: a slot no die fills must not read as
/// present), every die in the slot of its position on the card. The caller clears the records,
/// so that memory that comes zeroed (calloc) is not written where nothing is placed.
/// Sets *pnCount to the number of cards and *pnDieNum to the dies placed. 0, or -1 without a card.
/// Card ids (ext_dev_id, die_dev_id) count the KW100-family cards first, then the others.
/// Marks die 0 of every KX100-family driver record as such (die_board_type 1).
int ParseExtDevInfo(qktools_dev_info_t* ptDrvDevInfo, T_EXT_DEV_INFO* ptExtDevInfo, int* pnCount, uint32_t* pnDieNum);

/// Builds the card / package / function table from the first nCount driver records; records
/// of the KW100 family are skipped. Card entry u gets the id nFirstCardId + u (the KW100-family
/// cards of the host take the ids below it), in its entries and in every die of its functions.
/// 0, or -1 when nothing was found or the placed functions do not add up.
int ParseAicInfo(const qktools_dev_info_t* ptDrvDevInfo, T_AIC_TABLE* ptAicTable, int nCount,
                 uint32_t nFirstCardId = 0);

} // namespace qktools
