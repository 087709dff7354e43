/*
 * Defines the command-line options of the RDMA tests as one constant table, and prints the help
 * from that same table. Each row joins a name and letter to functions that write into a
 * test_params, and to help lines whose predicates choose the tests they are shown for. Handlers
 * hand back 0 to go on and a nonzero code to stop, mostly after writing a message to stderr. They
 * judge p as it stands when they run, so a check on the verb, connection type or memory kind
 * depends on which options were handled earlier. The help is printed in two sections, main and raw
 * Ethernet, sorted by order number, and compile-time checks guard the row grouping and those
 * numbers.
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
namespace
{
// The field is a template argument, so each use becomes a separate plain function of one
// signature, and a table row can hold its address without knowing the field's type.
template <auto M>
void Put(test_params* p, long long n)
{
    using F = std::remove_reference_t<decltype(p->*M)>;
    // The cast does not check the range: 300 put in an 8-bit unsigned field would become 44. The
    // value has to fit the field before it gets here, which is why each numeric row names a type
    // as well as bounds.
    p->*M = static_cast<F>(n);
}

// The copy is on the heap, so a field filled with it does not depend on the lifetime of the
// argument text. Null is passed through because strdup needs a real string.
char* Copy(const char* pc) { return pc != nullptr ? strdup(pc) : nullptr; }

// Stores a text option in the field M and accepts any text, so whatever the text must satisfy is
// left to the code that uses the field.
template <auto M>
int PutText(test_params* p, const char* pcArg)
{
    // When an option is repeated, the last one wins and the earlier copy is released here. The
    // field must therefore hold null or a heap pointer; a default set to a string literal would
    // break this call.
    free(p->*M);
    p->*M = Copy(pcArg);
    return 0;
}

// Returns 1 so that a handler can print its reason and refuse in a single return expression. The
// text goes out through fputs, so a percent sign in it needs no escaping, and it must bring its
// own newline.
int Refuse(const char* pcMessage)
{
    fputs(pcMessage, stderr);
    return 1;
}

// A float argument is the whole text, and a finite number.
bool ReadFloat(const char* pcText, double& dOut)
{
    char* pcEnd = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // make a good number look bad.
    errno = 0;
    const double d = strtod(pcText, &pcEnd);
    // Four ways to fail: no number at all, text left over as in "1.5x", a value out of range such
    // as "1e999", and the words "inf" and "nan", which strtod itself accepts.
    if (pcEnd == pcText || *pcEnd != '\0' || errno == ERANGE || !std::isfinite(d)) return false;
    // The result is written only on success, so callers that start from 0 still hold 0 after a
    // refusal.
    dOut = d;
    return true;
}


// -s: a number in base 0 with an optional K or M; the caller's text stays untouched. Anything else
// after the number is refused rather than read as a size of a few bytes.
int ReadSize(test_params* p, const char* pcText)
{
    char* pcEnd = nullptr;
    // Cleared for the same reason as in ReadFloat: the ERANGE test below must see only what this
    // strtoll call reports.
    errno = 0;
    // Base 0 takes the base from the prefix: "0x10" is 16, "010" is 8 and "10" is 10. The end
    // pointer then shows whether a suffix follows.
    const long long n = strtoll(pcText, &pcEnd, 0);
    // A multiplier of 0 marks an unknown suffix. K and M count only as the last character, so
    // "4KB" ends up with 0 and is refused, and the lower-case letters are not taken either.
    unsigned long long nMul = 1;
    if (pcEnd != nullptr && *pcEnd == 'K' && pcEnd[1] == '\0')
        nMul = 1024;
    else if (pcEnd != nullptr && *pcEnd == 'M' && pcEnd[1] == '\0')
        nMul = 1048576;
    else if (pcEnd == nullptr || *pcEnd != '\0')
        nMul = 0;
    // The limit is divided instead of the number being multiplied, so a huge number cannot
    // overflow its way past the check. With a limit of 8388608, "8M" compares 8 with 8 and passes,
    // while "9M" fails. The test of nMul must stay first, as it guards the division by zero, and n
    // >= 1 must come before the cast, which would turn a negative number into a large one.
    const bool bOk = nMul != 0 && errno != ERANGE && pcEnd != pcText && n >= 1 &&
                     static_cast<unsigned long long>(n) <= static_cast<unsigned long long>(RDMA_MAX_SIZE) / nMul;
    if (!bOk)
    {
        fprintf(stderr, " Message Size should be between %d and %d\n", 1, RDMA_MAX_SIZE);
        return 1;
    }
    // "4K" is stored as 4096. Both fields change only after every check has passed, so a refused
    // size leaves p as it was.
    p->size = static_cast<uint64_t>(n) * nMul;
    // A flag and not a size: it records that a size was given, which the value in p->size cannot
    // show when it equals a default.
    p->requested_size = 1;
    return 0;
}

}  // namespace

// Builds the help from the verb, test kind and connection type that p holds at this moment, so
// options handled before -h shape what it shows. The raw Ethernet section is added only when the
// connection type is already RawEth.
void Usage(const test_params* p)
{
    print_usage(g_pcArgv0, p->verb, p->test_kind, p->conn_type);
    if (p->conn_type == RawEth) print_raw_eth_usage(p->test_kind);
}

namespace
{

// The test must already be an atomic one. Words are matched exactly, in upper case, and
// atomic_type is written only for a known word.
int AtomicType(test_params* p, const char* pcArg)
{
    if (p->verb != ATOMIC)
        return Refuse(" You are not running the atomic_lat/bw test!\n"
                      " To change the atomic action type, you must run one of the atomic tests\n");
    if (strcmp(pcArg, "CMP_AND_SWAP") == 0) p->atomic_type = CMP_AND_SWAP;
    else if (strcmp(pcArg, "FETCH_AND_ADD") == 0) p->atomic_type = FETCH_AND_ADD;
    else
    {
        fputs(" Invalid Atomic type! please choose from {CMP_AND_SWAP,FETCH_AND_ADD}\n", stderr);
        // An unknown word goes through rdma_exit, whereas the wrong kind of test above is reported
        // to the caller with a return of 1.
        rdma_exit(1);
    }
    return 0;
}

// Turns the name of a connection type into its number and checks that the test's verb can run over
// it before conn_type is changed.
int Connection(test_params* p, const char* pcArg)
{
    // Once the type is RawEth, -c is accepted and has no effect, not even a check of its argument.
    if (p->conn_type == RawEth) return 0;
    // The position in this array is the value stored in conn_type, so the order must stay that of
    // the connection constants: "UD" is found at index 2 and is then compared with the constant
    // UD.
    static const char* const apcTypes[] = {"RC", "UC", "UD", "RawEth", "XRC", "DC"};
    int nType = -1;
    // The bound is written out, so it has to change together with the array. An unknown name
    // leaves nType at -1.
    for (int i = 0; i < 6; ++i)
        if (strcmp(pcArg, apcTypes[i]) == 0) nType = i;
    // At most one message is chosen, and the order matters. "SRD" is not in the array, so its own
    // test has to come before the general one for a negative nType, or it would be reported as an
    // invalid name.
    const char* pcFatal = nullptr;
    if (nType == UC && (p->verb == READ || p->verb == ATOMIC))
        pcFatal = " UC connection not possible in READ/ATOMIC verbs\n";
    else if (nType == UD && p->verb != SEND)
        pcFatal = " UD connection only possible in SEND verb\n";
    else if (strcmp(pcArg, "SRD") == 0)
        pcFatal = " SRD not detected in libibverbs\n";
    else if (nType < 0)
        pcFatal = " Invalid Connection type. Please choose from {RC,UC,UD,XRC,DC,SRD}\n";
    if (pcFatal != nullptr)
    {
        fputs(pcFatal, stderr);
        rdma_exit(1);
    }
    p->conn_type = nType;
    return 0;
}

// The message comes from the caller because each bandwidth-only option words it differently. The
// result is 1 when refused and 0 otherwise, so a lambda can test it before setting its flag.
int NotOnLatency(test_params* p, const char* pcMessage) { return p->test_kind == KIND_LAT ? Refuse(pcMessage) : 0; }
// Write and write-with-immediate are both refused, so the answer is the same whether
// --write_with_imm was handled before or after. The unused second parameter gives it the shape of
// a table hook.
int NotOnWrite(test_params* p, const char*)
{
    return p->verb == WRITE || p->verb == WRITE_IMM ? Refuse(" Events feature not available on WRITE verb\n") : 0;
}
// Prints nothing, because its callers need opposite answers: the inline size refuses read and
// atomic tests, while the count of outstanding reads requires one of them.
int NotOnReadOrAtomic(const test_params* p) { return p->verb == READ || p->verb == ATOMIC; }

// A MAC option records its style (-B/-E or --local_mac/--remote_mac) and which address was given.
int Mac(const char* pcArg, int& nStyle, int& nGiven, uint8_t* pnOut)
{
    // Both flags are set before the address is parsed, so they tell that the option appeared and
    // not that the address was good. That is told by the returned result of parse_mac_address.
    nStyle = 1;
    nGiven = 1;
    return parse_mac_address(pcArg, pnOut);
}

// A minimum a verifier compares against: the whole text, finite and not below 0.
int Limit(const char* pcArg, int32_t& nOn, float& fLimit, const char* pcMessage)
{
    // Set before the number is checked, so a refused limit still leaves the verifier flag at 1 and
    // callers must heed the return value.
    nOn = 1;
    double d = 0;
    // The upper bound keeps the cast below within the range of a float, whose largest value is
    // about 3.4028e38. A double beyond that range has no defined conversion. NaN needs no test
    // here, as ReadFloat has refused it already.
    if (!ReadFloat(pcArg, d) || d < 0 || d > 3.4e38) return Refuse(pcMessage);
    fLimit = static_cast<float>(d);
    return 0;
}

int Ethertype(test_params* p, const char* pcArg)
{
    p->ethertype_given = 1;
    // Six characters is the length of the 0xXXXX form that the help describes.
    if (strlen(pcArg) != 6) return Refuse("invalid ethertype length\n Invalid ethertype value\n");
    char* pcEnd = nullptr;
    // Base 16 accepts the 0x prefix, so "0x0800" gives 2048. With "0x88G7" the conversion stops at
    // the G, and the leftover text is refused below.
    const unsigned long n = strtoul(pcArg, &pcEnd, 16);
    p->ethertype = static_cast<uint16_t>(n);
    if (*pcEnd != '\0' || p->ethertype == 0) return Refuse(" Invalid ethertype value\n");
    return 0;
}

// The list is built through a local pointer and handed to p only when parsing succeeds, so a bad
// list leaves p->port_counters unchanged.
int CounterList(test_params* p, const char* pcArg)
{
    port_counters* pstList = nullptr;
    if (parse_counter_list(pcArg, &pstList) != 0) return Refuse("Failed to parse the performance counter list\n");
    p->port_counters = pstList;
    return 0;
}

int RateLimit(test_params* p, const char* pcArg)
{
    // The text is kept as typed beside the parsed number, and that happens before it is known to
    // be a number.
    p->rate_limit_text = Copy(pcArg);
    double d = 0;
    const bool bNumber = ReadFloat(pcArg, d);
    // When the text is not a number, d is still 0 and so the rate becomes 0. The refusal below is
    // what stops that value from being used.
    p->rate_limit = d;
    // Giving a rate alone is enough to turn limiting on, in hardware. A type chosen earlier is
    // kept, and one chosen later overwrites this default, so the two options may come in either
    // order.
    if (p->rate_limit_type == RATE_DISABLED) p->rate_limit_type = RATE_HW;
    if (!bNumber || p->rate_limit <= 0) return Refuse(" Rate limit must be non-negative floating point number\n");
    return 0;
}

// One of a few exact words sets an enumerated field.
struct T_WORD
{
    // Compared with strcmp, so case counts and abbreviations do not match.
    const char* pcWord;
    int nValue;
};

// The array's length is deduced from the argument, so a word can be added to a caller's table
// without a count to update. When nothing matches, nField keeps its value and the caller's message
// is printed.
template <size_t N>
int Word(const char* pcArg, const T_WORD (&ast)[N], int32_t& nField, const char* pcMessage)
{
    for (const T_WORD& st : ast)
    {
        if (strcmp(pcArg, st.pcWord) == 0)
        {
            nField = st.nValue;
            return 0;
        }
    }
    return Refuse(pcMessage);
}

int RateUnits(test_params* p, const char* pcArg)
{
    // The case of each letter is part of the word: "g" selects UNITS_GBPS, while "G" is refused.
    static const T_WORD ast[] = {{"M", UNITS_MBPS}, {"g", UNITS_GBPS}, {"p", UNITS_PPS}};
    return Word(pcArg, ast, p->rate_units, " Invalid rate limit units. Please use M,g or p\n");
}

int RateLimitType(test_params* p, const char* pcArg)
{
    static const T_WORD ast[] = {{"SW", RATE_SW}, {"HW", RATE_HW}, {"PP", RATE_PP}};
    // RateLimit leaves this flag alone even when it falls back to RATE_HW, so it tells a type
    // named on the command line from one filled in by default.
    p->rate_limit_on = 1;
    return Word(pcArg, ast, p->rate_limit_type, " Invalid rate limit type flag. Please use HW, SW or PP.\n");
}

int Output(test_params* p, const char* pcArg)
{
    static const T_WORD ast[] = {{"bandwidth", OUTPUT_BANDWIDTH}, {"message_rate", OUTPUT_MESSAGE_RATE},
                                 {"latency", OUTPUT_LATENCY}};
    return Word(pcArg, ast, p->output,
                " Invalid verbosity level output flag. Please use bandwidth, latency, message_rate\n");
}

int ForceLink(test_params* p, const char* pcArg)
{
    // Only the first two or eight letters are compared, and case is ignored, so "ib" and
    // "ETHERNET" both match, as does longer text that begins with either word.
    if (strncasecmp(pcArg, "IB", 2) == 0) p->port_link_layer = 1;
    else if (strncasecmp(pcArg, "Ethernet", 8) == 0) p->port_link_layer = 2;
    else
    {
        // The refusal is written into the field as well as returned, so code that looks only at p
        // can tell a rejected link type from one that was not given.
        p->port_link_layer = LINK_REJECTED;
        return Refuse("Invalid link layer value should be IB or ETHERNET.\n");
    }
    return 0;
}

// A second memory type is refused; CUDA's two options may name the same one.
int NoOtherMemory(test_params* p, const char*)
{
    // This holds only while mem_kind is still MEM_HOST, so it belongs in the before slot of a row,
    // ahead of the action that records the new type. It also means that giving the same memory
    // option twice is refused.
    return p->mem_kind != MEM_HOST ? Refuse(" Can't use multiple memory types\n") : 0;
}
int NoMemoryButCuda(test_params* p, const char*)
{
    // Unlike NoOtherMemory, this lets MEM_CUDA through, so --use_cuda and --use_cuda_bus_id can be
    // combined or repeated, while any other type already chosen is refused.
    return p->mem_kind != MEM_HOST && p->mem_kind != MEM_CUDA ? Refuse(" Can't use multiple memory types\n") : 0;
}

// Device memory has no back-end here: the type is recorded and the completion refuses it.
int DeviceMemory(test_params* p, int nKind)
{
    // Ends the handlers of the CUDA, ROCm, Neuron, HL and MLU options. Its result of 0 is their
    // own result, so they can return this call directly.
    p->mem_kind = nKind;
    p->mem_factory = nullptr;
    return 0;
}

int Neuron(test_params* p, const char* pcArg)
{
    p->neuron_core = static_cast<int32_t>(strtol(pcArg, nullptr, 0));
    // A negative core is refused before DeviceMemory runs, so the memory type stays as it was,
    // although the core number itself has been stored.
    if (p->neuron_core < 0)
    {
        fprintf(stderr, "Invalid Neuron Core ID %d\n", p->neuron_core);
        return 1;
    }
    return DeviceMemory(p, MEM_NEURON);
}

// The other way to choose CUDA: the device is named by its bus address, not by a number, and both
// ways end in the same memory type.
int CudaBusId(test_params* p, const char* pcArg)
{
    p->cuda_bus_id = Copy(pcArg);
    printf("Got PCIe address of: %s\n", p->cuda_bus_id);
    return DeviceMemory(p, MEM_CUDA);
}

int Mmap(test_params* p, const char* pcArg)
{
    p->mmap_file = Copy(pcArg);
    p->mem_kind = MEM_MMAP;
    // The one memory option that supplies a factory; the device types go through DeviceMemory,
    // which sets it to null. The before hook of its row makes sure that no other type was chosen
    // first.
    p->mem_factory = mmap_mem_ops;
    return 0;
}

int WriteWithImm(test_params* p, const char*)
{
    // The verb must still be plain WRITE, so once this option has taken effect a second use of it
    // is refused.
    if (!((p->test_kind == KIND_LAT || p->test_kind == KIND_BW) && p->verb == WRITE))
        return Refuse("Write_with_imm can only be used with write_lat and write_bw tests\n");
    // From here on the verb is WRITE_IMM, so every later check for a write test has to accept both
    // values, as NotOnWrite and IsWriteLike do.
    p->verb = WRITE_IMM;
    return 0;
}

// Takes the hook signature although it needs no argument text, so that the table row can name it
// directly in place of a lambda.
int VlanEn(test_params* p, const char*)
{
    p->vlan_en = 1;
    p->eth_header_printer = print_eth_header_vlan;
    return 0;
}

// The builders fill T_OPTION by position, so a member added to or moved in that struct must be
// followed in all four of them. They are constexpr so that the finished table can be checked while
// compiling. Help lines are not set here; each row adds its own with the plus operator.
constexpr T_OPTION Act(const char* pcName, int nLetter, HookFn pfnAct)
{
    return {pcName, nLetter, EArg::None, nullptr, EType::Int, ECheck::None, 0, 0, nullptr, nullptr, pfnAct};
}
// For switches with a long name and no letter. The row is marked EArg::Flag where Act uses
// EArg::None, so the two are different kinds of row even when an Act row has no letter either.
constexpr T_OPTION AtEnd(const char* pcName, HookFn pfnAct)
{
    return {pcName, 0, EArg::Flag, nullptr, EType::Int, ECheck::None, 0, 0, nullptr, nullptr, pfnAct};
}
// The action receives the argument text itself and does its own parsing and checking. A check that
// must come before it, such as the one for a second memory type, goes in pfnBefore.
constexpr T_OPTION Text(const char* pcName, int nLetter, HookFn pfnAct, HookFn pfnBefore = nullptr)
{
    return {pcName, nLetter, EArg::Text, nullptr, EType::Int, ECheck::None, 0, 0, nullptr, pfnBefore, pfnAct};
}
// The label names the value in messages, and the bounds matter to those checks that use them. Take
// care with the two hooks: here pfnAfter comes before pfnBefore, the reverse of their order in the
// struct, so a row with only a before hook passes nullptr first.
constexpr T_OPTION Num(const char* pcName, int nLetter, const char* pcLabel, EType eType, StoreFn pfnStore,
                       ECheck eCheck = ECheck::None, long long nLow = 0, long long nHigh = 0,
                       HookFn pfnAfter = nullptr, HookFn pfnBefore = nullptr)
{
    return {pcName, nLetter, EArg::Number, pcLabel, eType, eCheck, nLow, nHigh, pfnStore, pfnBefore, pfnAfter};
}

using U = const T_USAGE_FOR&;
// --write_with_imm may have changed the verb before the help is printed, so both values count as a
// write test.
bool IsWriteLike(int nVerb) { return nVerb == WRITE || nVerb == WRITE_IMM; }
bool IsReadAtomic(int nVerb) { return nVerb == READ || nVerb == ATOMIC; }
bool IsBwOrLoad(int nKind) { return nKind == KIND_BW || nKind == KIND_LAT_UNDER_LOAD; }
bool NotRaw(U u) { return !u.bRaw; }
bool NotFlow(U u) { return u.nKind != KIND_FLOW_RATE; }
// The predicates from here on decide whether a help line is shown; they do not decide whether the
// option is accepted. A limit enforced by a handler therefore has to be repeated here for the help
// to agree with it.
bool NotFlowNotRaw(U u) { return NotFlow(u) && !u.bRaw; }
bool Bw(U u) { return u.nKind == KIND_BW; }
bool BwNotRaw(U u) { return Bw(u) && !u.bRaw; }
bool BwOrLoad(U u) { return IsBwOrLoad(u.nKind); }
bool Lat(U u) { return u.nKind == KIND_LAT; }
// Defined as everything but bandwidth, so it also covers latency under load and flow rate. This
// matches the histogram and unsorted options, which refuse only KIND_BW.
bool LatencyKinds(U u) { return u.nKind != KIND_BW; }
bool Send(U u) { return u.nVerb == SEND; }
bool SendNotFlow(U u) { return Send(u) && NotFlow(u); }
bool Atomic(U u) { return u.nVerb == ATOMIC; }
bool NotAtomic(U u) { return u.nVerb != ATOMIC; }
bool NotAtomicNotRaw(U u) { return NotAtomic(u) && !u.bRaw; }
bool ReadAtomic(U u) { return IsReadAtomic(u.nVerb); }
bool NotReadAtomic(U u) { return !IsReadAtomic(u.nVerb); }
// Write tests are left out because NotOnWrite refuses the event options for them.
bool Events(U u) { return (Send(u) || ReadAtomic(u)) && !u.bRaw; }
// Hidden for raw Ethernet and for write latency tests only; a write bandwidth test still shows it.
bool PayloadFile(U u) { return !u.bRaw && !(Lat(u) && IsWriteLike(u.nVerb)); }
bool NullMr(U u) { return IsWriteLike(u.nVerb) || u.nVerb == READ; }
// --write_with_imm turns a write test into a write-with-immediate one: its help names it still.
bool WriteTests(U u) { return (Lat(u) || Bw(u)) && IsWriteLike(u.nVerb); }
// Options a write test takes as a send test does (the parser refuses none of them there).
bool SendOrWriteNotFlow(U u) { return (Send(u) || IsWriteLike(u.nVerb)) && NotFlow(u); }

// Lists the types that Connection accepts for the verb: UD appears only for send tests, and UC is
// missing for read and atomic ones. The angle brackets are part of the text, and ConnectionText
// relies on them.
std::string ConnectionTypes(U u)
{
    if (Send(u)) return "<RC/XRC/UC/UD/DC/SRD>";
    return IsWriteLike(u.nVerb) ? "<RC/XRC/UC/DC>" : "<RC/XRC/DC>";
}
std::string ConnectionText(U u)
{
    const std::string s = ConnectionTypes(u);
    // Drops the first and last characters, the angle brackets, so "<RC/XRC/DC>" gives "Connection
    // type RC/XRC/DC (default RC)". Both columns of the help thus come from one list.
    return "Connection type " + s.substr(1, s.size() - 2) + " (default RC)";
}
std::string MtuText(U u)
{
    return u.bRaw ? " MTU size : 64 - 9600 (default port mtu)" : " MTU size : 256 - 4096 (default port mtu)";
}
std::string ItersText(U u)
{
    // The 5 is the lower bound in the row for iters, and the two have to change together. Only a
    // bandwidth test of a write verb shows 5000.
    return std::string("Number of exchanges (at least 5, default ") +
           (Bw(u) && IsWriteLike(u.nVerb) ? "5000" : "1000") + ")";
}
// Only the plain latency kind shows 2; latency under load shows 65536 like the bandwidth tests.
std::string SizeText(U u) { return std::string("Size of message to exchange (default ") + (Lat(u) ? "2" : "65536") + ")"; }
std::string PortText(U)
{
    // The number comes from the constant, so the help follows if the default port changes.
    return "Listen on/connect to port <port> (default " + std::to_string(RDMA_DEFAULT_PORT) + ")";
}
std::string JsonFileText(U)
{
    return std::string("Name of the report json file. (Default: ") + RDMA_DEFAULT_JSON_FILE +
           " in the working directory) ";
}

using Help = T_HELP;
using P = test_params*;
using A = const char*;
constexpr auto BETWEEN = ECheck::Between;
constexpr auto NON_NEGATIVE = ECheck::NonNegative;

}  // namespace

// Every option: its letter-answering entries first, then those reached by their long names only,
// in the order the duplicate messages count them. Each carries its help lines: the help is printed
// from here alone, so that no option can be taken and not shown, or shown and not taken.
constexpr T_OPTION g_astOptions[OPTION_COUNT] = {
    Num("port", 'p', "Port", EType::Int, Put<&test_params::port>, BETWEEN, 1, 65535)
        + Help{.nOrder = 360, .pcArg = "<port>", .pfnText = PortText},
    Text("ib-dev", 'd', PutText<&test_params::ib_dev>)
        + Help{.nOrder = 160, .pcArg = "<dev>", .pcText = "Use IB device <dev> (default first device found)"},
    Num("ib-port", 'i', "IB Port", EType::U8, Put<&test_params::ib_port>, ECheck::None, 0, 0,
        [](P p, A) { return p->ib_port < 1 ? (fprintf(stderr, "IB Port can't be less than %d\n", 1), 1) : 0; })
        + Help{.nOrder = 250, .pcArg = "<port>", .pcText = "Use port <port> of IB device (default 1)"},
    Num("mtu", 'm', "MTU", EType::Int, Put<&test_params::mtu>)
        + Help{.nOrder = 300, .pfnShow = NotFlow, .pcArg = "<mtu>", .pfnText = MtuText},
    Text("size", 's', ReadSize)
        + Help{.nOrder = 410, .pfnShow = NotAtomic, .pcArg = "<size>", .pfnText = SizeText},
    Num("iters", 'n', "Iteration num", EType::U64, Put<&test_params::iters>, BETWEEN, 5, 4294967296LL)
        + Help{.nOrder = 320, .pcArg = "<iters>", .pfnText = ItersText},
    Num("tx-depth", 't', "Tx depth", EType::Int, Put<&test_params::tx_depth>, BETWEEN, 1, 15000)
        + Help{.nOrder = 430, .pfnShow = BwOrLoad, .pcArg = "<dep>", .pcText = "Size of tx queue (default 128)"},
    Num("qp-timeout", 'u', "QP Timeout", EType::U8, Put<&test_params::qp_timeout>)
        + Help{.nOrder = 450, .pcArg = "<timeout>", .pcText = "QP timeout, timeout value is 4 usec * 2 ^(timeout), default 14"},
    Num("sl", 'S', "Service Level", EType::U8, Put<&test_params::sl>, ECheck::None, 0, 0,
        [](P p, A) {
            // The comma expression prints and then yields 1, which refuses the option. Levels 0 to
            // 15 pass, and 16 is the first one refused.
            if (p->sl > 15) return fprintf(stderr, " Only %d Service levels\n", 15), 1;
            // Applies only if the connection type is already RawEth when this hook runs.
            if (p->conn_type == RawEth) p->raw_eth_qos = 1;
            return 0;
        })
        + Help{.nOrder = 420, .pfnShow = NotFlow, .pcArg = "<sl>", .pcText = "SL (default 0)"},
    Num("gid-index", 'x', "Gid index", EType::U8, Put<&test_params::gid_index>, BETWEEN, 0, 64, nullptr,
        [](P p, A) { return p->gid_index_given = 1, 0; })
        + Help{.nOrder = 500, .pfnShow = NotRaw, .pcArg = "<index>", .pcText = "Test uses GID with GID index (Default : IB - no gid . ETH - 0)"},
    Act("all", 'a', [](P p, A) { return p->run_mode = RUN_EVERY_SIZE, 0; })
        + Help{.nOrder = 10, .pfnShow = NotAtomicNotRaw, .pcText = "Run sizes from 2 till 2^23"},
    Act("CPU-freq", 'F', [](P p, A) { return p->ignore_cpu_freq = 1, 0; })
        + Help{.nOrder = 210, .pcText = "Do not show a warning even if cpufreq_ondemand module is loaded, and cpu-freq is not on max."},
    Text("connection", 'c', Connection)
        + Help{.nOrder = 40, .pfnArg = ConnectionTypes, .pfnText = ConnectionText},
    Num("qp", 'q', "num of Qps", EType::Int, Put<&test_params::qp_count>, BETWEEN, 1, 16384, nullptr,
        [](P p, A) { return p->test_kind != KIND_BW ? Refuse(" Multiple QPs only available on bw tests\n") : 0; })
        + Help{.nOrder = 370, .pcArg = "<num of qp's>", .pcText = "Num of qp's(default 1)"},
    Act("events", 'e', [](P p, A a) { return NotOnWrite(p, a) != 0 ? 1 : (p->event_driven = 1, 0); })
        + Help{.nOrder = 180, .pfnShow = Events, .pcText = "Sleep on CQ events (default poll)"},
    Num("vector", 'X', "EQN", EType::Int, Put<&test_params::comp_vector>, BETWEEN, 0, 2048, nullptr,
        [](P p, A a) { return NotOnWrite(p, a) != 0 ? 1 : (p->comp_vector_given = 1, 0); })
        + Help{.nOrder = 190, .pfnShow = Events, .pcArg = "<completion vector>", .pcText = "Set <completion vector> used for events"},
    Num("inline_size", 'I', "Max inline", EType::Int, Put<&test_params::inline_size>, BETWEEN, 0, 1024,
        [](P p, A) {
            // Inline sending copies the payload into the work request, which suits sends and
            // writes. Reads and atomics bring data back instead, so there is nothing to put
            // inline.
            return NotOnReadOrAtomic(p) ? Refuse(" Inline feature not available on READ/Atomic verbs\n") : 0;
        })
        + Help{.nOrder = 260, .pfnShow = NotReadAtomic, .pcArg = "<size>", .pcText = "Max size of message to be sent in inline"},
    Num("outs", 'o', "Outstanding Reads", EType::Int, Put<&test_params::max_outstanding_reads>, ECheck::None, 0, 0,
        [](P p, A) {
            // The opposite use of the helper: here a read or atomic test is required, and any
            // other verb is refused.
            return NotOnReadOrAtomic(p) ? 0 : Refuse(" Setting Outstanding reads only available on READ verb\n");
        })
        + Help{.nOrder = 340, .pfnShow = ReadAtomic, .pcArg = "<num>", .pcText = "num of outstanding read/atom(default max of device)"},
    Act("mcg", 'g',
        [](P p, A) {
            // Multicast needs datagram connections, and Connection allows UD for send tests only.
            if (p->verb != SEND) return Refuse(" MultiCast feature only available on SEND verb\n");
            return p->mcast_group = 1, 0;
        })
        + Help{.nOrder = 220, .pfnShow = SendNotFlow, .pcText = "Send messages to multicast group with 1 QP attached to it.", .pcAfter = "             When no MGID is given, a default one is used.\n             Use -M to choose the MGID.\n"},
    Act("comm_rdma_cm", 'z', [](P p, A) { return p->oob_over_cm = 1, 0; })
        + Help{.nOrder = 520, .pfnShow = NotRaw, .pcText = "Communicate with rdma_cm module to exchange data - use regular QPs"},
    Act("rdma_cm", 'R', [](P p, A) { return p->cm_connect_qps = 1, 0; })
        + Help{.nOrder = 400, .pfnShow = NotRaw, .pcText = "Connect QPs with rdma_cm and run test on those QPs"},
    Num("tos", 'T', "TOS", EType::Int, Put<&test_params::tos>, BETWEEN, 0, 255)
        + Help{.nOrder = 440, .pfnShow = NotFlow, .pcArg = "<tos value>", .pcText = "Set <tos_value> to RDMA-CM QPs. available only with -R flag. values 0-255 (default off)"},
    Num("hop_limit", 'L', "Hop Limit", EType::Int, Put<&test_params::hop_limit>, BETWEEN, 0, 255)
        + Help{.nOrder = 290, .pfnShow = NotFlow, .pcArg = "<hop_limit>", .pcText = "Set hop limit value (ttl for IPv4 RawEth QP). Values 0-255 (default 64)"},
    Act("help", 'h', [](P p, A) { return Usage(p), 11; })
        + Help{.nOrder = 230, .pcText = "Show this help screen."},
    Text("MGID", 'M', PutText<&test_params::mgid_text>)
        + Help{.nOrder = 310, .pfnShow = SendOrWriteNotFlow, .pcArg = "<multicast_gid>", .pcText = "In multicast, uses <multicast_gid> as the group MGID."},
    Num("rx-depth", 'r', " Rx depth", EType::Int, Put<&test_params::rx_depth>, BETWEEN, 1, 16384,
        [](P p, A) {
            // Read and atomic operations consume no receive requests on the far side, so a depth
            // of 1 is the only one accepted. The check reads p->rx_depth, so it has to be the
            // after hook, once the number has been stored.
            return NotOnReadOrAtomic(p) && p->rx_depth >= 2 ? Refuse(" On RDMA verbs rx depth can be only 1\n") : 0;
        })
        + Help{.nOrder = 390, .pfnShow = SendOrWriteNotFlow, .pcArg = "<dep>", .pcText = "Rx queue size (default 512). If using srq, rx-depth controls max-wr size of the srq"},
    Act("bidirectional", 'b',
        [](P p, A) {
            // NotOnLatency has printed its message by the time it returns nonzero, so the lambda
            // only passes on a 1. Otherwise the comma expression sets the flag and yields 0.
            return NotOnLatency(p, " Bidirectional is only available in BW test\n") != 0 ? 1 : (p->duplex = 1, 0);
        })
        + Help{.nOrder = 30, .pfnShow = Bw, .pcText = "Measure bidirectional bandwidth (default unidirectional)"},
    Num("cq-mod", 'Q', "CQ moderation", EType::Int, Put<&test_params::cq_mod>, BETWEEN, 1, 1024, nullptr,
        [](P p, A) { return p->cq_mod_given = 1, 0; })
        + Help{.nOrder = 380, .pfnShow = Bw, .pcText = "Generate Cqe only after <--cq-mod> completion"},
    Act("noPeak", 'N',
        [](P p, A) { return NotOnLatency(p, " NoPeak only valid for BW tests\n") != 0 ? 1 : (p->skip_peak = 1, 0); })
        + Help{.nOrder = 330, .pfnShow = Bw, .pcText = "Skip peak BW calculation (valid only for BW tests)"},
    Act("version", 'V', [](P p, A) { return printf("Version: %s\n", p->version), 10; })
        + Help{.nOrder = 470, .pcText = "Display version number"},
    Act("report-cycles", 'C',
        [](P p, A) {
            // Stricter than the next two report options: only the plain latency kind passes, so
            // latency under load is refused here and accepted there.
            if (p->test_kind != KIND_LAT) return Refuse(" Available only on Latency tests\n");
            // With no report options attached to p, the switch is accepted and changes nothing.
            if (p->report_opts != nullptr) p->report_opts->cycles = 1;
            return 0;
        })
        + Help{.nOrder = 150, .pfnShow = Lat, .pcText = "report times in cpu cycle units (default microseconds)"},
    Act("report-histogrm", 'H',
        [](P p, A) {
            // Bandwidth is the only kind refused, so latency under load may print its histogram
            // too.
            if (p->test_kind == KIND_BW) return Refuse(" Available only on Latency tests\n");
            if (p->report_opts != nullptr) p->report_opts->histogram = 1;
            return 0;
        })
        + Help{.nOrder = 240, .pfnShow = LatencyKinds, .pcName = "report-histogram", .pcText = "Print out all results (default print summary only)"},
    Act("report-unsorted", 'U',
        [](P p, A) {
            if (p->test_kind == KIND_BW) return Refuse(" is Available only on Latency tests\n");
            if (p->report_opts != nullptr) p->report_opts->unsorted = 1;
            return 0;
        })
        + Help{.nOrder = 460, .pfnShow = LatencyKinds, .pcText = "(implies -H) print out unsorted results (default sorted)"},
    Text("atomic_type", 'A', AtomicType)
        + Help{.nOrder = 20, .pfnShow = Atomic, .pcArg = "<type>", .pcText = "type of atomic operation from {CMP_AND_SWAP,FETCH_AND_ADD} (default FETCH_AND_ADD)"},
    Act("dualport", 'O', [](P p, A) { return p->ib_port = 1, p->second_ib_port = 2, p->dualport = 1, 0; })
        + Help{.nOrder = 350, .pfnShow = BwNotRaw, .pcText = "Run test in dual-port mode."},
    Num("post_list", 'l', "Send Post List size", EType::Int, Put<&test_params::post_list>)
        + Help{.nOrder = 270, .pfnShow = BwOrLoad, .pcArg = "<list size>", .pcText = "Post list of send WQEs of <list size> size (instead of single post)"},
    Num("duration", 'D', "Duration period", EType::Int, Put<&test_params::duration>, ECheck::Positive, 0, 0,
        [](P p, A) { return p->test_type = BY_DURATION, 0; })
        + Help{.nOrder = 170, .pcText = "Run test for a customized period of seconds."},
    Num("margin", 'f', "Margin", EType::Int, Put<&test_params::margin>, NON_NEGATIVE)
        + Help{.nOrder = 200, .pcText = "measure results within margins. (default=2sec)"},
    Text("source_mac", 'B', [](P p, A a) { return Mac(a, p->raw_eth_new_style, p->source_mac_given, p->source_mac); })
        + Help{.nOrder = RAW_ETH_HELP + 10, .pcText = "source MAC address by this format XX:XX:XX:XX:XX:XX **MUST** be entered "},
    Text("dest_mac", 'E', [](P p, A a) { return Mac(a, p->raw_eth_new_style, p->dest_mac_given, p->dest_mac); })
        + Help{.nOrder = RAW_ETH_HELP + 20, .pcText = "destination MAC address by this format XX:XX:XX:XX:XX:XX **MUST** be entered "},
    Text("dest_ip", 'J',
         [](P p, A a) {
             // Flags first, then the copy: PutText comes last because the comma expression takes
             // its value, 0, as the hook's result. In this style the destination is the server's
             // address.
             return p->raw_eth_new_style = 1, p->server_ip_given = 1, PutText<&test_params::server_ip_text>(p, a);
         })
        + Help{.nOrder = RAW_ETH_HELP + 40, .pcText = "destination ip address by this format X.X.X.X for IPv4 or X:X:X:X:X:X for IPv6 (using to send packets with IP header)"},
    Text("source_ip", 'j',
         [](P p, A a) {
             // The source counts as the client. The client_ip_given flag is shared with
             // --remote_ip, but the text goes to a different field, so the style flag is needed to
             // know which text was filled in.
             return p->raw_eth_new_style = 1, p->client_ip_given = 1, PutText<&test_params::client_ip_text>(p, a);
         })
        + Help{.nOrder = RAW_ETH_HELP + 50, .pcText = "source ip address by this format X.X.X.X for IPv4 or X:X:X:X:X:X for IPv6 (using to send packets with IP header)"},
    Num("dest_port", 'K', "Server Port", EType::Int, Put<&test_params::server_port>, ECheck::None, 0, 0, nullptr,
        [](P p, A) { return p->raw_eth_new_style = 1, p->server_port_given = 1, 0; })
        + Help{.nOrder = RAW_ETH_HELP + 60, .pcText = "destination port number (using to send packets with UDP header as default, or you can use --tcp flag to send TCP Header)"},
    Num("source_port", 'k', "Client Port", EType::Int, Put<&test_params::client_port>, ECheck::None, 0, 0, nullptr,
        [](P p, A) { return p->raw_eth_new_style = 1, p->client_port_given = 1, 0; })
        + Help{.nOrder = RAW_ETH_HELP + 70, .pcText = "source port number (using to send packets with UDP header as default, or you can use --tcp flag to send TCP Header)"},
    Text("ethertype", 'Y', Ethertype)
        + Help{.nOrder = RAW_ETH_HELP + 80, .pcText = "ethertype value in the ethernet frame by this format 0xXXXX"},
    Text("limit_bw", 'w', [](P p, A a) {
        // Each limit has its own flag and field, so bandwidth and message rate can be verified
        // separately or together.
        return Limit(a, p->bw_limit_on, p->limit_bw, " Invalid Minimum BW Limit\n");
    })
        + Help{.nOrder = 480, .pfnShow = Bw, .pcArg = "<value>", .pcText = "Set verifier limit for bandwidth"},
    Text("limit_msgrate", 'y',
         [](P p, A a) { return Limit(a, p->msgrate_limit_on, p->limit_msgrate, " Invalid Minimum msgRate Limit\n"); })
        + Help{.nOrder = 510, .pfnShow = Bw, .pcArg = "<value>", .pcText = "Set verifier limit for Msg Rate"},
    Act("server", 'Z', [](P p, A) { return p->role = SERVER, 0; })
        + Help{.nOrder = RAW_ETH_HELP + 90, .pcText = "choose server side for the current machine (--server/--client must be selected )"}
        + Help{.nOrder = 920, .pfnShow = NotRaw, .pcText = "Be the server, as without a host"},
    Act("client", 'P', [](P p, A) { return p->role = CLIENT, 0; })
        + Help{.nOrder = RAW_ETH_HELP + 120, .pfnShow = NotFlow, .pcText = "choose client side for the current machine (--server/--client must be selected)"}
        + Help{.nOrder = 930, .pfnShow = NotFlowNotRaw, .pcText = "Be the client, as with a host"},
    Act("mac_fwd", 'v', [](P p, A) { return p->mac_fwd = 1, 0; })
        + Help{.nOrder = RAW_ETH_HELP + 130, .pfnShow = NotFlow, .pcText = "run mac forwarding test "},
    Act("use_rss", 'G', [](P, A) { return Refuse("RSS isn't supported\n"); })
        + Help{.nOrder = RAW_ETH_HELP + 30, .pcText = "use RSS on server side. need to open 2^x qps (using -q flag. default is -q 2). open 2^x clients that transmit to this server"},
    Text("report-counters", 'W', CounterList)
        + Help{.nOrder = 490, .pcArg = "<list of counter names>", .pcText = "Report performance counter change (example: \"counter1,counter2\")"},

    Text("force-link", 0, ForceLink)
        + Help{.nOrder = 580, .pfnShow = NotFlow, .pcArg = "<value>", .pcText = "Force the link(s) to a specific type: IB or Ethernet."},
    Text("remote_mac", 0, [](P p, A a) { return Mac(a, p->raw_eth_old_style, p->dest_mac_given, p->remote_mac); }),
    Text("local_mac", 0, [](P p, A a) { return Mac(a, p->raw_eth_old_style, p->source_mac_given, p->local_mac); }),
    Text("remote_ip", 0,
         [](P p, A a) {
             // In the old style the remote end is the client, so this sets client_ip_given,
             // whereas --dest_ip sets server_ip_given. Swapping the two flags would pair an
             // address with the wrong side.
             return p->raw_eth_old_style = 1, p->client_ip_given = 1, PutText<&test_params::remote_ip_text>(p, a);
         }),
    Text("local_ip", 0,
         [](P p, A a) {
             // The local end is the server in the old style, which is also how --local_port and
             // --remote_port set their flags.
             return p->raw_eth_old_style = 1, p->server_ip_given = 1, PutText<&test_params::local_ip_text>(p, a);
         }),
    Num("remote_port", 0, "remote port", EType::Int, Put<&test_params::remote_port>, ECheck::None, 0, 0, nullptr,
        [](P p, A) { return p->raw_eth_old_style = 1, p->client_port_given = 1, 0; }),
    Num("local_port", 0, "local port", EType::Int, Put<&test_params::local_port>, ECheck::None, 0, 0, nullptr,
        [](P p, A) { return p->raw_eth_old_style = 1, p->server_port_given = 1, 0; }),
    AtEnd("run_infinitely", [](P p, A) { return p->run_mode = RUN_ENDLESS, 0; })
        + Help{.nOrder = 780, .pfnShow = Bw, .pcText = "Run test forever, print results every <duration> seconds"},
    AtEnd("report_gbits", [](P p, A) { return p->report_units = 0, 0; })
        + Help{.nOrder = 750, .pfnShow = Bw, .pcText = "Report Max/Average BW of test in Gbit/sec (instead of MiB/sec)", .pcAfter = "        Note: MiB=2^20 byte, while Gb=10^9 bits. Use these formulas for conversion:\n        Factor=10^9/(2^20*8)=119.2; MiB=Gb_result * factor; Gb=MiB_result / factor\n"},
    AtEnd("use-srq", [](P p, A) { return p->use_srq = 1, 0; })
        + Help{.nOrder = 590, .pfnShow = Send, .pcText = "Use a Shared Receive Queue. --rx-depth controls max-wr size of the SRQ "},
    AtEnd("no_lock", [](P p, A) { return p->no_lock = 1, 0; })
        + Help{.nOrder = 600, .pcText = "Do not take locks around the post and poll calls"},
    AtEnd("use-null-mr", [](P p, A) { return p->use_null_mr = 1, 0; })
        + Help{.nOrder = 830, .pfnShow = NullMr, .pcText = "Allocate a null memory region for the client with ibv_alloc_null_mr."},
    AtEnd("report-both", [](P p, A) { return p->report_both = 1, 0; })
        + Help{.nOrder = 740, .pfnShow = Bw, .pcText = "Report RX & TX results separately on Bidirectional BW tests"},
    AtEnd("reversed", [](P p, A) { return p->reverse_roles = 1, 0; })
        + Help{.nOrder = 770, .pfnShow = Bw, .pcText = "Reverse traffic direction - Server send to client"},
    Num("pkey_index", 0, "Pkey index", EType::Int, Put<&test_params::pkey_index>)
        + Help{.nOrder = 730, .pfnShow = NotFlow, .pcArg = "<pkey index>", .pcText = "PKey index to use for QP"},
    AtEnd("tcp", [](P p, A) { return p->tcp = 1, 0; })
        + Help{.nOrder = RAW_ETH_HELP + 200, .pcText = "send TCP Packets. must include IP and Ports information."}
        + Help{.nOrder = 940, .pfnShow = NotRaw, .pcText = "Raw Ethernet only: send TCP packets"},
    Num("burst_size", 0, "Burst size", EType::Int, Put<&test_params::burst_size>, NON_NEGATIVE)
        + Help{.nOrder = 860, .pfnShow = BwOrLoad, .pcArg = "<size>", .pcText = "Set the amount of messages to send in a burst when using rate limiter", .pcBefore = "\n Rate Limiter:\n"},
    Num("typical_pkt_size", 0, "Typical pkt size", EType::Int, Put<&test_params::typical_pkt_size>, BETWEEN, 0, 65535)
        + Help{.nOrder = 870, .pfnShow = BwOrLoad, .pcArg = "<bytes>", .pcText = "Set the size of packet to send in a burst. Only supports PP rate limiter"},
    Text("rate_limit", 0, RateLimit)
        + Help{.nOrder = 880, .pfnShow = BwOrLoad, .pcArg = "<rate>", .pcText = "Set the maximum rate of sent packages. default unit is [Gbps]. use --rate_units to change that."},
    Text("rate_limit_type", 0, RateLimitType)
        + Help{.nOrder = 900, .pfnShow = BwOrLoad, .pcArg = "<type>", .pcText = "[HW/SW/PP] Limit the QP's by HW, PP or by SW. Disabled by default. When rate_limit is not specified HW limit is Default.", .pcAfter = "        Note: in Latency under load test SW rate limit is forced\n"},
    Text("rate_units", 0, RateUnits)
        + Help{.nOrder = 890, .pfnShow = BwOrLoad, .pcArg = "<units>", .pcText = "[Mgp] Set the units for rate limit to MiBps (M), Gbps (g) or Kpps (p). default is Gbps (g).", .pcAfter = "        Note (1): pps not supported with HW limit.\n        Note (2): When using PP rate_units is forced to Kbps.\n"},
    Text("output", 0, Output)
        + Help{.nOrder = 690, .pcArg = "<units>", .pcText = "Set verbosity output level: bandwidth , message_rate, latency "},
    AtEnd("cpu_util", [](P p, A) { return p->cpu_util = 1, 0; })
        + Help{.nOrder = 550, .pcText = "Show CPU Utilization in report, valid only in Duration mode "},
    AtEnd("out_json", [](P p, A) { return p->out_json = 1, 0; })
        + Help{.nOrder = 530, .pcText = "Save the report in a json file", .pcBefore = "\n"},
    Text("out_json_file", 0, PutText<&test_params::out_json_file_name>)
        + Help{.nOrder = 540, .pcArg = "<file>", .pfnText = JsonFileText},
    Num("latency_gap", 0, "Latency gap time", EType::Int, Put<&test_params::latency_gap>, NON_NEGATIVE)
        + Help{.nOrder = 640, .pfnShow = Lat, .pcArg = "<delay_time>", .pcText = "delay time between each post send"},
    Num("flow_label", 0, "flow label", EType::Int, Put<&test_params::flow_label>, ECheck::None, 0, 0,
        [](P p, A) {
            // Only raw Ethernet refuses a negative label, and only if that type is already set
            // when the hook runs; for other types the value is stored as given.
            if (p->conn_type == RawEth && p->flow_label < 0)
                return Refuse(" flow label must be non-negative for RawEth\n");
            return 0;
        })
        + Help{.nOrder = 810, .pfnShow = NotFlowNotRaw, .pcArg = "<value>", .pcText = "Set the flow label in GRH (if GRH is in use)"}
        + Help{.nOrder = RAW_ETH_HELP + 190, .pfnShow = NotFlow, .pcText = "IPv6 flow label"},
    Num("retry_count", 0, "Retry Count", EType::Int, Put<&test_params::retry_count>, NON_NEGATIVE)
        + Help{.nOrder = 790, .pfnShow = NotRaw, .pcArg = "<value>", .pcText = "Set retry count value in rdma_cm mode"},
    AtEnd("dont_xchg_versions", [](P p, A) { return p->dont_xchg_versions = 1, 0; })
        + Help{.nOrder = 570, .pfnShow = NotRaw, .pcText = "Do not exchange versions and MTU with other side "},
    Text("payload_file_path", 0,
         [](P p, A a) { return p->payload_given = 1, PutText<&test_params::payload_file_path>(p, a); })
        + Help{.nOrder = 700, .pfnShow = PayloadFile, .pcArg = "<payload_txt_file_path>", .pcText = "Set the payload by passing a txt file containing a pattern in the next form(little endian): '0xaaaaaaaa, 0xbbbbbbbb, ...' "},
    Num("use_cuda", 0, "CUDA device", EType::Int, Put<&test_params::cuda_gpu>, NON_NEGATIVE, 0, 0,
        [](P p, A) { return DeviceMemory(p, MEM_CUDA); }, NoMemoryButCuda),
    Text("use_cuda_bus_id", 0, CudaBusId, NoMemoryButCuda),
    Act("use_cuda_dmabuf", 0,
        [](P p, A) {
            // One of the two CUDA options must have taken effect first, since they are what sets
            // mem_kind to MEM_CUDA.
            if (p->mem_kind != MEM_CUDA) return Refuse("CUDA DMA-BUF cannot be used without CUDA\n");
            return p->use_cuda_dmabuf = 1, 0;
        }),
    Num("use_rocm", 0, "ROCm device", EType::Int, Put<&test_params::rocm_gpu>, NON_NEGATIVE, 0, 0,
        [](P p, A) { return DeviceMemory(p, MEM_ROCM); }, NoOtherMemory),
    Text("use_neuron", 0, Neuron, NoOtherMemory),
    Act("use_neuron_dmabuf", 0,
        [](P p, A) {
            // The same rule as for CUDA: --use_neuron has to be handled first. The parentheses
            // keep the assignment and the 0 together as the second branch.
            return p->mem_kind != MEM_NEURON ? Refuse("Neuron DMA-BUF cannot be used without Neuron device\n")
                                             : (p->use_neuron_dmabuf = 1, 0);
        }),
    Text("use_hl", 0, [](P p, A a) { return PutText<&test_params::hl_bus_id>(p, a), DeviceMemory(p, MEM_HL); },
         NoOtherMemory),
    Num("use_mlu", 0, "MLU device", EType::Int, Put<&test_params::mlu_device>, NON_NEGATIVE, 0, 0,
        [](P p, A) { return DeviceMemory(p, MEM_MLU); }, NoOtherMemory),
    Text("mmap", 0, Mmap, NoOtherMemory)
        + Help{.nOrder = 650, .pfnShow = NotRaw, .pcArg = "file", .pcText = "Use an mmap'd file as the buffer for testing P2P transfers."},
    Num("mmap-offset", 0, "mmap offset", EType::ULong, Put<&test_params::mmap_offset>)
        + Help{.nOrder = 660, .pfnShow = NotRaw, .pcArg = "<offset>", .pcText = "Use an mmap'd file as the buffer for testing P2P transfers."},
    AtEnd("ipv6", [](P p, A) { return p->ipv6 = 1, 0; })
        + Help{.nOrder = 610, .pfnShow = NotRaw, .pcText = "Use IPv6 GID. Default is IPv4"},
    AtEnd("ipv6-addr", [](P p, A) { return p->ai_family = 10, 0; })   // AF_INET6
        + Help{.nOrder = 620, .pfnShow = NotRaw, .pcText = "Use IPv6 address for parameters negotiation. Default is IPv4"},
    AtEnd("raw_ipv6", [](P, A) { return g_bRawIpv6 = true, 0; })
        + Help{.nOrder = RAW_ETH_HELP + 210, .pcText = "send IPv6 Packets."},
    AtEnd("report-per-port", [](P p, A) { return p->report_per_port = 1, 0; })
        + Help{.nOrder = 760, .pfnShow = BwNotRaw, .pcText = "Report BW data on both ports when running Dualport and Duration mode"},
    AtEnd("odp", [](P p, A) { return p->on_demand_paging = 1, 0; })
        + Help{.nOrder = 680, .pcText = "Use On Demand Paging instead of Memory Registration."},
    AtEnd("use_hugepages", [](P p, A) { return p->use_hugepages = 1, 0; })
        + Help{.nOrder = 820, .pfnShow = NotFlow, .pcText = "Use Hugepages instead of contig, memalign allocations."},
    AtEnd("use_old_post_send", [](P p, A) { return p->use_old_post_send = 1, 0; })
        + Help{.nOrder = 710, .pcText = "Use old post send flow (ibv_post_send).", .pcBefore = " Latency measurement is Average calculation \n"},
    AtEnd("promiscuous", [](P p, A) { return p->promisc_mode = 1, 0; })
        + Help{.nOrder = RAW_ETH_HELP + 160, .pfnShow = NotFlow, .pcText = "run promiscuous mode."},
    AtEnd("sniffer", [](P p, A) { return p->sniffer_mode = 1, 0; })
        + Help{.nOrder = RAW_ETH_HELP + 180, .pfnShow = NotFlow, .pcText = "run sniffer mode."},
    AtEnd("raw_mcast", [](P p, A) { return p->raw_mcast = 1, 0; })
        + Help{.nOrder = RAW_ETH_HELP + 220, .pfnShow = Bw, .pcText = "send raw multicast packets."},
    AtEnd("mr_per_qp", [](P p, A) { return p->mr_per_qp = 1, 0; })
        + Help{.nOrder = 670, .pfnShow = Bw, .pcText = "Create memory region for each qp."},
    Num("dlid", 0, "dlid", EType::U16, Put<&test_params::dlid>)
        + Help{.nOrder = 560, .pfnShow = NotFlow, .pcText = "Set a Destination LID instead of getting it from the other side."},
    Num("tclass", 0, "traffic class", EType::U16, Put<&test_params::ipv6_tclass>, BETWEEN, 0, UINT8_MAX)
        + Help{.nOrder = 800, .pfnShow = NotFlow, .pcArg = "<value>", .pcText = "Set the Traffic Class in GRH (if GRH is in use)"},
    Num("wait_destroy", 0, "wait_destroy", EType::U32, Put<&test_params::wait_destroy>, BETWEEN, 0, INT32_MAX)
        + Help{.nOrder = 840, .pfnShow = BwOrLoad, .pcArg = "<seconds>", .pcText = "Wait <seconds> before destroying allocated resources (QP/CQ/PD/MR..)"},
    Num("flows", 0, "flows", EType::U16, Put<&test_params::flows>, ECheck::None, 0, 0,
        [](P p, A) { return p->flows == 0 ? Refuse("Invalid flows value. Please set a positive number\n") : 0; })
        + Help{.nOrder = RAW_ETH_HELP + 140, .pfnShow = NotFlow, .pcText = "set number of TCP/UDP flows, starting from <src_port, dst_port>. "},
    Num("flows_burst", 0, "flows burst", EType::U16, Put<&test_params::flows_burst>, ECheck::None, 0, 0,
        [](P p, A) {
            // The field is unsigned and 16 bits wide, so zero is the only value left to refuse.
            // The check for --flows follows the same pattern.
            return p->flows_burst == 0 ? Refuse("Invalid burst flow value. Please set a positive number\n") : 0;
        })
        + Help{.nOrder = RAW_ETH_HELP + 150, .pfnShow = NotFlow, .pcText = "set number of burst size per TCP/UDP flow. "},
    Num("reply_every", 0, "reply_every", EType::U32, Put<&test_params::reply_every>, BETWEEN, 0, INT32_MAX)
        + Help{.nOrder = RAW_ETH_HELP + 170, .pfnShow = NotFlow, .pcText = "in latency test, receiver pong after number of received pings"},
    AtEnd("perform_warm_up", [](P p, A) { return p->perform_warm_up = 1, 0; })
        + Help{.nOrder = 720, .pfnShow = NotFlow, .pcText = "Perform some iterations before start measuring in order to warming-up memory cache, valid in Atomic, Read and Write BW tests"},
    AtEnd("vlan_en", VlanEn)
        + Help{.nOrder = RAW_ETH_HELP + 100, .pcText = "insert vlan tag in ethernet header."},
    Num("vlan_pcp", 0, "VLAN PCP", EType::U32, Put<&test_params::vlan_pcp>, BETWEEN, 0, 8, nullptr,
        [](P p, A) { return p->vlan_en = 1, 0; })
        + Help{.nOrder = RAW_ETH_HELP + 110, .pcText = "specify vlan_pcp value for vlan tag, 0~7. 8 means different vlan_pcp for each packet"},
    Num("recv_post_list", 0, "Receive Post List size", EType::Int, Put<&test_params::recv_post_list>)
        + Help{.nOrder = 280, .pfnShow = BwOrLoad, .pcArg = "<list size>", .pcText = "Post list of receive WQEs of <list size> size (instead of single post)"},
    Act("aes_xts", 0, [](P p, A) { return p->aes_xts = 1, 0; })
        + Help{.nOrder = 70, .pfnShow = NotRaw, .pcText = "Run the traffic through AES-XTS encryption"},
    Act("encrypt_on_tx", 0, [](P p, A) { return p->encrypt_on_tx = 1, 0; })
        + Help{.nOrder = 80, .pfnShow = NotRaw, .pcText = "Encrypt on the sending side"},
    Act("sig_before", 0, [](P p, A) { return p->sig_before = 1, 0; })
        + Help{.nOrder = 90, .pfnShow = NotRaw, .pcText = "Put the signature before the data"},
    Num("aes_block_size", 0, "aes_block_size", EType::U16, Put<&test_params::aes_block_size>)
        + Help{.nOrder = 100, .pfnShow = NotRaw, .pcArg = "<512,520,4048,4096,4160>", .pcText = "Size of the AES block (default 512)"},
    Text("kek_path", 0, PutText<&test_params::kek_path>)
        + Help{.nOrder = 120, .pfnShow = NotRaw, .pcText = "Path of the key encryption key file"},
    Text("credentials_path", 0, PutText<&test_params::credentials_path>)
        + Help{.nOrder = 130, .pfnShow = NotRaw, .pcText = "Path of the credentials file"},
    Num("data_enc_keys_number", 0, "data_enc_keys_number", EType::U16, Put<&test_params::data_enc_keys_number>)
        + Help{.nOrder = 110, .pfnShow = NotRaw, .pcArg = "<number>", .pcText = "Number of data encryption keys (default 1)"},
    Text("data_enc_key_app_path", 0, PutText<&test_params::data_enc_key_app_path>)
        + Help{.nOrder = 140, .pfnShow = NotRaw, .pcText = "Path of the data encryption key application"},
    Num("log_dci_streams", 0, "log_dci_streams", EType::U16, Put<&test_params::log_dci_streams>)
        + Help{.nOrder = 50, .pfnShow = NotRaw, .pcArg = "<log_num_dci_stream_channels>", .pcText = "Use DCI streams, log2 of the channels (default 0)"},
    Num("log_active_dci_streams", 0, "log_active_dci_streams", EType::U16, Put<&test_params::log_active_dci_streams>,
        ECheck::None, 0, 0, nullptr, [](P, A) { return g_bActiveDciGiven = true, 0; })
        + Help{.nOrder = 60, .pfnShow = NotRaw, .pcArg = "<log_num_active_dci_stream_channels>", .pcText = "Active DCI stream channels (default log_num_dci_stream_channels)"},
    AtEnd("disable_pcie_relaxed", [](P p, A) { return p->disable_pcie_relaxed = 1, 0; })
        + Help{.nOrder = 850, .pfnShow = BwOrLoad, .pcText = "Disable PCIe relaxed ordering"},
    Text("bind_source_ip", 0, [](P p, A a) { return p->source_ip_given = 1, PutText<&test_params::source_ip>(p, a); })
        + Help{.nOrder = 630, .pfnShow = NotRaw, .pcText = "Source IP of the interface used for connection establishment. By default taken from routing table."},
    Act("write_with_imm", 0, WriteWithImm)
        + Help{.nOrder = 910, .pfnShow = WriteTests, .pcText = "Use write-with-immediate verb instead of write"},
};

namespace
{

constexpr bool LettersFirst()
{
    // Compares two yes-or-no answers for each row: whether it lies in the first LETTER_SLOTS
    // places and whether it has a letter. It therefore catches a letter row placed too late as
    // well as a long-only row placed too early.
    for (int i = 0; i < OPTION_COUNT; ++i)
        if ((i < LETTER_SLOTS) != (g_astOptions[i].nLetter != 0)) return false;
    return true;
}
// A row in the wrong group stops the build. A new option with a letter goes into the first group,
// and LETTER_SLOTS has to grow with it.
static_assert(LettersFirst(), "the 52 letter options come first, the long-only ones after them");


void PrintHelpLine(const T_OPTION& o, const T_HELP& h, const T_USAGE_FOR& stFor)
{
    // Headings such as "Rate Limiter" hang on the first line of their group, so they appear only
    // when that line itself is shown.
    if (h.pcBefore != nullptr) fputs(h.pcBefore, stdout);
    // A help line may give a spelling of its own; without one, the row's name is used.
    const char* pcName = h.pcName != nullptr ? h.pcName : o.pcName;
    // "  -p, " takes six columns, and an option with no letter gets six spaces instead, so the
    // long names line up.
    if (o.nLetter != 0) printf("  -%c, --%s", o.nLetter, pcName);
    else printf("      --%s", pcName);
    // A function wins over a fixed text, and with neither the argument is empty and no equals sign
    // is printed. The empty text is needed because a std::string must not be built from a null
    // pointer.
    const std::string sArg = h.pfnArg != nullptr ? h.pfnArg(stFor) : h.pcArg != nullptr ? h.pcArg : "";
    if (!sArg.empty()) printf("=%s", sArg.c_str());
    // There is no such fallback here, so every help line must carry either pcText or pfnText.
    const std::string sText = h.pfnText != nullptr ? h.pfnText(stFor) : h.pcText;
    printf("  %s\n", sText.c_str());
    if (h.pcAfter != nullptr) fputs(h.pcAfter, stdout);
}

// The help lines of one section (the main one, or raw Ethernet's) that serve this test, in the help's order.
void PrintHelpSection(const T_USAGE_FOR& stFor, bool bRawEthSection)
{
    // Holds pointers into the constant table, which outlives the call. A line is left out if its
    // order is 0, which marks an unused slot, if it belongs to the other section, or if its
    // predicate says no; a line without a predicate is shown for every test. Orders from
    // RAW_ETH_HELP upward form the raw Ethernet section.
    std::vector<std::pair<int, std::pair<const T_OPTION*, const T_HELP*>>> vLines;
    for (const T_OPTION& o : g_astOptions)
        for (const T_HELP& h : o.astHelp)
            if (h.nOrder != 0 && (h.nOrder >= RAW_ETH_HELP) == bRawEthSection && (h.pfnShow == nullptr || h.pfnShow(stFor)))
                vLines.push_back({h.nOrder, {&o, &h}});
    // std::sort may reorder equal keys, but HelpOrdersDistinct rules out ties, so the result is
    // fixed. The place of a row in the table has no effect on the help: the first row, port, has
    // order 360, while all has 10 and is printed ahead of it.
    std::sort(vLines.begin(), vLines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [nOrder, stLine] : vLines) PrintHelpLine(*stLine.first, *stLine.second, stFor);
}

// Compares each help line with every other one across all rows. Comparing addresses keeps a line
// from clashing with itself, and unused slots, with order 0, are skipped. The work grows with the
// square of the table but is done while compiling.
constexpr bool HelpOrdersDistinct()
{
    for (const T_OPTION& o : g_astOptions)
        for (const T_HELP& h : o.astHelp)
            for (const T_OPTION& o2 : g_astOptions)
                for (const T_HELP& h2 : o2.astHelp)
                    if (h.nOrder != 0 && &h != &h2 && h.nOrder == h2.nOrder) return false;
    return true;
}
// Two lines with one order number stop the build. The numbers go up in tens, so a new line can
// take a value in between without renumbering.
static_assert(HelpOrdersDistinct(), "each help line has a place of its own");
}  // namespace
}  // namespace rdma_options

using namespace rdma_options;


void print_usage(const char* argv0, int verb, int test_kind, int conn_type)
{
    printf("Usage:\n");
    // A flow rate test is started as a server only, so the form with a host is not offered.
    if (test_kind == KIND_FLOW_RATE)
    {
        printf("  %s             run a server to measure FS rate \n", argv0);
    }
    else
    {
        printf("  %s            start a server and wait for connection\n", argv0);
        printf("  %s <host>     connect to server at <host>\n", argv0);
    }
    printf("\nOptions:\n");
    // The verb, kind and raw flag are what the predicates judge by. With a bandwidth test of READ,
    // for example, the line for outstanding reads is shown and the one for inline size is not. The
    // final false selects the main section.
    PrintHelpSection({verb, test_kind, conn_type == RawEth}, false);
    printf("\n");
}

void print_raw_eth_usage(int test_kind)
{
    printf("  Raw Ethernet options :\n");
    // No verb is known here and -1 is passed in its place, so a raw Ethernet help line should use
    // a predicate on the test kind; one that asks for a given verb, such as Send, would not be
    // met.
    PrintHelpSection({-1, test_kind, true}, true);
    printf("\n");
}

// Gives each option's name with its letter in table order, so the letter options come first and
// the others carry 0: "port" pairs with 'p' and "force-link" with 0. The names are copied into
// strings that belong to the caller.
std::vector<std::pair<std::string, int>> rdma_option_table()
{
    std::vector<std::pair<std::string, int>> v;
    for (const T_OPTION& o : g_astOptions) v.emplace_back(o.pcName, o.nLetter);
    return v;
}
