/*
 * Maps the numeric fields of firmware events to constant texts, using one table per field and the
 * code itself as the index. A typical lookup masks its code to one byte and hands it to a shared
 * range-checked helper, which returns the table entry or the caller's fallback. A few lookups add
 * their own choice first: two selectors that rename MCUs, a reset source that decides whether the
 * cause counts, and two video code ranges shifted to index zero. Nothing here changes at run time,
 * so lookups may be called in any order, and position in a table is what ties a text to its code.
 */
#include "telemetry/EventTables.h"

#include <cstddef>

namespace qktools {

namespace {

// N is deduced from the array, so the accepted range follows the table's length. Appending a text
// makes its code valid without another edit, while inserting one in the middle renumbers
// everything behind it.
template <size_t N>
const char* Pick(const char* const (&apc)[N], uint32_t nCode, const char* pcFallback)
{
    // The range test must stay first, as it keeps apc[nCode] inside the array. A null entry is a
    // gap in the numbering and gives the fallback just as a code past the end does.
    return nCode < N && apc[nCode] ? apc[nCode] : pcFallback;
}

// Bits above the low byte are dropped without notice: 0x105 is looked up as 5.
constexpr uint32_t Low8(uint32_t n) { return n & 0xFF; }


const char* const kapcComponents[] = {"CORE", "AI", "VIDEO", "GFX", "PVT", "DDR",
                                      "PCIE", "DMA", "MMU", "MPU", "OTHERS"};

// Entries 5, 7, 11 and 12 (GMCU0, GMCU2, VEMCU2, VEMCU3) are the ones McuSourceNameBySelector may
// replace, so moving them means changing its case labels too.
const char* const kapcMcuSource[] = {"SMCU",   "PMCU",   "CMCU",   "OMCU0",  "OMCU1", "GMCU0",
                                     "GMCU1",  "GMCU2",  "GMCU3",  "VEMCU0", "VEMCU1", "VEMCU2",
                                     "VEMCU3", "ODSP0",  "ODSP1",  "VDSP0",  "VDSP1"};

// Code 0 has no phase text. With the empty fallback of ResetPhaseName, 0 and 5 both give an empty
// string.
const char* const kapcResetPhase[] = {nullptr, "reset start", "reset end", "reset succeed", "reset failed"};

// Codes 1 and 2 share one text, so the code cannot be recovered from the text.
const char* const kapcPvtCause[] = {"POWERDOWN", "Exception", "Exception", "OVERTEMP", "OVERCURRENT"};

// Fatal and non-fatal SDMA causes are numbered separately: code 0 is an AXI read decode error here
// but a single-bit ECC error of bank0 in the next table. The caller has to know the severity
// before it picks the lookup.
const char* const kapcSdmaFatal[] = {"AXI read decode error",
                                     "AXI read slave error",
                                     "AXI write decode error",
                                     "AXI write slave error",
                                     "AXI read decode error during fetching descriptor",
                                     "AXI read slave error during fetching descriptor",
                                     "double-bit ecc error of ram bank0",
                                     "double-bit ecc error of ram bank1"};

const char* const kapcSdmaNonFatal[] = {"single-bit ecc error of ram bank0", "single-bit ecc error of ram bank1",
                                        "llegal command error in current linked-list"};

const char* const kapcReadWrite[] = {"read", "write"};
const char* const kapcOobUnit[] = {"SMMU", "GFX", "ENCODER"};
const char* const kapcResetSource[] = {"CEDAR", "System_Reset"};
// Causes 0 and 3 both read as a cold reset.
const char* const kapcResetKind[] = {"COLD_RESET", "WARM_RESET", "HOT_RESET", "COLD_RESET"};

// The null entries hold the places of codes without a text. Removing one would shift every later
// name, for example moving LOAD_STORE_TLB_MISS_CAUSE away from 24.
const char* const kapcCoreException[] = {
    "ILLEGAL_INSTRUCTION_CAUSE",       // 0
    "SYSCALL_CAUSE",                   // 1
    "INSTRUCTION_FETCH_ERROR_CAUSE",   // 2
    "LOAD_STORE_ERROR_CAUSE",          // 3
    "LEVEL1_INTERRUPT_CAUSE",          // 4
    "ALLOCA_CAUSE",                    // 5
    "INTEGER_DIVIDE_BY_ZERO_CAUSE",    // 6
    "PC_VAULE_ERROR_CAUSE",            // 7
    "PRIVILEGED_CAUSE",                // 8
    "LOAD_STORE_ALIGNMENT_CAUSE",      // 9
    "EXTERNAL_REG_PRIVILEGE_CAUSE",    // 10
    "EXCLUSIVE_ERROR_CAUSE",           // 11
    "INSTR_PIF_DATA_ERROR_CAUSE",      // 12
    "LOAD_STORE_PIF_DATA_ERROR_CAUSE", // 13
    "INSTR_PIF_ADDR_ERROR_CAUSE",      // 14
    "LOAD_STORE_PIF_ADDR_ERROR_CAUSE", // 15
    "INST_TLB_MISS_CAUSE",             // 16
    "INST_TLB_MULTI_HIT_CAUSE",        // 17
    "INST_FETCH_PRIVILEGE_CAUSE",      // 18
    nullptr,                           // 19
    "INST_FETCH_PROHIBITED_CAUSE",     // 20
    nullptr,                           // 21
    nullptr,                           // 22
    nullptr,                           // 23
    "LOAD_STORE_TLB_MISS_CAUSE",       // 24
    "LOAD_STORE_TLB_MULTI_HIT_CAUSE",  // 25
    "LOAD_STORE_PRIVILEGE_CAUSE",      // 26
    nullptr,                           // 27
    "LOAD_PROHIBITED_CAUSE",           // 28
    "STORE_PROHIBITED_CAUSE",          // 29
    nullptr,                           // 30
    nullptr,                           // 31
    "COPROCESSOR_0_DISABLED",          // 32
    "COPROCESSOR_1_DISABLED",
    "COPROCESSOR_2_DISABLED",
    "COPROCESSOR_3_DISABLED",
    "COPROCESSOR_4_DISABLED",
    "COPROCESSOR_5_DISABLED",
    "COPROCESSOR_6_DISABLED",
    "COPROCESSOR_7_DISABLED",          // 39
};

const char* const kapcAiCore[] = {"OAK0", "OAK1", "OAK2", "OAK3", "OAK4", "OAK5", "OAK6", "OAK7", "ODMA0", "ODMA1"};

// Entries 17 to 19 are the single-bit counterparts of the double-bit ECC errors at 2, 6 and 7.
const char* const kapcAiError[] = {"WDDMA_AXI_SLV",     "WDDMA_AXI_DEC",     "WDDMA_ECC_DBE",         "CTRANS_AXI_SLV",
                                   "CTRANS_AXI_DEC",    "CTRANS_FIFI_UNDERFLOW", "SEP_LUT_ECC_DBE",   "SEP_SCALE_ECC_DBE",
                                   "DATA_EXP_AXI_SLV",  "DATA_EXP_AXI_DEC",  "DATA_EXP_OVERFLOW",     "DEC_RD",
                                   "SLV_RD",            "PARIRY_RD",         "DEC_WR",                "SLV_WR",
                                   "PARITY_WR",         "WDDMA_ECC_SBE",     "SEP_LUT_ECC_SBE",       "SEP_SCALE_ECC_SBE"};

const char* const kapcResetProcess[] = {"NOTHING", "RESET_VIDEO_SYS", "RESET_VEMCU_SUB_SYS", "RESET_VDMCU_SUB_SYS"};
const char* const kapcResetStatus[] = {"UNKNOWN", "RESET_START", "RESET_END", "RESET_FAILE"};
const char* const kapcDdrEccCause[] = {"ECC 1bit err", "ECC 2bit err"};

/// Video exception codes 12 to 47.
const char* const kapcVencException[] = {
    "VCENC_EXCEPTION_NULL_ARGUMENT",
    "VCENC_EXCEPTION_INVALID_ARGUMENT",
    "VCENC_EXCEPTION_INVALID_STATUS",
    "VCENC_EXCEPTION_INVALID_GOPSIZE",
    "VCENC_EXCEPTION_NOTCODED_FRAME",
    "VCENC_EXCEPTION_STREAM_BUFFER",
    "VCENC_EXCEPTION_TOO_SMALL_OUTPUT_STREAM_BUFFER",
    "VCENC_EXCEPTION_NOT_SUPPORT_MULTI_CORE",
    "VCENC_EXCEPTION_INVALID_BASELINE_PROFILE",
    "VCENC_EXCEPTION_INVALID_INPUT_BUS_CHROMAV",
    "VCENC_EXCEPTION_INVALID_INPUT_BUS_CHROMAU",
    "VCENC_EXCEPTION_INVALID_INPUT_BUSLUMA",
    "VCENC_EXCEPTION_INVALID_INPUT_FORMAT",
    "VCENC_EXCEPTION_INVALID_INPUT_BUSLUMASTAB",
    "VCENC_EXCEPTION_MEMORY_ERROR",
    "VCENC_EXCEPTION_EWL_ERROR",
    "VCENC_EXCEPTION_EWL_MEMORY_ERROR",
    "VCENC_EXCEPTION_OUTPUT_BUFFER_OVERFLOW",
    "VCENC_EXCEPTION_HW_BUS_ERROR",
    "VCENC_EXCEPTION_HW_DATA_ERROR",
    "VCENC_EXCEPTION_HW_TIMEOUT",
    "VCENC_EXCEPTION_HW_RESERVED",
    "VCENC_EXCEPTION_SYSTEM_ERROR",
    "VCENC_EXCEPTION_INSTANCE_ERROR",
    "VCENC_EXCEPTION_HRD_ERROR",
    "VCENC_EXCEPTION_HW_RESET",
    "VCENC_EXCEPTION_HASH_LEN_MISMATCH",
    "VCENC_EXCEPTION_FW_RESET",
    "VCENC_EXCEPTION_INSATANCE_CHECK_MISMATCH",
    "VCENC_EXCEPTION_IM_RESET",
    "VCENC_EXCEPTION_ENCODE_EXT_MCU_V2",
    "VCENC_EXCEPTION_HANDLE_ENCODER_ISR",
    "VCENC_EXCEPTION_HANG_VCODEC_RESET_ISR_FAILED",
    "VCENC_EXCEPTION_VCODEC_VCMD_ISR_TIMEOUT",
    "VCENC_EXCEPTION_HALT_MODE_TIME_OUT",
    "VCENC_EXCEPTION_NOT_RECV_IRQ",
};
// VideoExceptionName indexes this table without Pick, so its length must equal the code range: 47
// - 12 + 1 = 36. A lost line, or a lost comma that joins two strings, stops the build.
static_assert(sizeof kapcVencException / sizeof kapcVencException[0] == 36);

/// Video exception codes 61 to 70.
const char* const kapcVdecException[] = {
    "VCDEC_EXCEPTION_RESERVED",
    "VCDEC_EXCEPTION_SMCU_START_DEC_TIMEOUT",
    "VCDEC_EXCEPTION_DECODER_INIT_FAILED",
    "VCDEC_EXCEPTION_DECODER_RINGBUFF_ADDRESS_NULL",
    "VCDEC_EXCEPTION_DECODER_RINGBUFF_FULL",
    "VCDEC_EXCEPTION_DECODER_RECV_ERROR_DATA",
    "VCDEC_EXCEPTION_DECODER_NULL_PARAM",
    "VCDEC_EXCEPTION_DECODER_HANDLE_EXCEPTION",
    "VCDEC_EXCEPTION_DECODER_RESET",
    "VCDEC_EXCEPTION_DECODER_RINGBUFF_EMPTY",
};
// Same rule for the second range: 70 - 61 + 1 = 10.
static_assert(sizeof kapcVdecException / sizeof kapcVdecException[0] == 10);

} // namespace

// Besides Kw100CoreName, VideoCoreName reads this table directly, relying on 18 to 20 being the
// VDMCUs and 21 to 24 the VEMCUs. The size comes from the header, so too few names would compile
// and leave null entries at the end.
const char* const gKw100CoreNames[QK_KW100_CORE_NAMES] = {
    "SMCU",   "CMCU",   "LMCU0",  "LMCU1",  "LMCU2",  "LMCU3",  "LMCU4",  "LMCU5",  "LMCU6",  "LMCU7",
    "ODSP0",  "ODSP1",  "ODSP2",  "ODSP3",  "ODSP4",  "ODSP5",  "ODSP6",  "ODSP7",  "VDMCU0", "VDMCU1",
    "VDMCU2", "VEMCU0", "VEMCU1", "VEMCU2", "VEMCU3", "VDSP0",  "VDSP1",  "VDSP2",  "VDSP3"};

const char* ComponentName(uint32_t nCode)
{
    return Pick(kapcComponents, Low8(nCode), "UnKnow");
}

const char* McuSourceName(uint32_t nCode)
{
    return Pick(kapcMcuSource, Low8(nCode), "UnKnow");
}

// The selectors work in opposite senses. Selector 1 keeps the table's GMCU names only at 3, and
// any other value, 0 included, gives VDMCU names; selector 2 renames only at 1. With (3, 0) the
// known codes read as in McuSourceName, while with (0, 1) codes 5 and 11 both read VDMCU0.
const char* McuSourceNameBySelector(uint32_t nCode, int nSelector1, int nSelector2)
{
    switch (Low8(nCode))
    {
    case 5:
        return nSelector1 == 3 ? "GMCU0" : "VDMCU0";
    case 7:
        return nSelector1 == 3 ? "GMCU2" : "VDMCU1";
    case 11:
        return nSelector2 == 1 ? "VDMCU0" : "VEMCU2";
    case 12:
        return nSelector2 == 1 ? "VDMCU1" : "VEMCU3";
    default:
        return Pick(kapcMcuSource, Low8(nCode), "Unknown");
    }
}

const char* Kw100CoreName(uint32_t nCode)
{
    return Pick(gKw100CoreNames, Low8(nCode), "UnKnow");
}

const char* CoreKindName(uint32_t nCode)
{
    // The split is made after masking: 31 is an exception, 32 an error, and 0x120 also counts as
    // 32.
    return Low8(nCode) > 31 ? "Error" : "Exception";
}

const char* KindTextException()
{
    return "Exception";
}

const char* KindTextError()
{
    return "Error";
}

const char* ResetPhaseName(uint32_t nCode)
{
    return Pick(kapcResetPhase, Low8(nCode), "");
}

const char* PvtCauseName(uint32_t nCode)
{
    // Without the mask, 0x103 gives "Unknown"; masking it would report OVERTEMP, the text of code
    // 3.
    return Pick(kapcPvtCause, nCode, "Unknown");
}

const char* SdmaFatalCauseName(uint32_t nCode)
{
    return Pick(kapcSdmaFatal, Low8(nCode), "unkonwn sdma fatal err cause");
}

const char* SdmaNonFatalCauseName(uint32_t nCode)
{
    return Pick(kapcSdmaNonFatal, Low8(nCode), "unkonwn sdma non fatal err cause");
}

const char* ReadWriteName(uint32_t nCode)
{
    return Pick(kapcReadWrite, Low8(nCode), "unknow");
}

const char* OobUnitName(uint32_t nCode)
{
    // The fallback is a real unit name here, so code 3 and everything above it within the byte
    // reads "DECODER".
    return Pick(kapcOobUnit, Low8(nCode), "DECODER");
}

const char* ResetSourceName(uint32_t nCode)
{
    return Pick(kapcResetSource, Low8(nCode), "Unknown");
}

const char* ResetKindName(uint32_t nSource, uint32_t nCause)
{
    // The cause matters only for source 1, where (1, 2) gives HOT_RESET and (1, 4) "Unknown".
    // Source 0 is an error whatever the cause holds.
    switch (Low8(nSource))
    {
    case 0:
        return "Error";
    case 1:
        return Pick(kapcResetKind, Low8(nCause), "Unknown");
    default:
        return "Unknown";
    }
}

const char* CoreExceptionName(uint32_t nCode)
{
    return Pick(kapcCoreException, Low8(nCode), "INVALID CAUSE");
}

const char* AiCoreName(uint32_t nCode)
{
    return Pick(kapcAiCore, Low8(nCode), "Unknown core");
}

const char* AiErrorName(uint32_t nCode)
{
    return Pick(kapcAiError, Low8(nCode), "Unknown err");
}

const char* VideoCoreName(uint32_t nCode)
{
    const uint32_t n = Low8(nCode);
    // The code is the KW100 core number itself, not an offset into the video cores. The window
    // lies inside the 29 names, so direct indexing stays in bounds; 17 and 25 have names in the
    // table but are not accepted here.
    return n >= 18 && n <= 24 ? gKw100CoreNames[n] : "Unknown core";
}

const char* ResetProcessName(uint32_t nCode)
{
    return Pick(kapcResetProcess, Low8(nCode), "Unknown process");
}

const char* ResetStatusName(uint32_t nCode)
{
    return Pick(kapcResetStatus, Low8(nCode), "Unknown status");
}

const char* DdrEccCauseName(uint32_t nCode)
{
    return Pick(kapcDdrEccCause, Low8(nCode), "unkonwn cause");
}

const char* VideoExceptionName(uint32_t nCode)
{
    const uint32_t n = Low8(nCode);
    // Each range is shifted to start at index 0: 12 becomes entry 0 and 47 entry 35, then 61
    // becomes entry 0 of the second table. Codes below 12, from 48 to 60 and above 70 fall through
    // to the unknown text. Changing a bound requires the matching table and its size assertion to
    // change with it.
    if (n >= 12 && n <= 47)
        return kapcVencException[n - 12];
    if (n >= 61 && n <= 70)
        return kapcVdecException[n - 61];
    return "Unknown err";
}

} // namespace qktools
