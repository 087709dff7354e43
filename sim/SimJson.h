#pragma once

// Reading and writing host.json: the one set of accessors the simulator uses. Reads never throw: a
// missing object or key, or a value of another kind, gives the default. A number may be written
// as an unsigned or signed integer (a negative one as its two's complement) or as a number text
// ("0xA11E", "41246").

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "SimConfig.h"

namespace qktools::sim {

using JsonAlloc = rapidjson::Document::AllocatorType;

/// The value itself as a number, or nullopt.
std::optional<uint64_t> JsonNumber(const rapidjson::Value& v);
/// The value of pcKey in the object *pObj, or null.
const rapidjson::Value* JsonMember(const rapidjson::Value* pObj, const char* pcKey);

std::optional<uint64_t> JsonNum(const rapidjson::Value* pObj, const char* pcKey);
uint64_t JsonU64(const rapidjson::Value* pObj, const char* pcKey, uint64_t nDefault);
int64_t JsonI64(const rapidjson::Value* pObj, const char* pcKey, int64_t nDefault);
std::string JsonStr(const rapidjson::Value* pObj, const char* pcKey, const std::string& strDefault);
bool JsonBool(const rapidjson::Value* pObj, const char* pcKey, bool bDefault);

/// Card nCard's object (its position in host.json), or null.
const rapidjson::Value* CardJson(const CSimConfig& oCfg, size_t nCard);
/// A setting of the die's card: a number (default when absent) or a text.
uint64_t CardNumber(const CSimConfig& oCfg, const T_SIM_DIE& stDie, const char* pcKey, uint64_t nDefault);
std::string CardString(const CSimConfig& oCfg, const T_SIM_DIE& stDie, const char* pcKey, const std::string& strDefault);

/// Sets pcKey of the object oObj to oValue (moved in), replacing what it held.
void JsonSet(rapidjson::Value& oObj, const char* pcKey, rapidjson::Value oValue, JsonAlloc& oAlloc);
/// The array member pcKey of the document, made an empty array when missing or of another kind.
rapidjson::Value& JsonArray(rapidjson::Document& oDoc, const char* pcKey);

} // namespace qktools::sim
