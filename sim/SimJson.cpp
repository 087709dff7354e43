/*
 * Looks settings up in a parsed JSON tree and edits its members. The typed readers all go through
 * one member lookup that accepts a null object, so an absent card passes down as null and comes
 * out as the caller's default. The two writers change the tree in place and expect an object to
 * work on.
 */
#include "SimJson.h"

namespace qktools::sim {

using rapidjson::Value;

std::optional<uint64_t> JsonNumber(const Value& v)
{
    // Non-negative integers are taken here, so the signed branch sees negatives only: -1 becomes
    // 0xFFFFFFFFFFFFFFFF. A value stored as a double, even 2.0, matches no branch and yields
    // nullopt.
    if (v.IsUint64())
        return v.GetUint64();
    if (v.IsInt64())
        return static_cast<uint64_t>(v.GetInt64());
    if (v.IsString())
        return ParseNumber(v.GetString());
    return std::nullopt;
}

const Value* JsonMember(const Value* pObj, const char* pcKey)
{
    if (!pObj || !pObj->IsObject())
        return nullptr;
    const auto it = pObj->FindMember(pcKey);
    return it == pObj->MemberEnd() ? nullptr : &it->value;
}

std::optional<uint64_t> JsonNum(const Value* pObj, const char* pcKey)
{
    const Value* p = JsonMember(pObj, pcKey);
    return p ? JsonNumber(*p) : std::nullopt;
}

uint64_t JsonU64(const Value* pObj, const char* pcKey, uint64_t nDefault)
{
    return JsonNum(pObj, pcKey).value_or(nDefault);
}

int64_t JsonI64(const Value* pObj, const char* pcKey, int64_t nDefault)
{
    const std::optional<uint64_t> on = JsonNum(pObj, pcKey);
    // The cast undoes the two's complement made by JsonNumber, so a stored -1 comes back as -1.
    return on ? static_cast<int64_t>(*on) : nDefault;
}

std::string JsonStr(const Value* pObj, const char* pcKey, const std::string& strDefault)
{
    const Value* p = JsonMember(pObj, pcKey);
    return p && p->IsString() ? std::string(p->GetString(), p->GetStringLength()) : strDefault;
}

bool JsonBool(const Value* pObj, const char* pcKey, bool bDefault)
{
    const Value* p = JsonMember(pObj, pcKey);
    return p && p->IsBool() ? p->GetBool() : bDefault;
}

const Value* CardJson(const CSimConfig& oCfg, size_t nCard)
{
    const Value* pCards = JsonMember(&oCfg.Doc(), "cards");
    // nCard is compared at full width before it is narrowed to rapidjson's 32-bit index.
    if (!pCards || !pCards->IsArray() || nCard >= pCards->Size())
        return nullptr;
    return &(*pCards)[static_cast<rapidjson::SizeType>(nCard)];
}

uint64_t CardNumber(const CSimConfig& oCfg, const T_SIM_DIE& stDie, const char* pcKey, uint64_t nDefault)
{
    return JsonU64(CardJson(oCfg, stDie.nCard), pcKey, nDefault);
}

std::string CardString(const CSimConfig& oCfg, const T_SIM_DIE& stDie, const char* pcKey, const std::string& strDefault)
{
    return JsonStr(CardJson(oCfg, stDie.nCard), pcKey, strDefault);
}

void JsonSet(Value& oObj, const char* pcKey, Value oValue, JsonAlloc& oAlloc)
{
    // Assigning a rapidjson value moves it. The key is copied with oAlloc only when the member is
    // new.
    if (const auto it = oObj.FindMember(pcKey); it != oObj.MemberEnd())
        it->value = oValue;   // in place: host.json keeps its order for whoever reads it
    else
        oObj.AddMember(Value(pcKey, oAlloc), oValue, oAlloc);
}

Value& JsonArray(rapidjson::Document& oDoc, const char* pcKey)
{
    if (!oDoc.HasMember(pcKey) || !oDoc[pcKey].IsArray())
        JsonSet(oDoc, pcKey, Value(rapidjson::kArrayType), oDoc.GetAllocator());
    // Adding another member to the document may move its members, so the reference must not be
    // kept across that.
    return oDoc[pcKey];
}

} // namespace qktools::sim
