#pragma once

// Card inventories: the main board's TLV block (begins "Inventory") and a die's flash block.

#include <cstdint>

#include "driver/DevInfoLayout.h"

namespace qktools {

constexpr uint32_t QK_INVENTORY_BLOCK_SIZE = 256;   // a TLV block is never read past this
constexpr uint32_t QK_INVENTORY_ITEMS = 27;          // items the parser walks, numbered from 1
constexpr uint32_t QK_FLASH_INVENTORY_SIZE = 108;

struct __attribute__((packed)) T_INVENTORY_VALUE   // 260 B
{
    uint32_t length;
    char value[256];
};
QK_RECORD_SIZE(T_INVENTORY_VALUE, 260);

/// The parsed TLV block; slot k holds item k, slot 0 stays empty.
struct __attribute__((packed)) T_INVENTORY_RECORD
{
    uint32_t position;            // bytes consumed after block byte 12
    T_INVENTORY_VALUE item[QK_INVENTORY_ITEMS + 1];
};
QK_RECORD_SIZE(T_INVENTORY_RECORD, 7284);

struct __attribute__((packed)) T_FLASH_INVENTORY_RECORD
{
    uint32_t reserved;            // stays 0
    T_INVENTORY_VALUE item[11];   // in the order of gFlashInventoryLayout
};
QK_RECORD_SIZE(T_FLASH_INVENTORY_RECORD, 2864);

struct __attribute__((packed)) T_INVENTORY_ITEM_REQ
{
    char key[32];                 // NUL-terminated key name
    uint32_t length;              // out
    uint32_t reserved;
    char value[256];              // out
};
QK_RECORD_SIZE(T_INVENTORY_ITEM_REQ, 296);

struct __attribute__((packed)) T_INVENTORY_FIELD   // 72 B
{
    uint32_t tag;
    char name[64];
    uint32_t required;
};
QK_RECORD_SIZE(T_INVENTORY_FIELD, 72);

struct T_FLASH_INVENTORY_LAYOUT
{
    const char* name;
    uint32_t offset;
    uint32_t length;
    const char* sample;
};

extern const T_FLASH_INVENTORY_LAYOUT gFlashInventoryLayout[11];
extern const T_INVENTORY_FIELD gInventoryFieldTable[45];
extern const T_INVENTORY_FIELD gInventoryKeyTable[44];

/// Parses a 256-byte TLV block. 0, or -1 for a null pointer or a block that is not a
/// burned inventory. Items that would run past the block's end are left empty.
int qktools_parse_inventory(const void* pvBlock, T_INVENTORY_RECORD* ptRecord);

/// nType 1: TLV block into a T_INVENTORY_RECORD; 0: flash block into a T_FLASH_INVENTORY_RECORD.
/// 0, or -1 on any failure (the output is written only on success).
int qktools_get_inventory(const void* pvBlock, void* pvOut, int nType);

/// One item by key name from a TLV block (nType 1) or a flash block (nType 0). 0 or -1.
int qktools_get_inventory_item(const void* pvBlock, T_INVENTORY_ITEM_REQ* ptItem, int nType);

/// Key-table row whose name is a case-insensitive prefix of the key, or the key of it; row 0 otherwise.
const T_INVENTORY_FIELD* qktools_inventory_field_by_key(const char* pcKey);
int qktools_inventory_index_by_key(const char* pcKey);

/// First display-table row with this tag, or row 0 ("NONE").
const T_INVENTORY_FIELD* qktools_inventory_field_by_tag(uint32_t nTag);

} // namespace qktools
