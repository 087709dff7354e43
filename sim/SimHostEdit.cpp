/*
 * Each setter and card change here is an edit of the parsed host.json document, passed as a lambda
 * to CSimHost::UpdateConfig. The lambda returns nothing, so a lookup or parse that fails inside it
 * is carried out in a captured flag, which is turned into an error code only once UpdateConfig
 * itself has succeeded. Plugging and unplugging also bump the card change count, after the edit.
 * The presets touch no host and only fill a description.
 */
#include "SimHostEdit.h"

#include <algorithm>
#include <cerrno>

#include "SimJson.h"

namespace qktools::sim {

namespace {

using rapidjson::Value;

/// Runs fnEdit on card nCard's object under the host's lock; -EINVAL when there is no such card
/// or fnEdit refused (returned false).
template <class F>
int EditCard(CSimHost& oHost, size_t nCard, F&& fnEdit)
{
    bool bDone = false;
    const int nRet = oHost.UpdateConfig([&](CSimConfig& oCfg) {
        auto& oDoc = oCfg.Doc();
        Value& oCards = JsonArray(oDoc, "cards");
        // The position is checked against the array as it stands during the update; one past the
        // end leaves bDone false and so ends as -EINVAL.
        if (nCard < oCards.Size())
            bDone = fnEdit(oCards[static_cast<rapidjson::SizeType>(nCard)], oDoc.GetAllocator());
    });
    return nRet != 0 ? nRet : (bDone ? 0 : -EINVAL);
}

} // namespace

std::optional<T_SIM_HOST_DESC> CardSetPreset(const std::string& strName, uint32_t nCards)
{
    T_SIM_CARD_DESC stKw;
    stKw.eFamily = EBoardFamily::KW100;
    stKw.strCardType = "QK16";
    stKw.nDies = 4;
    T_SIM_HOST_DESC st;
    if (strName == "kw100-4die")
    {
        for (uint32_t i = 0; i < nCards; ++i)
            st.vCards.push_back(stKw);
        return st;
    }
    if (strName == "mixed")
    {
        // The shared KW100 template is cut from four dies to two here. With nCards = 2 the loop
        // yields four cards, KW100, KX100, KW100, KX100.
        stKw.nDies = 2;
        stKw.strCardType = "QK1L";
        T_SIM_CARD_DESC stKx;
        stKx.eFamily = EBoardFamily::KX100;
        stKx.nPciFunctions = 2;
        stKx.nVfs = 1;
        for (uint32_t i = 0; i < nCards; ++i)
        {
            st.vCards.push_back(stKw);
            st.vCards.push_back(stKx);
        }
        return st;
    }
    return std::nullopt;
}

int PlugCard(CSimHost& oHost, const T_SIM_CARD_DESC& stDesc, uint32_t* pnDevId)
{
    uint32_t nDevId = 0;
    const int nRet = oHost.UpdateConfig([&](CSimConfig& oCfg) {
        // Cards with dev_id 0 and 3 give 4: gaps are not refilled, and an empty set gives 0.
        // Choosing the number inside the update keeps two concurrent plugs from taking the same
        // one.
        for (const T_SIM_CARD& tCard : oCfg.Cards())
            nDevId = std::max(nDevId, tCard.nDevId + 1);
        auto& oDoc = oCfg.Doc();
        JsonArray(oDoc, "cards").PushBack(CardDescJson(stDesc, nDevId, oDoc.GetAllocator()), oDoc.GetAllocator());
    });
    if (nRet != 0)
        return nRet;
    // Counted only after the edit succeeded, so a failed plug does not show as a change.
    oHost.BumpCardChangeCount();
    if (pnDevId)
        *pnDevId = nDevId;
    return 0;
}

int UnplugCard(CSimHost& oHost, uint32_t nDevId)
{
    bool bFound = false;
    const int nRet = oHost.UpdateConfig([&](CSimConfig& oCfg) {
        Value& oCards = JsonArray(oCfg.Doc(), "cards");
        for (auto it = oCards.Begin(); it != oCards.End(); ++it)
        {
            if (JsonNum(&*it, "dev_id") == std::optional<uint64_t>(nDevId))
            {
                oCards.Erase(it);
                bFound = true;
                // Erase shifts the later elements, so the loop ends here instead of going on with
                // its iterators; only the first match is removed.
                return;
            }
        }
    });
    if (nRet != 0)
        return nRet;
    if (!bFound)
        return -ENODEV;
    oHost.BumpCardChangeCount();
    return 0;
}

int SetCardJson(CSimHost& oHost, size_t nCard, const std::string& strKey, const std::string& strJson)
{
    return EditCard(oHost, nCard, [&](Value& oCard, JsonAlloc& oAlloc) {
        // Parsing must take the whole text as one JSON value, so "5 x" is refused and the key
        // stays as it was.
        rapidjson::Document oValue(&oAlloc);
        if (oValue.Parse(strJson.c_str()).HasParseError())
            return false;
        JsonSet(oCard, strKey.c_str(), Value(oValue, oAlloc), oAlloc);
        return true;
    });
}

int SetCardNumber(CSimHost& oHost, uint32_t nCard, const char* pcKey, uint64_t nValue)
{
    return EditCard(oHost, nCard, [&](Value& oCard, JsonAlloc& oAlloc) {
        JsonSet(oCard, pcKey, Value(nValue), oAlloc);
        return true;
    });
}

int SetCardString(CSimHost& oHost, uint32_t nCard, const char* pcKey, const std::string& strValue)
{
    return EditCard(oHost, nCard, [&](Value& oCard, JsonAlloc& oAlloc) {
        // Passing the allocator copies the text into the document, which outlives strValue.
        JsonSet(oCard, pcKey, Value(strValue.data(), static_cast<rapidjson::SizeType>(strValue.size()), oAlloc), oAlloc);
        return true;
    });
}

int SetHostJson(CSimHost& oHost, const std::string& strKey, const std::string& strJson)
{
    bool bParsed = false;
    const int nRet = oHost.UpdateConfig([&](CSimConfig& oCfg) {
        auto& oDoc = oCfg.Doc();
        rapidjson::Document oValue(&oDoc.GetAllocator());
        if (oValue.Parse(strJson.c_str()).HasParseError())
            return;
        JsonSet(oDoc, strKey.c_str(), Value(oValue, oDoc.GetAllocator()), oDoc.GetAllocator());
        bParsed = true;
    });
    return nRet != 0 ? nRet : (bParsed ? 0 : -EINVAL);
}

int SetHostValue(CSimHost& oHost, const std::string& strKey, const std::string& strValue)
{
    return oHost.UpdateConfig([&](CSimConfig& oCfg) {
        auto& oDoc = oCfg.Doc();
        auto& oAlloc = oDoc.GetAllocator();
        Value oValue;
        // "12" is stored as a number, while "true" becomes a string here, where SetHostJson would
        // store a boolean.
        if (const auto on = ParseNumber(strValue))
            oValue.SetUint64(*on);
        else
            oValue.SetString(strValue.c_str(), static_cast<rapidjson::SizeType>(strValue.size()), oAlloc);
        JsonSet(oDoc, strKey.c_str(), std::move(oValue), oAlloc);
    });
}

} // namespace qktools::sim
