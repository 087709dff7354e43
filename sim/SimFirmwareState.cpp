// What the simulated die firmware keeps between messages (clocks, setter values, registers) and the
// card settings that shape its answers.

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "SimFirmware.h"
#include "SimJson.h"
#include "SimVideoLoad.h"
#include "driver/VideoMcuCounters.h"
#include "driver/SmiCommands.h"

namespace qktools::sim {

namespace {

using rapidjson::Value;

// ReadState and WriteState take offsets relative to this base, so callers pass offsetof values of
// T_SIM_FW_STATE and not card addresses.
constexpr uint64_t kStateAt = QK_SIM_DRV_AT + QK_SIM_DRV_FIRMWARE;

/// Clocks of a fresh card in Hz, slot by slot as the family's clock names list them.
constexpr std::array<uint64_t, QK_CLOCKS_KW100> kanKw100Clocks = {
    1000000000, 835000000, 1000000000, 850000000, 650000000, 900000000,
    800000000,  700000000, 1000000000, 100000000, 200000000, 500000000};
// The order of the values is the slot order. An initialiser with too few values still compiles and
// leaves the last slots at 0 Hz.
constexpr std::array<uint64_t, QK_CLOCKS_KX100> kanKx100Clocks = {
    1000000000, 1000000000, 1000000000, 800000000, 1100000000, 100000000, 1000000000, 1050000000, 800000000,
    900000000,  100000000,  500000000,  1000000000, 200000000, 156250000, 100000000, 12288000,   12288000,
    24000000,   100000000,  270000000,  148500000,  1000000000, 148500000, 835000000};
// The video counters of the share memory run at the clocks this list reports.
static_assert(kanKx100Clocks[kKx100VideoClocks.nEclk] == QK_SIM_VIDEO_ENC_HZ &&
                  kanKx100Clocks[kKx100VideoClocks.nDclk] == QK_SIM_VIDEO_DEC_HZ &&
                  kanKx100Clocks[kKx100VideoClocks.nVclk] == QK_SIM_VIDEO_REF_HZ,
              "video counter clocks agree with the firmware's clock list");

// Returns 0 or -errno; -EIO stands for a die whose memory file could not be opened.
int ReadState(CSimHost& oHost, const T_SIM_DIE& stDie, uint64_t nOffset, void* pv, size_t nLen)
{
    CSimDieMemory* pMem = oHost.DieMemory(stDie.nSeq);
    return pMem ? pMem->Read(kStateAt + nOffset, pv, nLen) : -EIO;
}

int WriteState(CSimHost& oHost, const T_SIM_DIE& stDie, uint64_t nOffset, const void* pv, size_t nLen)
{
    CSimDieMemory* pMem = oHost.DieMemory(stDie.nSeq);
    return pMem ? pMem->Write(kStateAt + nOffset, pv, nLen) : -EIO;
}

// The offset is relative to the state, not to the card. With 264 bytes before the slots and 4112
// bytes per slot, slot 2 starts at 264 + 2 * 4112 = 8488.
uint64_t SetterAt(uint32_t nSlot)
{
    return offsetof(T_SIM_FW_STATE, astSetter) + static_cast<uint64_t>(nSlot) * sizeof(T_SIM_FW_SETTER);
}

// Callers check nAddr against the register file first: ReadCard checks against the whole card
// space, so an address past 4 GiB could reach what lies behind the registers.
int ReadRaw(CSimHost& oHost, const T_SIM_DIE& stDie, uint64_t nAddr, void* pv, size_t nLen)
{
    return oHost.ReadCard(stDie, QK_SIM_REG_FILE_AT + nAddr, pv, nLen);
}

int WriteRaw(CSimHost& oHost, const T_SIM_DIE& stDie, uint64_t nAddr, const void* pv, size_t nLen)
{
    return oHost.WriteCard(stDie, QK_SIM_REG_FILE_AT + nAddr, pv, nLen);
}

uint32_t ReadWord(CSimHost& oHost, const T_SIM_DIE& stDie, uint64_t nAddr)
{
    // The read's result is dropped, so the zero keeps the returned word from being indeterminate
    // when the read fails.
    uint32_t n = 0;
    ReadRaw(oHost, stDie, nAddr, &n, sizeof n);
    return n;
}

// Stores the word directly without going through AfterWrite, so the registers a controller sets
// itself do not trigger further effects.
void WriteWord(CSimHost& oHost, const T_SIM_DIE& stDie, uint64_t nAddr, uint32_t nValue)
{
    WriteRaw(oHost, stDie, nAddr, &nValue, sizeof nValue);
}

std::optional<uint32_t> StuckValue(const CSimConfig& oCfg, const T_SIM_DIE& stDie, uint64_t nAddr)
{
    const Value* pList = JsonMember(CardJson(oCfg, stDie.nCard), "stuck_registers");
    if (!pList || !pList->IsArray())
        return std::nullopt;
    // The first entry with this address wins, and one without a "value" reads as 1. ReadRegisters
    // asks for word-aligned addresses, so an entry whose "addr" is no multiple of 4 has no effect.
    for (const Value& o : pList->GetArray())
        if (JsonNum(&o, "addr") == std::optional<uint64_t>(nAddr))
            return static_cast<uint32_t>(JsonU64(&o, "value", 1));
    return std::nullopt;
}

uint32_t ModeRegister(const CSimConfig& oCfg, const T_SIM_DIE& stDie, uint32_t nMc, uint32_t nRank, uint32_t nMr)
{
    if (const Value* pList = JsonMember(CardJson(oCfg, stDie.nCard), "mode_registers"); pList && pList->IsArray())
    {
        // The first match wins, so an entry for one rank or controller must stand before a general
        // one for the same mode register.
        for (const Value& o : pList->GetArray())
        {
            // An entry without "mr" yields a 64-bit value that no 32-bit register number equals,
            // so it is skipped.
            if (JsonU64(&o, "mr", ~0ULL) != nMr)
                continue;
            // A missing "mc" or "rank" defaults to the one asked for and so matches: {"mr": 5,
            // "value": 3} answers for MR5 of all ranks and controllers.
            if (JsonU64(&o, "mc", nMc) != nMc || JsonU64(&o, "rank", nRank) != nRank)
                continue;
            return static_cast<uint32_t>(JsonU64(&o, "value", 0));
        }
    }
    return nMr == 8 ? 0x10 : 0;   // MR8: 8 Gb, x16
}

/// The controller and offset of an address inside a memory-controller window.
bool McWindowOf(uint64_t nAddr, uint32_t& nMc, uint32_t& nOffset)
{
    for (uint32_t n = 0; n < QK_MC_COUNT; ++n)
    {
        const uint64_t nBase = McWindowBase(n);
        // Each window spans 4 MiB. Outside all of them the function returns false and leaves nMc
        // and nOffset as they were.
        if (nAddr >= nBase && nAddr < nBase + (1u << 22))
        {
            nMc = n;
            nOffset = static_cast<uint32_t>(nAddr - nBase);
            return true;
        }
    }
    return false;
}

/// What a controller does with a command word: a write to the mode-register command makes the
/// controller busy (until its busy flag is read once) and, with the start bit, puts the mode register
/// asked for into the result; a step trigger of 1 completes the step at once, 0 clears it.
void AfterWrite(CSimHost& oHost, const CSimConfig& oCfg, const T_SIM_DIE& stDie, uint64_t nAddr, uint32_t nValue)
{
    uint32_t nMc = 0;
    uint32_t nOffset = 0;
    if (!McWindowOf(nAddr, nMc, nOffset))
        return;
    const uint64_t nBase = McWindowBase(nMc);
    if (nOffset == QK_MC_MR_COMMAND)
    {
        WriteWord(oHost, stDie, nBase + QK_MC_MR_BUSY, 1);
        if (nValue & QK_MC_MR_START)
        {
            // Bits 4 to 7 select the rank counted from 1, with 0 also meaning rank 0: selectors 0
            // and 1 give rank 0, selector 3 gives rank 2.
            const uint32_t nSelector = (nValue >> 4) & 0xF;
            const uint32_t nRank = nSelector == 0 ? 0 : nSelector - 1;
            // The number comes from bits 8 to 15 of its own register, so it must be stored before
            // the command takes effect: 0x0800 there asks for MR8.
            const uint32_t nMr = (ReadWord(oHost, stDie, nBase + QK_MC_MR_NUMBER) >> 8) & 0xFF;
            WriteWord(oHost, stDie, nBase + QK_MC_MR_RESULT, ModeRegister(oCfg, stDie, nMc, nRank, nMr));
        }
    }
    else if (nOffset == QK_MC_STEP_TRIGGER)
        WriteWord(oHost, stDie, nBase + QK_MC_STEP_DONE, nValue & 1);
}

} // namespace

std::vector<uint64_t> DieClocks(CSimHost& oHost, const T_SIM_DIE& stDie)
{
    const EBoardFamily e = stDie.eFamily;
    std::vector<uint64_t> v;
    // Any family other than KX100 gets the KW100 list. The length chosen here is also the number
    // of slots read from and written to the state.
    if (e == EBoardFamily::KX100)
        v.assign(kanKx100Clocks.begin(), kanKx100Clocks.end());
    else
        v.assign(kanKw100Clocks.begin(), kanKw100Clocks.end());
    uint32_t nSet = 0;
    if (ReadState(oHost, stDie, offsetof(T_SIM_FW_STATE, nClocksSet), &nSet, sizeof nSet) == 0 && nSet == 1)
        ReadState(oHost, stDie, offsetof(T_SIM_FW_STATE, anClock), v.data(), v.size() * sizeof(uint64_t));
    return v;
}

int SetDieClocks(CSimHost& oHost, const T_SIM_DIE& stDie, const std::vector<uint64_t>& vClocks)
{
    // Starts from the clocks in force because nClocksSet switches the whole list: with two values
    // given, the slots from 2 on must be stored with what they showed before.
    std::vector<uint64_t> v = DieClocks(oHost, stDie);
    if (vClocks.size() > v.size())
        return -EINVAL;
    std::copy(vClocks.begin(), vClocks.end(), v.begin());
    if (const int nRet = WriteState(oHost, stDie, offsetof(T_SIM_FW_STATE, anClock), v.data(),
                                    v.size() * sizeof(uint64_t));
        nRet != 0)
        return nRet;
    // The flag is written after the clocks, so on a die still using its defaults a failed clock
    // write leaves those defaults in force.
    const uint32_t nSet = 1;
    return WriteState(oHost, stDie, offsetof(T_SIM_FW_STATE, nClocksSet), &nSet, sizeof nSet);
}

// A command has one slot whatever its unit, so nUnit tells which unit was addressed last. A failed
// read also gives nullopt, the same as a command that was not sent.
std::optional<T_SIM_FW_SETTER> FirmwareSetter(CSimHost& oHost, const T_SIM_DIE& stDie, uint8_t nCmd)
{
    for (uint32_t k = 0; k < QK_SIM_FW_SETTERS; ++k)
    {
        // These are the first four fields of T_SIM_FW_SETTER in order: nCmd, nUnit, nLen, nWrites.
        // Reordering the struct breaks the indices here and in RememberSetter. Reading just the
        // head spares the 4096 data bytes of slots that do not match.
        uint32_t anHead[4] = {};
        if (ReadState(oHost, stDie, SetterAt(k), anHead, sizeof anHead) != 0)
            return std::nullopt;
        if (anHead[3] == 0)
            return std::nullopt;   // slots fill in order: the first unused one ends the search
        if (anHead[0] != nCmd)
            continue;
        auto p = std::make_unique<T_SIM_FW_SETTER>();
        if (ReadState(oHost, stDie, SetterAt(k), p.get(), sizeof *p) != 0)
            return std::nullopt;
        return *p;
    }
    return std::nullopt;
}

int RememberSetter(CSimHost& oHost, const T_SIM_DIE& stDie, uint8_t nCmd, uint32_t nUnit, uint64_t nOffset,
                   const uint8_t* pbData, uint32_t nLen)
{
    for (uint32_t k = 0; k < QK_SIM_FW_SETTERS; ++k)
    {
        uint32_t anHead[4] = {};
        if (const int nRet = ReadState(oHost, stDie, SetterAt(k), anHead, sizeof anHead); nRet != 0)
            return nRet;
        // Stops at the command's own slot or the first unused one. Slots are not released here,
        // which keeps them filled without gaps as FirmwareSetter's search expects.
        if (anHead[3] != 0 && anHead[0] != nCmd)
            continue;
        // The first block of a message (offset 0) starts the value afresh.
        if (nOffset == 0)
            anHead[2] = 0;
        // Bytes past the slot's 4096 are dropped without an error: a block of 200 bytes at offset
        // 4000 ends at 4096 and stores 96.
        const uint64_t nEnd = std::min<uint64_t>(nOffset + nLen, QK_SIM_FW_SETTER_BYTES);
        if (nOffset < nEnd)
        {
            if (const int nRet = WriteState(oHost, stDie, SetterAt(k) + offsetof(T_SIM_FW_SETTER, abData) + nOffset,
                                            pbData, nEnd - nOffset);
                nRet != 0)
                return nRet;
        }
        // The head follows the data, so a failed data write does not claim a new slot. Bytes of a
        // longer earlier payload stay in abData, which makes nLen the limit for readers.
        anHead[0] = nCmd;
        anHead[1] = nUnit;
        anHead[2] = std::max<uint32_t>(anHead[2], static_cast<uint32_t>(nEnd));
        ++anHead[3];
        return WriteState(oHost, stDie, SetterAt(k), anHead, sizeof anHead);
    }
    return -ENOSPC;
}

int ReadRegisters(CSimHost& oHost, const CSimConfig& oCfg, const T_SIM_DIE& stDie, uint64_t nAddr, uint8_t* pbOut,
                  uint32_t nLen)
{
    // The first test keeps the subtraction from wrapping. At 0xFFFFFFFC a length of 4 passes and 8
    // gives -EFAULT.
    if (nAddr >= QK_SIM_REG_FILE_SIZE || nLen > QK_SIM_REG_FILE_SIZE - nAddr)
        return -EFAULT;
    if (const int nRet = ReadRaw(oHost, stDie, nAddr, pbOut, nLen); nRet != 0)
        return nRet;
    // Stuck values and the busy flag apply to whole aligned words. An unaligned address gets the
    // stored bytes as they are, and so do the last two bytes of a 10-byte read.
    for (uint32_t i = 0; nAddr % 4 == 0 && i + 4 <= nLen; i += 4)
    {
        const uint64_t nWordAddr = nAddr + i;
        if (const auto onStuck = StuckValue(oCfg, stDie, nWordAddr))
        {
            // The stuck value replaces the answer, not the stored word, and skipping the rest
            // means a stuck busy flag is not cleared in the store either.
            std::memcpy(pbOut + i, &*onStuck, 4);
            continue;
        }
        uint32_t nMc = 0;
        uint32_t nOffset = 0;
        uint32_t nWord;
        std::memcpy(&nWord, pbOut + i, sizeof nWord);
        // The caller's buffer already holds the word with the flag set; the change affects the
        // store alone.
        if (McWindowOf(nWordAddr, nMc, nOffset) && nOffset == QK_MC_MR_BUSY && (nWord & 1))
            WriteWord(oHost, stDie, nWordAddr, nWord & ~1u);   // seen busy once, done by the next read
    }
    return 0;
}

int WriteRegisters(CSimHost& oHost, const CSimConfig& oCfg, const T_SIM_DIE& stDie, uint64_t nAddr,
                   const uint8_t* pbData, uint32_t nLen)
{
    if (nAddr >= QK_SIM_REG_FILE_SIZE || nLen > QK_SIM_REG_FILE_SIZE - nAddr)
        return -EFAULT;
    // The whole block is stored before any effect runs, so a command finds a mode-register number
    // sent in the same block, even at a higher address. Stuck registers are not consulted: their
    // writes are stored, but aligned word reads keep showing the stuck value.
    if (const int nRet = WriteRaw(oHost, stDie, nAddr, pbData, nLen); nRet != 0)
        return nRet;
    for (uint32_t i = 0; nAddr % 4 == 0 && i + 4 <= nLen; i += 4)
    {
        uint32_t nWord;
        std::memcpy(&nWord, pbData + i, sizeof nWord);
        AfterWrite(oHost, oCfg, stDie, nAddr + i, nWord);
    }
    return 0;
}

bool FirmwareDeclines(const CSimConfig& oCfg, const T_SIM_DIE& stDie, uint8_t nCmd)
{
    const Value* pList = JsonMember(CardJson(oCfg, stDie.nCard), "fw_unsupported");
    if (!pList || !pList->IsArray())
        return false;
    // Entries are compared as full numbers, so one above 255 matches no command instead of being
    // cut to 8 bits.
    return std::any_of(pList->Begin(), pList->End(),
                       [nCmd](const Value& v) { return JsonNumber(v) == std::optional<uint64_t>(nCmd); });
}

uint32_t VfEnableBits(const CSimConfig& oCfg, const T_SIM_DIE& stDie)
{
    const T_SIM_CARD& stCard = oCfg.Cards().at(stDie.nCard);
    const uint32_t nVfs = std::min<uint32_t>(stCard.nVfs, QK_VF_FUNCTIONS - 1);
    // The shift leaves bit 0 free because VFs count from 1: three VFs give (8 - 1) << 1 = 0xE, and
    // none give 0.
    const uint64_t nDefault = ((1u << nVfs) - 1) << 1;
    // The mask also applies to a configured bitmap: 0x103 becomes 0x02, as bit 0 and the bits
    // above 7 stand for no VF.
    return static_cast<uint32_t>(CardNumber(oCfg, stDie, "vf_enable", nDefault)) & 0xFE;
}

} // namespace qktools::sim
