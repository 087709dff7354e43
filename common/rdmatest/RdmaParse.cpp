/*
 * Turns a command line into a filled test_params record. parse_test_args first writes defaults
 * that depend on the test kind, verb and connection type already in the record, then lets
 * getopt_long walk the arguments and maps each answer back to a row of g_astOptions. Handle runs
 * that row's hooks and number rule, while flags wait until the loop ends so that they act on a
 * record holding every value. A nonzero code stops the work at once; otherwise
 * complete_test_params finishes the record. The getopt scanner and the three globals are
 * process-wide, so two parses must not overlap.
 */
#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaMemory.h"
#include "rdmatest/RdmaOob.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaRawEth.h"

#include <getopt.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <type_traits>
#include <utility>
#include <vector>

#include "log/Owners.h"
#include "rdmatest/RdmaOptionTable.h"

namespace rdma_options
{
// Points at the caller's argv[0] after a parse, not at a copy, so it lives only as long as that
// string does.
const char* g_pcArgv0 = "";
bool g_bActiveDciGiven = false;
bool g_bRawIpv6 = false;

namespace
{
// The limits are long long because strtoll delivers one: U64 and ULong therefore end at LLONG_MAX,
// and a number from 2^63 up is refused although the field could hold it.
void TypeBounds(EType e, long long& nLow, long long& nHigh, const char*& pcWord)
{
    switch (e)
    {
    case EType::Int: nLow = INT32_MIN; nHigh = INT32_MAX; pcWord = "int"; return;
    case EType::U8: nLow = 0; nHigh = UINT8_MAX; pcWord = "uint8_t"; return;
    case EType::U16: nLow = 0; nHigh = UINT16_MAX; pcWord = "uint16_t"; return;
    case EType::U32: nLow = 0; nHigh = UINT32_MAX; pcWord = "uint32_t"; return;
    case EType::U64: nLow = 0; nHigh = LLONG_MAX; pcWord = "uint64_t"; return;
    case EType::ULong: nLow = 0; nHigh = LLONG_MAX; pcWord = "unsigned long"; return;
    }
}

// Both ends are inside the range. The message is printed here, so a caller only has to return its
// failure code.
bool Between(const T_OPTION& o, long long n)
{
    if (n >= o.nLow && n <= o.nHigh) return true;
    fprintf(stderr, " %s should be between %lld and %lld\n", o.pcLabel, o.nLow, o.nHigh);
    return false;
}

}  // namespace

// The number rule: the whole text in base 0, within the type the field holds. A value beyond
// the type is refused rather than cut to the field's width: an option with a range of its own
// says that range, any other says the type it wants.
int ReadNumberOption(test_params* p, const T_OPTION& o, const char* pcText)
{
    long long nLow = 0, nHigh = 0;
    const char* pcWord = "";
    TypeBounds(o.eType, nLow, nHigh, pcWord);
    char* pcEnd = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    // Base 0 reads the prefix: "10" is 10, "0x10" is 16 and "010" is 8.
    const long long n = strtoll(pcText, &pcEnd, 0);
    // Empty text needs its own test: strtoll leaves pcEnd at the start, where the terminator looks
    // like a fully read number. Trailing characters, as in "12k", stop pcEnd early and are
    // refused.
    if (pcText[0] == '\0' || *pcEnd != '\0' || errno == ERANGE)
    {
        fprintf(stderr, " %s argument %s should be %s\n", o.pcLabel, pcText, pcWord);
        return 1;
    }
    if (n < nLow || n > nHigh)
    {
        // An option with a range names that range even when the value is already too wide for the
        // field, and nothing is stored.
        if (o.eCheck == ECheck::Between) return Between(o, n) ? 0 : 1;
        fprintf(stderr, " %s argument %s should be %s\n", o.pcLabel, pcText, pcWord);
        return 1;
    }
    // The store comes before the option's own check, so after a return of 1 the field may hold the
    // refused value; the caller has to stop there.
    o.pfnStore(p, n);
    switch (o.eCheck)
    {
    case ECheck::None: break;
    case ECheck::Between:
        if (!Between(o, n)) return 1;
        break;
    case ECheck::NonNegative:
        if (n < 0)
        {
            fprintf(stderr, " %s must be non-negative %s\n", o.pcLabel, "int");
            return 1;
        }
        break;
    case ECheck::Positive:
        if (n <= 0)
        {
            fprintf(stderr, " %s must be positive\n", o.pcLabel);
            return 1;
        }
        break;
    }
    return 0;
}

namespace
{
// Reads test_kind, verb, conn_type and report_opts, so the caller sets these first. A field not
// assigned here keeps what the caller left in it.
void SetDefaults(test_params* p)
{
    p->port = RDMA_DEFAULT_PORT;
    p->ib_port = 1;
    p->second_ib_port = 2;
    p->port_link_layer = LINK_UNSET;
    p->port_link_layer2 = LINK_UNSET;
    p->size = p->test_kind == KIND_BW ? 65536 : 2;
    p->tx_depth = (p->test_kind == KIND_BW || p->test_kind == KIND_LAT_UNDER_LOAD) ? 128 : 1;
    p->qp_timeout = 14;
    // Raw Ethernet is the one connection type that survives from the caller; anything else starts
    // as RC until an option changes it.
    if (p->conn_type != RawEth) p->conn_type = RC;
    p->rx_depth = (p->verb == SEND || p->verb == WRITE || p->verb == WRITE_IMM) ? 512 : 1;
    p->iters = (p->test_kind == KIND_BW && (p->verb == WRITE || p->verb == WRITE_IMM)) ? 5000 : 1000;
    p->cq_mod = 100;
    p->duration = 5;
    p->margin = -1;
    p->tos = -1;
    p->hop_limit = 64;
    p->gid_index = -1;
    p->second_gid_index = -1;
    p->inline_size = -1;
    p->qp_count = 1;
    p->post_list = 1;
    p->recv_post_list = 1;
    p->data_enc_keys_number = 1;
    p->report_units = 1;
    p->flows = 1;
    p->flows_burst = 1;
    p->reply_every = 1;
    p->vlan_pcp = 1;
    p->rate_units = UNITS_GBPS;
    p->rate_limit_type = RATE_DISABLED;
    p->output = OUTPUT_FULL;
    p->retry_count = 7;
    p->ai_family = 2;   // AF_INET
    p->mem_kind = MEM_HOST;
    p->mem_factory = host_mem_ops;
    p->eth_header_printer = print_eth_header;
    // A heap copy, not the constant itself, because free_test_params passes this pointer to free.
    p->out_json_file_name = strdup(RDMA_DEFAULT_JSON_FILE);
    if (p->report_opts != nullptr)
    {
        if (p->test_kind == KIND_LAT) *p->report_opts = {};
        else if (p->test_kind == KIND_FLOW_RATE) p->report_opts->cycles = 0;
    }
    // Has to follow the general size default: an atomic bandwidth test would otherwise keep 65536
    // instead of 8.
    if (p->verb == ATOMIC)
    {
        p->atomic_type = FETCH_AND_ADD;
        p->size = 8;
    }
    if (p->conn_type == RawEth) p->role = ROLE_UNSET;

    long nLine = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
    // Zero means that sysconf does not know the line size, so sysfs is asked. An answer of -1
    // skips that step, and the fallback of 64 below covers both.
    if (nLine == 0)
    {
        if (const qktools::FilePtr pFile{fopen("/sys/devices/system/cpu/cpu0/cache/index0/coherency_line_size", "r")})
        {
            char acLine[10] = {};
            nLine = fgets(acLine, sizeof(acLine), pFile.get()) != nullptr ? strtol(acLine, nullptr, 10) : 0;
        }
    }
    p->cache_line_size = nLine < 1 ? 64 : static_cast<int32_t>(nLine);
    const long nPage = sysconf(_SC_PAGESIZE);
    p->page_size = nPage < 1 ? 4096 : static_cast<int32_t>(nPage);
}
// getopt_long answers a long-only option with this plus its index.
constexpr int LONG_ONLY_VALUE = 256;

// The help's own spellings of options, taken beside the table's names.
int CountHelpNames()
{
    int n = 0;
    for (const T_OPTION& o : g_astOptions)
        for (const T_HELP& h : o.astHelp) n += h.pcName != nullptr ? 1 : 0;
    return n;
}
// Built once and then only read. anByLetter maps an ASCII letter to its row in g_astOptions, with
// -1 where no option has that letter.
struct T_GETOPT_TABLES
{
    std::vector<option> astLong;   // the table's names, the help's own spellings, and the closing entry
    std::string sShort;
    std::array<int, 128> anByLetter{};
};

T_GETOPT_TABLES MakeGetoptTables()
{
    T_GETOPT_TABLES st;
    // Sized for the table's names, the help spellings and one zeroed entry, which is where
    // getopt_long stops reading.
    st.astLong.assign(static_cast<size_t>(OPTION_COUNT + CountHelpNames() + 1), option{});
    st.anByLetter.fill(-1);
    int nAlias = OPTION_COUNT;
    for (int i = 0; i < OPTION_COUNT; ++i)
    {
        const T_OPTION& o = g_astOptions[i];
        const bool bArg = o.eArg == EArg::Text || o.eArg == EArg::Number;
        // The value getopt_long hands back: the letter, or 256 plus the row. Row 40 without a
        // letter gives 296, which no character can equal.
        const int nVal = o.nLetter != 0 ? o.nLetter : LONG_ONLY_VALUE + i;
        st.astLong[static_cast<size_t>(i)] = {o.pcName, bArg ? 1 : 0, nullptr, nVal};
        // A help spelling carries the same value as the table's name, so both lead to one row and
        // count as one option when duplicates are looked for.
        for (const T_HELP& h : o.astHelp)
            if (h.pcName != nullptr) st.astLong[static_cast<size_t>(nAlias++)] = {h.pcName, bArg ? 1 : 0, nullptr, nVal};
        if (o.nLetter == 0) continue;
        st.anByLetter[static_cast<size_t>(o.nLetter)] = i;
        // These letters stay in anByLetter, so the long name still finds its row, but they are
        // left out of the short string and cannot be typed as a single letter.
        if (strchr(LONG_ONLY_LETTERS, o.nLetter) != nullptr) continue;
        st.sShort += static_cast<char>(o.nLetter);
        if (bArg) st.sShort += ':';
    }
    return st;
}

// Letters count at their place in the alphabet (A-Z, then a-z), long-only options at their index.
int CountSlot(int nOption)
{
    // 'C' gives 2 and 'c' gives 28, so letters fill slots 0 to 51. A long-only row must sit at an
    // index that no letter in use maps to, or the two would share a count; a letter outside A-Z
    // and a-z would break the arithmetic.
    const int c = g_astOptions[nOption].nLetter;
    if (c == 0) return nOption;
    return c <= 'Z' ? c - 'A' : 26 + (c - 'a');
}

// An option whose every help line is in the raw Ethernet section serves raw Ethernet tests alone.
bool RawEthernetOnly(const T_OPTION& o)
{
    // An option without help lines stays false and so is not taken for a raw Ethernet one.
    bool bAny = false;
    for (const T_HELP& h : o.astHelp)
    {
        if (h.nOrder == 0) continue;
        if (h.nOrder < RAW_ETH_HELP) return false;
        bAny = true;
    }
    return bAny;
}

// A write test is never a raw Ethernet one: an option it does not use, as its help does not list,
// is refused rather than taken and ignored.
int RefuseUnused(const test_params* p, const T_OPTION& o)
{
    if (p->conn_type == RawEth || (p->verb != WRITE && p->verb != WRITE_IMM) || !RawEthernetOnly(o)) return 0;
    if (o.nLetter != 0) fprintf(stderr, " -%c (--%s) is a raw Ethernet option: a write test does not use it\n", o.nLetter, o.pcName);
    else fprintf(stderr, " --%s is a raw Ethernet option: a write test does not use it\n", o.pcName);
    return 1;
}

// A hook's nonzero code goes up unchanged and ends the parse. The number is checked and stored
// before pfnAfter runs, so that hook can read the field.
int Handle(test_params* p, const T_OPTION& o, const char* pcArg)
{
    if (o.pfnBefore != nullptr)
        if (const int n = o.pfnBefore(p, pcArg); n != 0) return n;
    // A flag's pfnAfter is left to parse_test_args, which calls it after the loop; calling it here
    // too would apply it twice.
    if (o.eArg == EArg::Flag) return 0;
    if (o.eArg == EArg::Number)
        if (const int n = ReadNumberOption(p, o, pcArg); n != 0) return n;
    return o.pfnAfter != nullptr ? o.pfnAfter(p, pcArg) : 0;
}
}  // namespace
}  // namespace rdma_options

using namespace rdma_options;


bool rdma_parse_active_dci_given() { return g_bActiveDciGiven; }
bool rdma_parse_raw_ipv6() { return g_bRawIpv6; }

int parse_test_args(test_params* user_param, char* argv[], int argc)
{
    // Built on the first call and kept, since the tables do not depend on the arguments.
    static const T_GETOPT_TABLES s_stGetopt = MakeGetoptTables();
    // The scanner is process-wide: start every parse from a clean state.
    optind = 0;
    opterr = 1;
    g_bActiveDciGiven = false;
    g_bRawIpv6 = false;
    g_pcArgv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";

    SetDefaults(user_param);
    int* pnCount = rdma_alloc_or_exit<int>(OPTION_COUNT + 1);
    int nResult = 0;
    while (nResult == 0)
    {
        int nIndex = -1;
        const int c = getopt_long(argc, argv, s_stGetopt.sShort.c_str(), s_stGetopt.astLong.data(), &nIndex);
        if (c == -1) break;
        int nOption = -1;
        // 296 becomes row 40 again, while a value under 128 is looked up by letter. getopt_long
        // answers '?' for an unknown option or a lacking argument.
        if (c >= LONG_ONLY_VALUE && c < LONG_ONLY_VALUE + OPTION_COUNT) nOption = c - LONG_ONLY_VALUE;
        else if (c > 0 && c < 128) nOption = s_stGetopt.anByLetter[static_cast<size_t>(c)];
        if (nOption < 0)
        {
            fputs(" Invalid Command or flag.\n", stderr);
            fputs(" Please check command line and run again.\n\n", stderr);
            Usage(user_param);
            nResult = 1;
            break;
        }
        const T_OPTION& o = g_astOptions[nOption];
        // The count is read before it is raised, so the first sight passes and the second is
        // refused, even when one is the letter and the other the long name.
        if (pnCount[CountSlot(nOption)]++ > 0)
        {
            if (o.nLetter != 0) fprintf(stderr, " Duplicated argument: -%c \n", o.nLetter);
            else fprintf(stderr, " Duplicated argument: %s \n", o.pcName);
            nResult = 1;
            break;
        }
        nResult = Handle(user_param, o, optarg);
    }
    // Flags without an argument take effect together once every option is read.
    for (int i = 0; i < OPTION_COUNT && nResult == 0; ++i)
        if (g_astOptions[i].eArg == EArg::Flag && pnCount[CountSlot(i)] > 0)
            g_astOptions[i].pfnAfter(user_param, nullptr);
    // Runs after the flags because RefuseUnused judges by the connection type and verb the whole
    // command line has settled on.
    for (int i = 0; i < OPTION_COUNT && nResult == 0; ++i)
        if (pnCount[CountSlot(i)] > 0) nResult = RefuseUnused(user_param, g_astOptions[i]);
    free(pnCount);
    if (nResult != 0) return nResult;
    return complete_test_params(user_param, argc, argv, optind);
}

// Writes to out only when all six fields are good, so a refused text leaves the caller's address
// as it was.
int parse_mac_address(const char* text, uint8_t* out)
{
    // Seventeen characters are six fields of two digits and five colons. The check also makes the
    // fixed 18-byte copy below, terminator included, exact.
    if (text == nullptr || strlen(text) != 17)
    {
        fputs("invalid MAC length\n", stderr);
        return 1;
    }
    if (out == nullptr)
    {
        fputs("invalid  output addr array\n", stderr);
        return 1;
    }
    char acCopy[18];
    memcpy(acCopy, text, sizeof(acCopy));
    char* apcFields[17];
    int nFields = 0;
    char* pcSave = nullptr;
    for (char* pc = strtok_r(acCopy, ":", &pcSave); pc != nullptr && nFields < 17; pc = strtok_r(nullptr, ":", &pcSave))
        apcFields[nFields++] = pc;
    if (nFields != 6)
    {
        fputs("MAC address longer than six fields\n", stderr);
        return 1;
    }
    uint8_t anMac[6];
    for (int nField = 0; nField < 6; ++nField)
    {
        for (const char* pc = apcFields[nField]; *pc != '\0'; ++pc)
        {
            // Checked digit by digit because strtoul would also take a sign, a blank or an 0x
            // prefix. The cast matters: isxdigit is undefined for a negative char.
            if (!isxdigit(static_cast<unsigned char>(*pc)))
            {
                fprintf(stderr, "Non-digit character %c (%0x) detected in field %d\n", *pc,
                        static_cast<unsigned>(static_cast<unsigned char>(*pc)), nField);
                return 1;
            }
        }
        const unsigned long nValue = strtoul(apcFields[nField], nullptr, 16);
        // The length test covers the whole text and not each field, so a three-digit field can
        // reach this point: "123" is 291 and is refused.
        if (nValue >= 256)
        {
            fprintf(stderr, "field %d value %X out of range\n", nField, static_cast<unsigned>(nValue));
            return 1;
        }
        anMac[nField] = static_cast<uint8_t>(nValue);
    }
    memcpy(out, anMac, sizeof(anMac));
    return 0;
}

// Each listed pointer must be null or come from malloc or strdup. They are nulled after the free,
// so a second call does no harm. report_opts is not in the list because it belongs to the caller.
void free_test_params(test_params* p)
{
    char** appc[] = {&p->ib_dev, &p->server_host, &p->credentials_path, &p->kek_path, &p->data_enc_key_app_path,
                     &p->mgid_text, &p->payload_file_path, &p->cuda_bus_id, &p->hl_bus_id, &p->mmap_file,
                     &p->rate_limit_text, &p->out_json_file_name, &p->source_ip, &p->local_ip_text,
                     &p->remote_ip_text, &p->server_ip_text, &p->client_ip_text};
    for (char** ppc : appc)
    {
        free(*ppc);
        *ppc = nullptr;
    }
    close_port_counters(static_cast<port_counters*>(p->port_counters));
    p->port_counters = nullptr;
}
