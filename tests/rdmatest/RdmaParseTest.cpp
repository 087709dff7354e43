// The option parser with its completion: argv -> (result, key fields, message). Every case runs in
// a child process, since refusals end the process with status 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "RdmaTestSupport.h"
#include "rdmatest/RdmaParams.h"

namespace {

// How a case ends: the parser's result, or the process end with status 1.
enum class EEnd { Ok, Refused, Version, Help, Exit };

// One row of the table. The first four inputs and the argument list go to RunParse, which builds
// the argv and the preset record in a child; the last three members are what the Case test
// compares with the child's status, dumped fields and output. Both text pointers must be non-null,
// because Case turns pcFields into a string and reads the first character of pcMessage; use "" for
// nothing to check.
struct T_PARSE_CASE
{
    // Becomes the last part of the test's full name, so it must be unique in the table and made of
    // letters, digits or underscores, which GoogleTest demands of parameter names.
    const char* pcName;
    // The verb before parsing, which the options can still change: the WriteWithImm row starts
    // from WRITE and expects verb=2 after --write_with_imm.
    int nVerb;
    // Bandwidth or latency. It decides both the defaults and which options are accepted: "-q 2"
    // passes in a KIND_BW row but is refused in QpsOnLatency, and -C is the other way round.
    int nKind;
    bool bRawEth;                    // the caller presets RawEth
    // One element per argv word, since no shell splits them: "-s" and "64K" are two elements,
    // "--flows=2" is one. Several rows use numbers that would look valid if cut to the field's
    // width: 70000 would become 4464 in 16 bits, 300 would become 44 in 8 bits, and 4294967297
    // would become 1 in 32 bits. Such a row proves that the check comes before the narrowing.
    std::vector<std::string> vArgs;  // after the program name
    EEnd eEnd;
    // Keys are those written by DumpFields, and only the listed ones are compared. A Refused row
    // may use it as well, because RunParse also dumps the record when the parser returns a
    // refusal: IbPort0 expects ib_port=0. An Exit row has to leave it empty, as the process ends
    // inside the parser before anything is dumped.
    const char* pcFields;            // "name=value ..." that must hold after parsing (Ok cases)
    // Matched as a substring, so a row may give just the telling part, as Size4096M does. Only the
    // first character is tested for "empty", and an empty text means the output is not checked at
    // all, not that it must be silent.
    const char* pcMessage;           // text expected on standard output or error; may be empty
};

// Turns the parsed record into one line of name=value words, the only form in which the child
// hands its record to the parent. Names and values must hold no blanks, since SplitFields cuts at
// whitespace. To check another field in the table, add it here first under a name not yet used.
std::string DumpFields(const test_params& p)
{
    std::ostringstream o;
    // The 8-bit fields pass through int(), because a stream prints a uint8_t as a character:
    // ib_port 1 would otherwise come out as the byte 0x01 instead of "1". Pointers are tested
    // before use, as a null server_host cannot be streamed and report_opts may be unset; they show
    // as "-" and -1. Values that differ from machine to machine, such as the page size, are
    // reduced to a yes or no under an _ok name.
    o << "size=" << p.size << " iters=" << p.iters << " tx_depth=" << p.tx_depth << " rx_depth=" << p.rx_depth
      << " cq_mod=" << p.cq_mod << " role=" << p.role << " conn_type=" << p.conn_type << " verb=" << p.verb
      << " ib_port=" << int(p.ib_port) << " gid_index=" << p.gid_index << " inline_size=" << p.inline_size
      << " post_list=" << p.post_list << " margin=" << p.margin << " duration=" << p.duration
      << " test_type=" << p.test_type << " skip_peak=" << p.skip_peak << " hw_rate_code=" << p.hw_rate_code
      << " rate_limit_type=" << p.rate_limit_type << " aes_block_size=" << p.aes_block_size
      << " port_link_layer=" << int(p.port_link_layer) << " vlan_en=" << p.vlan_en << " vlan_pcp=" << p.vlan_pcp
      << " mem_kind=" << p.mem_kind << " duplex=" << p.duplex << " port=" << p.port << " run_mode=" << p.run_mode
      << " use_srq=" << p.use_srq << " srq_present=" << p.srq_present << " cq_mod_remainder=" << p.cq_mod_remainder
      << " qp_count=" << p.qp_count << " report_units=" << p.report_units << " ethertype=" << p.ethertype
      << " atomic_type=" << p.atomic_type << " sl=" << int(p.sl) << " qp_timeout=" << int(p.qp_timeout)
      << " hop_limit=" << p.hop_limit << " tos=" << p.tos << " requested_size=" << p.requested_size
      << " server_host=" << (p.server_host ? p.server_host : "-") << " out_json_file=" << p.out_json_file_name
      << " mem_factory=" << (p.mem_factory ? 1 : 0) << " cache_line_size_ok=" << (p.cache_line_size > 0)
      << " page_size_ok=" << (p.page_size > 0) << " rate_limit=" << p.rate_limit << " flows=" << p.flows
      << " source_mac0=" << int(p.source_mac[0]) << " source_mac5=" << int(p.source_mac[5])
      << " server_port=" << p.server_port << " client_port=" << p.client_port << " ai_family=" << p.ai_family
      << " log_active_dci_streams=" << p.log_active_dci_streams << " cpu_util_enable=" << p.cpu_util_enable
      << " dlid=" << p.dlid << " tclass=" << int(p.ipv6_tclass) << " bw_limit_on=" << p.bw_limit_on
      << " limit_bw=" << p.limit_bw << " limit_msgrate=" << p.limit_msgrate
      << " cycles=" << (p.report_opts ? p.report_opts->cycles : -1)
      << " histogram=" << (p.report_opts ? p.report_opts->histogram : -1);
    return o.str();
}

// Reads the text of DumpFields and the pcFields of a row by the same rule, so both sides compare
// as plain strings. "size=65536 iters=5000" gives two entries, size with "65536" and iters with
// "5000"; an empty text gives an empty map, and the field loop in Case then has nothing to do.
std::map<std::string, std::string> SplitFields(const std::string& s)
{
    std::map<std::string, std::string> m;
    std::istringstream i(s);
    // Each word is cut at its first '=', so a value may itself contain one. A word without '=' is
    // dropped silently, which means a slip like "size 256" in a row would check nothing. If a name
    // occurs twice, the later value wins.
    for (std::string sWord; i >> sWord;)
        if (const size_t n = sWord.find('='); n != std::string::npos) m[sWord.substr(0, n)] = sWord.substr(n + 1);
    return m;
}

// Maps an expected end to the child's exit status. RunParse returns 100 plus the parser's result,
// so 0, 1, 10 and 11 show up as 100, 101, 110 and 111. The offset keeps a refusal that is returned
// (101) apart from one that ends the process inside the parser (plain 1); without it both would
// read as 1.
int EndStatus(EEnd e)
{
    switch (e)
    {
    case EEnd::Ok: return 100;
    case EEnd::Refused: return 101;
    case EEnd::Version: return 110;
    case EEnd::Help: return 111;
    case EEnd::Exit: return 1;
    }
    // Reached only by a value outside the enumerators, since the switch handles each of them. A
    // new EEnd member needs its own case above, or its rows will be compared with -1.
    return -1;
}

// Runs the parser as the engine's main does: a zeroed record with verb, kind and version preset.
qktest::T_CHILD_RESULT RunParse(int nVerb, int nKind, bool bRawEth, const std::vector<std::string>& vArgs)
{
    // The lambda runs in the child and its return value becomes the child's exit status. nExtra is
    // a channel separate from standard output and error, so the dumped fields cannot mix with the
    // messages that the rows search for.
    return qktest::RunInChild([&](int nExtra) {
        // The parser expects a real argv, where element 0 is the program name and the options
        // start at element 1.
        std::vector<std::string> vAll{"rdma_test"};
        vAll.insert(vAll.end(), vArgs.begin(), vArgs.end());
        // The pointers refer to the buffers of the strings in vAll, so vAll must not grow or
        // change after this loop and has to outlive the parse. data() gives writable,
        // null-terminated text, as the arguments of main are. The closing null pointer is not
        // counted: {"-s", "64K"} makes four pointers, while the count passed below is 3.
        std::vector<char*> vArgv;
        for (std::string& s : vAll) vArgv.push_back(s.data());
        vArgv.push_back(nullptr);
        test_params stParams;
        // Has to come before the presets, which it would otherwise wipe. The parser relies on the
        // caller for a zeroed record, and a pointer or flag it does not set would be garbage in
        // the dump.
        std::memset(&stParams, 0, sizeof(stParams));
        // All members start at 1 so that a zero in the dump must come from the parser.
        // DefaultsSendLat expects cycles=0, so the parser has to clear it for a latency test,
        // while DefaultsWriteBw still expects the 1 given here.
        report_opts stReport{1, 1, 1};
        stParams.verb = nVerb;
        stParams.test_kind = nKind;
        stParams.report_opts = &stReport;
        // The Version row looks for this exact text in "Version: 6.23", so the two must change
        // together.
        std::strcpy(stParams.version, "6.23");
        // Set before parsing, because the parser treats a raw Ethernet test differently from the
        // start: -h lists an extra section, and a side and MAC addresses are required. The preset
        // also outranks -c, as ConnectionXrcOnRawEthIgnored expects conn_type=3 although XRC is
        // asked for.
        if (bRawEth) stParams.conn_type = RawEth;
        // For an Exit row control does not come back from this call, so nothing below runs and the
        // parent sees status 1 with no fields.
        const int nRet = parse_test_args(&stParams, vArgv.data(), static_cast<int>(vAll.size()));
        // Dumped before free_test_params, since the record holds pointers, such as the JSON file
        // name and the memory factory, that must still be valid while they are read. It is done
        // for every result that returns, not only for success.
        qktest::WriteText(nExtra, DumpFields(stParams));
        free_test_params(&stParams);
        // See EndStatus for the other half of this sum. An exit status keeps only eight bits, so a
        // parser result above 155 would wrap round.
        return 100 + nRet;
    });
}

// Holds no state; it exists to give TEST_P its parameter type.
class RdmaParseTest : public testing::TestWithParam<T_PARSE_CASE> {};

TEST_P(RdmaParseTest, Case)
{
    const T_PARSE_CASE& c = GetParam();
    const auto st = RunParse(c.nVerb, c.nKind, c.bRawEth, c.vArgs);
    // Stops the case here on a mismatch, because after a wrong end the fields may be absent or
    // half filled and would only add misleading failures. Both captured streams are printed, as
    // they usually name the option that was refused.
    ASSERT_EQ(st.nStatus, EndStatus(c.eEnd)) << "out: " << st.sOut << "\nerr: " << st.sErr;
    const auto mGot = SplitFields(st.sExtra);
    // Walks the expected fields, not the dumped ones, so a row need not mention fields it does not
    // care about.
    for (const auto& [sKey, sValue] : SplitFields(c.pcFields))
    {
        // Must stop the case before at() is called, which throws for an unknown key. It also
        // catches a misspelt name in the table, which would otherwise go unnoticed.
        ASSERT_TRUE(mGot.count(sKey)) << "no field " << sKey;
        // Text comparison: the row must write the value as the stream prints it. For "--dlid
        // 0xffff" that is 65535 and not the hex form, and for a limit of 2.5 it is "2.5".
        EXPECT_EQ(mGot.at(sKey), sValue) << sKey;
    }
    if (c.pcMessage[0] != '\0')
    {
        // Output and error are joined, so a row need not say which stream carries its message. All
        // of standard output comes first, therefore a text that is split over both streams should
        // not be expected in the order it was printed.
        EXPECT_THAT(st.sOut + st.sErr, testing::HasSubstr(c.pcMessage));
    }
}

// The parentheses matter: they ask for 87 dashes, while braces would build a two-character string
// from the codes 87 and '-', that is "W-".
const std::string SEP(87, '-');

// Members follow T_PARSE_CASE in order. Many expectations are plain arithmetic: 2G is 2147483648,
// one above the limit; 010 is octal 8; 1001 iterations at a moderation of 100 leave a remainder of
// 1; a list of 4 is no multiple of 3; an SRQ depth of 16 over 4 queue pairs leaves 4 each, too few
// for a receive list of 8; a duration of 4 is not greater than twice a margin of 2; MAC byte 0x55
// is dumped as 85. When a default in the parser changes, rows that lean on it, such as those
// quoting a TX depth of 128, change too.
const T_PARSE_CASE g_astCases[] = {
    // Defaults by verb and kind.
    {"DefaultsWriteBw", WRITE, KIND_BW, false, {}, EEnd::Ok,
     "size=65536 iters=5000 tx_depth=128 rx_depth=1 cq_mod=1 role=0 conn_type=0 ib_port=1 gid_index=-1 inline_size=-1 "
     "margin=-1 duration=5 port=18515 qp_timeout=14 hop_limit=64 tos=-1 report_units=1 out_json_file=rurazuri_out.json "
     "mem_factory=1 cache_line_size_ok=1 page_size_ok=1 port_link_layer=254 rate_limit_type=3 cycles=1", ""},
    {"DefaultsSendLat", SEND, KIND_LAT, false, {}, EEnd::Ok,
     "size=2 iters=1000 tx_depth=1 rx_depth=512 cq_mod=1 cycles=0", ""},
    {"DefaultsAtomic", ATOMIC, KIND_BW, false, {}, EEnd::Ok, "size=8 atomic_type=1 rx_depth=1 inline_size=0", ""},
    // The number rule and sizes.
    {"Size64K", WRITE, KIND_BW, false, {"-s", "64K"}, EEnd::Ok, "size=65536 requested_size=1", ""},
    {"Size1M", WRITE, KIND_BW, false, {"-s", "1M"}, EEnd::Ok, "size=1048576", ""},
    {"SizeHex", WRITE, KIND_BW, false, {"-s", "0x100"}, EEnd::Ok, "size=256", ""},
    {"SizeZero", WRITE, KIND_BW, false, {"-s", "0"}, EEnd::Refused, "", " Message Size should be between 1 and 2147483647\n"},
    {"Size2G", WRITE, KIND_BW, false, {"-s", "2G"}, EEnd::Refused, "", " Message Size should be between 1 and 2147483647\n"},
    {"Size4096M", WRITE, KIND_BW, false, {"-s", "4096M"}, EEnd::Refused, "", " Message Size should be between"},
    {"Iters4", WRITE, KIND_BW, false, {"-n", "4"}, EEnd::Refused, "", " Iteration num should be between 5 and 4294967296\n"},
    {"Iters2Pow32Plus1", WRITE, KIND_BW, false, {"-n", "4294967297"}, EEnd::Refused, "", "should be between 5 and 4294967296"},
    {"Iters2Pow32", WRITE, KIND_BW, false, {"-n", "4294967296"}, EEnd::Ok, "iters=4294967296", ""},
    {"ItersPast2Pow31WithQps", WRITE, KIND_BW, false, {"-n", "3000000000", "-q", "2"}, EEnd::Ok, "iters=3000000000", ""},
    {"ItersNotANumber", WRITE, KIND_BW, false, {"-n", "12x"}, EEnd::Refused, "", " Iteration num argument 12x should be uint64_t\n"},
    {"ItersOctal", WRITE, KIND_BW, false, {"-n", "010"}, EEnd::Ok, "iters=8", ""},
    {"GidIndex65", WRITE, KIND_BW, false, {"-x", "65"}, EEnd::Refused, "", " Gid index should be between 0 and 64\n"},
    {"IbPort0", WRITE, KIND_BW, false, {"-i", "0"}, EEnd::Refused, "ib_port=0", "IB Port can't be less than 1\n"},
    {"InlineMinusOne", SEND, KIND_BW, false, {"-I", "-1"}, EEnd::Refused, "", " Max inline should be between 0 and 1024\n"},
    {"InlineOnRead", READ, KIND_BW, false, {"-I", "10"}, EEnd::Refused, "", " Inline feature not available on READ/Atomic verbs\n"},
    {"TxDepthRange", WRITE, KIND_BW, false, {"-t", "15001"}, EEnd::Refused, "", " Tx depth should be between 1 and 15000\n"},
    {"SlAbove15", WRITE, KIND_BW, false, {"-S", "16"}, EEnd::Refused, "", " Only 15 Service levels\n"},
    {"DurationZero", WRITE, KIND_BW, false, {"-D", "0"}, EEnd::Refused, "", " Duration period must be positive\n"},
    {"MarginNegative", WRITE, KIND_BW, false, {"-f", "-1"}, EEnd::Refused, "", " Margin must be non-negative int\n"},
    // Values beyond the field they fill are refused, never cut to its width; the edges are kept.
    {"Port70000", WRITE, KIND_BW, false, {"-p", "70000"}, EEnd::Refused, "", " Port should be between 1 and 65535\n"},
    {"Port0", WRITE, KIND_BW, false, {"-p", "0"}, EEnd::Refused, "", " Port should be between 1 and 65535\n"},
    {"Port65535", WRITE, KIND_BW, false, {"-p", "65535"}, EEnd::Ok, "port=65535", ""},
    {"PortOne", WRITE, KIND_BW, false, {"-p", "1"}, EEnd::Ok, "port=1", ""},
    {"GidIndex300", WRITE, KIND_BW, false, {"-x", "300"}, EEnd::Refused, "", " Gid index should be between 0 and 64\n"},
    {"GidIndex64", WRITE, KIND_BW, false, {"-x", "64"}, EEnd::Ok, "gid_index=64", ""},
    {"QpTimeout300", WRITE, KIND_BW, false, {"-u", "300"}, EEnd::Refused, "", " QP Timeout argument 300 should be uint8_t\n"},
    {"QpTimeoutNegative", WRITE, KIND_BW, false, {"-u", "-1"}, EEnd::Refused, "", " QP Timeout argument -1 should be uint8_t\n"},
    {"QpTimeout255", WRITE, KIND_BW, false, {"-u", "255"}, EEnd::Ok, "qp_timeout=255", ""},
    {"QpTimeout0", WRITE, KIND_BW, false, {"-u", "0"}, EEnd::Ok, "qp_timeout=0", ""},
    {"IbPort256", WRITE, KIND_BW, false, {"-i", "256"}, EEnd::Refused, "ib_port=1", " IB Port argument 256 should be uint8_t\n"},
    {"IbPort255", WRITE, KIND_BW, false, {"-i", "255"}, EEnd::Ok, "ib_port=255", ""},
    {"Dlid70000", WRITE, KIND_BW, false, {"--dlid", "70000"}, EEnd::Refused, "", " dlid argument 70000 should be uint16_t\n"},
    {"Dlid65535", WRITE, KIND_BW, false, {"--dlid", "0xffff"}, EEnd::Ok, "dlid=65535", ""},
    {"Tclass256", WRITE, KIND_BW, false, {"--tclass", "256"}, EEnd::Refused, "", " traffic class should be between 0 and 255\n"},
    {"Tclass255", WRITE, KIND_BW, false, {"--tclass", "255"}, EEnd::Ok, "tclass=255", ""},
    {"Flows65537", SEND, KIND_BW, false, {"--flows", "65537"}, EEnd::Refused, "", " flows argument 65537 should be uint16_t\n"},
    {"TxDepthBeyondInt", WRITE, KIND_BW, false, {"-t", "4294967297"}, EEnd::Refused, "", " Tx depth should be between 1 and 15000\n"},
    {"PostListBeyondInt", WRITE, KIND_BW, false, {"-l", "4294967297"}, EEnd::Refused, "", " Send Post List size argument 4294967297 should be int\n"},
    {"WaitDestroyBeyondInt", WRITE, KIND_BW, false, {"--wait_destroy", "3000000000"}, EEnd::Refused, "", " wait_destroy should be between 0 and 2147483647\n"},
    {"LimitBwNotANumber", WRITE, KIND_BW, false, {"-w", "abc"}, EEnd::Refused, "", " Invalid Minimum BW Limit\n"},
    {"LimitBwTrailing", WRITE, KIND_BW, false, {"-w", "5x"}, EEnd::Refused, "", " Invalid Minimum BW Limit\n"},
    {"LimitBwZero", WRITE, KIND_BW, false, {"-w", "0"}, EEnd::Ok, "bw_limit_on=1 limit_bw=0", ""},
    {"LimitMsgrateNaN", WRITE, KIND_BW, false, {"-y", "nan"}, EEnd::Refused, "", " Invalid Minimum msgRate Limit\n"},
    {"LimitMsgrate", WRITE, KIND_BW, false, {"-y", "2.5"}, EEnd::Ok, "limit_msgrate=2.5", ""},
    {"RateLimitTrailing", WRITE, KIND_BW, false, {"--rate_limit", "25x"}, EEnd::Refused, "", " Rate limit must be non-negative floating point number\n"},
    {"EthertypeNotHex", SEND, KIND_BW, false, {"--ethertype", "0x08zz"}, EEnd::Refused, "", " Invalid ethertype value\n"},
    // Duplicates.
    {"DuplicateShort", WRITE, KIND_BW, false, {"-s", "8", "-s", "16"}, EEnd::Refused, "", " Duplicated argument: -s \n"},
    {"DuplicateLong", WRITE, KIND_BW, false, {"--use-srq", "--use-srq"}, EEnd::Refused, "", " Duplicated argument: use-srq \n"},
    // The help spells -H's long name "report-histogram", the table "report-histogrm": both are taken.
    {"HistogramAsTheHelpSpellsIt", SEND, KIND_LAT, false, {"--report-histogram"}, EEnd::Ok, "histogram=1", ""},
    {"HistogramAsTheTableSpellsIt", SEND, KIND_LAT, false, {"--report-histogrm"}, EEnd::Ok, "histogram=1", ""},
    {"HistogramByBothSpellings", SEND, KIND_LAT, false, {"-H", "--report-histogram"}, EEnd::Refused, "",
     " Duplicated argument: -H \n"},
    {"DuplicateLongWithArg", WRITE, KIND_BW, false, {"--flows=2", "--flows=3"}, EEnd::Refused, "", " Duplicated argument: flows \n"},
    // Version, help, unknown options.
    {"Version", WRITE, KIND_BW, false, {"-V", "--bogus"}, EEnd::Version, "", "Version: 6.23\n"},
    {"Help", WRITE, KIND_BW, false, {"-h"}, EEnd::Help, "", "  -d, --ib-dev=<dev> "},
    {"HelpRawEth", SEND, KIND_BW, true, {"-h"}, EEnd::Help, "", "  Raw Ethernet options :"},
    {"UnknownOption", WRITE, KIND_BW, false, {"--bogus"}, EEnd::Refused, "", " Invalid Command or flag.\n Please check command line and run again.\n\n"},
    // Raw Ethernet options a write test does not use, as its help does not list them: refused, not ignored.
    {"DestPortOnWrite", WRITE, KIND_BW, false, {"-K", "5000"}, EEnd::Refused, "", " -K (--dest_port) is a raw Ethernet option: a write test does not use it\n"},
    {"SourcePortOnWrite", WRITE, KIND_BW, false, {"-k", "5000"}, EEnd::Refused, "", " -k (--source_port) is a raw Ethernet option: a write test does not use it\n"},
    {"RawIpv6OnWrite", WRITE, KIND_BW, false, {"--raw_ipv6"}, EEnd::Refused, "", " --raw_ipv6 is a raw Ethernet option: a write test does not use it\n"},
    {"PromiscuousOnWrite", WRITE, KIND_BW, false, {"--promiscuous"}, EEnd::Refused, "", " --promiscuous is a raw Ethernet option: a write test does not use it\n"},
    {"SnifferOnWrite", WRITE, KIND_BW, false, {"--sniffer"}, EEnd::Refused, "", " --sniffer is a raw Ethernet option: a write test does not use it\n"},
    {"RawMcastOnWrite", WRITE, KIND_BW, false, {"--raw_mcast"}, EEnd::Refused, "", " --raw_mcast is a raw Ethernet option: a write test does not use it\n"},
    {"FlowsOnWrite", WRITE, KIND_BW, false, {"--flows", "2"}, EEnd::Refused, "", " --flows is a raw Ethernet option: a write test does not use it\n"},
    {"FlowsBurstOnWrite", WRITE, KIND_BW, false, {"--flows_burst", "2"}, EEnd::Refused, "", " --flows_burst is a raw Ethernet option: a write test does not use it\n"},
    {"ReplyEveryOnWrite", WRITE, KIND_BW, false, {"--reply_every", "2"}, EEnd::Refused, "", " --reply_every is a raw Ethernet option: a write test does not use it\n"},
    {"VlanPcpOnWrite", WRITE, KIND_BW, false, {"--vlan_pcp", "3"}, EEnd::Refused, "", " --vlan_pcp is a raw Ethernet option: a write test does not use it\n"},
    {"SnifferOnWriteImm", WRITE_IMM, KIND_BW, false, {"--sniffer"}, EEnd::Refused, "", " --sniffer is a raw Ethernet option: a write test does not use it\n"},
    {"MissingArgument", WRITE, KIND_BW, false, {"-s"}, EEnd::Refused, "", " Invalid Command or flag.\n"},
    {"RssRefused", WRITE, KIND_BW, false, {"--use_rss"}, EEnd::Refused, "", "RSS isn't supported\n"},
    // Per-option checks.
    {"EthertypeShort", SEND, KIND_BW, false, {"--ethertype", "0x800"}, EEnd::Refused, "", "invalid ethertype length\n Invalid ethertype value\n"},
    {"EthertypeZero", SEND, KIND_BW, false, {"--ethertype", "0x0000"}, EEnd::Refused, "", " Invalid ethertype value\n"},
    {"ForceLinkEthernet", WRITE, KIND_BW, false, {"--force-link", "ETHERNET"}, EEnd::Ok, "port_link_layer=2", ""},
    {"ForceLinkEth", WRITE, KIND_BW, false, {"--force-link", "eth"}, EEnd::Refused, "port_link_layer=255", "Invalid link layer value should be IB or ETHERNET.\n"},
    {"VlanPcp8", SEND, KIND_BW, false, {"--vlan_pcp", "8"}, EEnd::Ok, "vlan_en=1 vlan_pcp=8", ""},
    {"VlanPcp9", SEND, KIND_BW, false, {"--vlan_pcp", "9"}, EEnd::Refused, "", " VLAN PCP should be between 0 and 8\n"},
    {"FlowsZero", SEND, KIND_BW, false, {"--flows", "0"}, EEnd::Refused, "", "Invalid flows value. Please set a positive number\n"},
    {"RateUnitsBad", WRITE, KIND_BW, false, {"--rate_units", "k"}, EEnd::Refused, "", " Invalid rate limit units. Please use M,g or p\n"},
    {"OutputBad", WRITE, KIND_BW, false, {"--output", "x"}, EEnd::Refused, "", " Invalid verbosity level output flag."},
    {"EventsOnWrite", WRITE, KIND_BW, false, {"-e"}, EEnd::Refused, "", " Events feature not available on WRITE verb\n"},
    {"QpsOnLatency", WRITE, KIND_LAT, false, {"-q", "2"}, EEnd::Refused, "", " Multiple QPs only available on bw tests\n"},
    {"RxDepthOnRead", READ, KIND_BW, false, {"-r", "2"}, EEnd::Refused, "", " On RDMA verbs rx depth can be only 1\n"},
    {"AtomicTypeOnWrite", WRITE, KIND_BW, false, {"-A", "CMP_AND_SWAP"}, EEnd::Refused, "", " You are not running the atomic_lat/bw test!\n"},
    {"AtomicTypeBad", ATOMIC, KIND_BW, false, {"-A", "SWAP"}, EEnd::Exit, "", " Invalid Atomic type!"},
    {"AtomicTypeCas", ATOMIC, KIND_BW, false, {"-A", "CMP_AND_SWAP"}, EEnd::Ok, "atomic_type=0", ""},
    {"WriteWithImm", WRITE, KIND_BW, false, {"--write_with_imm"}, EEnd::Ok, "verb=2", ""},
    {"WriteWithImmOnSend", SEND, KIND_BW, false, {"--write_with_imm"}, EEnd::Refused, "", "Write_with_imm can only be used with write_lat and write_bw tests\n"},
    {"ReportGbits", WRITE, KIND_BW, false, {"--report_gbits", "--ipv6-addr"}, EEnd::Ok, "report_units=0 ai_family=10", ""},
    {"CyclesOnBw", WRITE, KIND_BW, false, {"-C"}, EEnd::Refused, "", " Available only on Latency tests\n"},
    {"CyclesOnLat", WRITE, KIND_LAT, false, {"-C"}, EEnd::Ok, "cycles=1", ""},
    {"MacFiveFields", SEND, KIND_BW, true, {"-B", "00112:33:44:55:66"}, EEnd::Refused, "", "MAC address longer than six fields\n"},
    {"MacBadLength", SEND, KIND_BW, true, {"-B", "00:11:22"}, EEnd::Refused, "", "invalid MAC length\n"},
    {"MacNonDigit", SEND, KIND_BW, true, {"-B", "00:11:22:33:44:5g"}, EEnd::Refused, "", "Non-digit character g (67) detected in field 5\n"},
    // Connection types.
    {"ConnectionSrd", SEND, KIND_BW, false, {"-c", "SRD"}, EEnd::Exit, "", " SRD not detected in libibverbs\n"},
    {"ConnectionUdOnWrite", WRITE, KIND_BW, false, {"-c", "UD"}, EEnd::Exit, "", " UD connection only possible in SEND verb\n"},
    {"ConnectionUcOnRead", READ, KIND_BW, false, {"-c", "UC"}, EEnd::Exit, "", " UC connection not possible in READ/ATOMIC verbs\n"},
    {"ConnectionUnknown", SEND, KIND_BW, false, {"-c", "XX"}, EEnd::Exit, "", " Invalid Connection type."},
    {"ConnectionXrcOnRawEthIgnored", SEND, KIND_BW, true, {"-c", "XRC", "-Z", "-B", "00:11:22:33:44:55"}, EEnd::Ok, "conn_type=3 role=0 source_mac0=0 source_mac5=85", ""},
    // Memory types.
    {"MmapThenCuda", WRITE, KIND_BW, false, {"--mmap", "/tmp/x", "--use_cuda", "0"}, EEnd::Refused, "", " Can't use multiple memory types\n"},
    {"CudaThenBusId", WRITE, KIND_BW, false, {"--use_cuda", "0", "--use_cuda_bus_id", "0000:01:00.0"}, EEnd::Refused, "mem_kind=2 mem_factory=0", "memory is not supported"},
    {"CudaDmabufWithoutCuda", WRITE, KIND_BW, false, {"--use_cuda_dmabuf"}, EEnd::Refused, "", "CUDA DMA-BUF cannot be used without CUDA\n"},
    {"RocmRefusedInCompletion", WRITE, KIND_BW, false, {"--use_rocm", "0"}, EEnd::Refused, "mem_kind=3", " ROCm memory is not supported"},
    {"MmapBackend", WRITE, KIND_BW, false, {"--mmap", "/tmp/x"}, EEnd::Ok, "mem_kind=1 mem_factory=1", ""},
    // Role and --reversed.
    {"ClientByHost", WRITE, KIND_BW, false, {"host1"}, EEnd::Ok, "role=1 server_host=host1", ""},
    {"ServerReversed", WRITE, KIND_BW, false, {"--reversed"}, EEnd::Ok, "role=1", ""},
    {"ClientReversed", WRITE, KIND_BW, false, {"--reversed", "host1"}, EEnd::Ok, "role=0", ""},
    {"RawEthReversedNoSide", SEND, KIND_BW, true, {"--reversed", "-B", "00:11:22:33:44:55"}, EEnd::Ok, "role=0", ""},
    {"TwoHosts", WRITE, KIND_BW, false, {"a", "b"}, EEnd::Refused, "", " Invalid Command line. Please check command rerun \n"},
    // Depth clamps.
    {"SendBwTenIters", SEND, KIND_BW, false, {"-n", "10"}, EEnd::Ok, "tx_depth=10 rx_depth=10 cq_mod=1", ""},
    {"UcDefaultRx", SEND, KIND_BW, false, {"-c", "UC", "-n", "50000"}, EEnd::Ok, "rx_depth=16000", ""},
    {"UcSrqFewIters", SEND, KIND_BW, false, {"-c", "UC", "--use-srq", "-n", "80"}, EEnd::Ok, "rx_depth=100 use_srq=1 srq_present=1", ""},
    {"OddRxDepth", SEND, KIND_BW, false, {"-r", "7", "-s", "8"}, EEnd::Ok, "rx_depth=8", ""},
    {"SrqOnWrite", WRITE, KIND_BW, false, {"--use-srq"}, EEnd::Exit, "", " Using SRQ only avavilible in SEND tests."},
    {"SrqDepthBelowQps", SEND, KIND_BW, false, {"-q", "4", "--use-srq", "-r", "2"}, EEnd::Exit, "", " Using SRQ depth should be greater than number of QPs."},
    // CQ moderation and post lists.
    {"LargeMessageNoQ", WRITE, KIND_BW, false, {"-s", "16384"}, EEnd::Ok, "cq_mod=1", ""},
    {"LargeMessageQ10", WRITE, KIND_BW, false, {"-s", "16384", "-Q", "10"}, EEnd::Ok, "cq_mod=10", "Warning: Large message requested and CQ moderation enabled\nWarning: It can lead to inaccurate results"},
    {"SmallMessageQClampedByDepth", WRITE, KIND_BW, false, {"-s", "64", "-t", "50"}, EEnd::Ok, "cq_mod=50", ""},
    {"CqModRemainder", WRITE, KIND_BW, false, {"-s", "64", "-n", "1001"}, EEnd::Ok, "cq_mod=100 cq_mod_remainder=1", ""},
    {"PostList4", WRITE, KIND_BW, false, {"-s", "64", "-l", "4"}, EEnd::Ok, "post_list=4 cq_mod=4", "Post List requested - CQ moderation will be the size of the post list"},
    {"PostList4Q3", WRITE, KIND_BW, false, {"-s", "64", "-l", "4", "-Q", "3"}, EEnd::Exit, "", "Post list size must be a multiple of CQ moderation\n"},
    {"PostList4Iters1001", WRITE, KIND_BW, false, {"-l", "4", "-n", "1001"}, EEnd::Exit, "", "Number of iterations must be a multiple of post list size\n"},
    {"PostListOnLatency", WRITE, KIND_LAT, false, {"-l", "2"}, EEnd::Exit, "", "Post list is supported in BW tests only\n"},
    // Lists that are empty or longer than their queue: never posted, or the peer waits for ever.
    {"PostListZero", WRITE, KIND_BW, false, {"-l", "0"}, EEnd::Exit, "", "Post list size 0 must be between 1 and the TX depth (128)\n"},
    {"PostListNegative", WRITE, KIND_BW, false, {"-l", "-4"}, EEnd::Exit, "", "Post list size -4 must be between 1 and the TX depth (128)\n"},
    {"PostListAboveTxDepth", WRITE, KIND_BW, false, {"-l", "200"}, EEnd::Exit, "", "Post list size 200 must be between 1 and the TX depth (128)\n"},
    {"PostListAtTxDepth", WRITE, KIND_BW, false, {"-s", "64", "-l", "128", "-n", "1024"}, EEnd::Ok, "post_list=128 tx_depth=128 cq_mod=128", ""},
    {"RecvPostListZero", WRITE, KIND_BW, false, {"--write_with_imm", "--recv_post_list", "0"}, EEnd::Exit, "", "Receive post list size 0 must be between 1 and the RX depth (512)\n"},
    {"RecvPostListAboveRxDepth", SEND, KIND_BW, false, {"-r", "8", "--recv_post_list", "10", "-n", "1000"}, EEnd::Exit, "", "Receive post list size 10 must be between 1 and the RX depth (8)\n"},
    {"RecvPostListAtRaisedOddRxDepth", SEND, KIND_BW, false, {"-s", "64", "-r", "7", "--recv_post_list", "8", "-n", "1000"}, EEnd::Ok, "rx_depth=8", ""},
    {"RecvPostListAboveSrqShare", SEND, KIND_BW, false, {"-q", "4", "--use-srq", "-r", "16", "--recv_post_list", "8", "-n", "1000"}, EEnd::Exit, "", "Receive post list size 8 must be between 1 and the SRQ depth per QP (4)\n"},
    {"RecvPostListOnWriteNotBoundByRxDepth", WRITE, KIND_BW, false, {"--recv_post_list", "2", "-n", "1000"}, EEnd::Ok, "rx_depth=1", ""},
    // Duration and margin.
    {"Duration10", WRITE, KIND_BW, false, {"-D", "10"}, EEnd::Ok, "margin=2 iters=0 test_type=1 skip_peak=1", " WARNING: BW peak won't be measured in this run."},
    {"Duration4Margin2", WRITE, KIND_BW, false, {"-D", "4", "-f", "2"}, EEnd::Exit, "", "please check that DURATION > 2*MARGIN\n"},
    {"CpuUtilDuration", WRITE, KIND_BW, false, {"-D", "10", "--cpu_util"}, EEnd::Ok, "cpu_util_enable=1", ""},
    {"RunInfinitelyWithEvents", SEND, KIND_BW, false, {"--run_infinitely", "-e"}, EEnd::Exit, "", " run_infinitely does not support events feature yet.\n"},
    {"RunInfinitely", WRITE, KIND_BW, false, {"--run_infinitely"}, EEnd::Ok, "run_mode=2 test_type=1 margin=1 duration=5", ""},
    // Rate limiters.
    {"HwRate25", WRITE, KIND_BW, false, {"--rate_limit", "25"}, EEnd::Ok, "rate_limit_type=0 hw_rate_code=15", ""},
    {"HwRate2Point5", WRITE, KIND_BW, false, {"--rate_limit", "2.5"}, EEnd::Ok, "hw_rate_code=2", ""},
    {"HwRate26", WRITE, KIND_BW, false, {"--rate_limit", "26"}, EEnd::Exit, "", "\t\t\t 600 Gbps \t\t\n"},
    {"HwRatePps", WRITE, KIND_BW, false, {"--rate_limit", "25", "--rate_units", "p"}, EEnd::Exit, "", " Failed: pps rate limit units is not supported when setting HW rate limit\n"},
    {"PpWithoutLimit", WRITE, KIND_BW, false, {"--rate_limit_type", "PP"}, EEnd::Exit, "", " Must specify a rate limit when using Packet Pacing.\n"},
    {"SwOnLatency", WRITE, KIND_LAT, false, {"--rate_limit_type", "SW"}, EEnd::Exit, "", "SW Rate limiter cann't be executed on non-BW"},
    {"BurstWithoutLimiter", WRITE, KIND_BW, false, {"--burst_size", "10"}, EEnd::Exit, "", " Can't enable burst mode when rate limiter is off\n"},
    // Encryption, DC, and other combinations.
    {"AesBlock4096", WRITE, KIND_BW, false, {"--aes_block_size", "4096"}, EEnd::Ok, "aes_block_size=3", ""},
    {"AesBlock1000", WRITE, KIND_BW, false, {"--aes_block_size", "1000"}, EEnd::Ok, "aes_block_size=0", ""},
    {"AesXtsOnUc", WRITE, KIND_BW, false, {"--aes_xts", "-c", "UC"}, EEnd::Exit, "", " aes_xts supported only on RC\n"},
    {"KekWithoutAes", WRITE, KIND_BW, false, {"--kek_path", "/k"}, EEnd::Exit, "", " giving kek path supported only with enc/dec traffic\n"},
    {"DciStreamsOnRc", WRITE, KIND_BW, false, {"--log_dci_streams", "2"}, EEnd::Exit, "", " log_dci_streams supported only on DC\n"},
    {"DciStreamsOnDc", WRITE, KIND_BW, false, {"-c", "DC", "--log_dci_streams", "2"}, EEnd::Ok, "log_active_dci_streams=2", ""},
    {"TosWithoutCm", WRITE, KIND_BW, false, {"-T", "5"}, EEnd::Exit, "", " TOS only valid for rdma_cm based QP and RawEth QP \n"},
    {"HopLimitOnRc", WRITE, KIND_BW, false, {"-L", "10"}, EEnd::Exit, "", " Hop limit only valid for RawEth QP \n"},
    {"XrcWithCm", SEND, KIND_BW, false, {"-c", "XRC", "-R"}, EEnd::Exit, "", " XRC does not support RDMA_CM\n"},
    {"VectorWithoutEvents", SEND, KIND_BW, false, {"-X", "1"}, EEnd::Exit, "", " Events must be enabled to select a completion vector\n"},
    {"NullMrOnSend", SEND, KIND_BW, false, {"--use-null-mr"}, EEnd::Exit, "", "Rurazuri supports using a null memory region with write/read verbs only\n"},
    {"DualportOnLatency", WRITE, KIND_LAT, false, {"-O"}, EEnd::Exit, "", " Dual-port mode only supports BW tests."},
    {"McastOnSend", SEND, KIND_BW, false, {"-g"}, EEnd::Ok, "conn_type=2 gid_index=0", ""},
    // Raw Ethernet.
    {"RawEthNoSide", SEND, KIND_BW, true, {"-B", "00:11:22:33:44:55"}, EEnd::Exit, "", " you must choose test side --client or --server\n"},
    {"RawEthClientNoDest", SEND, KIND_BW, true, {"-P", "-B", "00:11:22:33:44:55"}, EEnd::Exit, "", " you must enter dest mac by this format"},
    {"RawEthMixedStyles", SEND, KIND_BW, true, {"-B", "00:11:22:33:44:55", "--remote_mac", "00:11:22:33:44:56"}, EEnd::Exit, "", "Mix of source with local|remote and dest with local|remote is not supported.\n"},
    {"RawEthOldStyleClient", SEND, KIND_BW, true, {"-P", "--local_mac", "00:11:22:33:44:55", "--remote_mac", "00:11:22:33:44:56", "--local_ip", "10.0.0.1", "--remote_ip", "10.0.0.2", "--local_port", "5", "--remote_port", "6"}, EEnd::Ok, "role=1 source_mac5=85 server_port=6 client_port=5", ""},
    {"RawEthBadIp", SEND, KIND_BW, true, {"-Z", "-B", "00:11:22:33:44:55", "-J", "10.0.0"}, EEnd::Refused, "", " Invalid server IP address\n"},
    {"RawEthFlowsBurstSingleFlow", SEND, KIND_BW, true, {"-Z", "-B", "00:11:22:33:44:55", "--flows_burst", "2"}, EEnd::Exit, "", " Flows burst is designed to work with more then single flow\n"},
};

// Without the naming lambda the tests would be numbered by position, and inserting a row would
// rename those after it. With it a single row can be picked by name, for example
// Table/RdmaParseTest.Case/Size64K.
INSTANTIATE_TEST_SUITE_P(Table, RdmaParseTest, testing::ValuesIn(g_astCases),
                         [](const testing::TestParamInfo<T_PARSE_CASE>& i) { return std::string(i.param.pcName); });

// The separator precedes the refusals that carry it.
TEST(RdmaParseSeparatorTest, RefusalPrintsTheSeparatorFirst)
{
    // A duration of 4 with a margin of 2 fails the rule DURATION > 2*MARGIN, since 4 is not
    // greater than 4. The Duration4Margin2 row checks the message of this refusal; this test
    // checks what stands on standard output.
    const auto st = RunParse(WRITE, KIND_BW, false, {"-D", "4", "-f", "2", "-N"});
    EXPECT_EQ(st.nStatus, 1);
    // The whole of standard output is compared, not a part of it. So the refusal text itself must
    // go to standard error, and no other line, such as the peak warning expected in Duration10,
    // may be printed beside the separator.
    EXPECT_EQ(st.sOut, SEP + "\n");
}

// In one process: the scanner starts over on every call, and the caller's texts stay as given.
TEST(RdmaParseInProcessTest, ParsesTwiceAndLeavesTheArgumentsUntouched)
{
    // Both parses share one child, which is the point: state left in the scanner or in the record
    // of options already seen would survive into the second run. A scan that did not restart would
    // miss --use-srq and give use_srq=0, and stale marks would make the second --use-srq a
    // duplicate and return 1.
    const auto st = qktest::RunInChild([](int nExtra) {
        // Declared outside the run loop so that both runs read the same buffers. If the first
        // parse cut the K off "64K" in place, the second would see just 64.
        std::string sSize = "64K", sArg0 = "rdma_test", sOpt = "-s", sSrq = "--use-srq";
        std::string sOut;
        for (int nRun = 0; nRun < 2; ++nRun)
        {
            // Built anew for each run, so the second does not depend on any reordering of the
            // pointers by the first. The count passed below is 4, without the closing null.
            char* apc[] = {sArg0.data(), sOpt.data(), sSize.data(), sSrq.data(), nullptr};
            test_params stParams;
            // report_opts stays null here, unlike in RunParse, so this also covers a bandwidth
            // caller that supplies no report options.
            std::memset(&stParams, 0, sizeof(stParams));
            stParams.verb = SEND;
            stParams.test_kind = KIND_BW;
            const int nRet = parse_test_args(&stParams, apc, 4);
            sOut += std::to_string(nRet) + ":" + std::to_string(stParams.size) + ":" + std::to_string(stParams.use_srq) + ";";
            // Each successful parse is paired with its own release before the record goes out of
            // scope.
            free_test_params(&stParams);
        }
        // Each run adds result, size and use_srq, "0:65536:1;" for 64 * 1024 bytes, and the size
        // argument follows at the end to show that it is still "64K".
        qktest::WriteText(nExtra, sOut + sSize);
        return 0;
    });
    // This child returns plain 0, without the offset of 100 that RunParse adds. A status of 1
    // would mean that the parser ended the process itself.
    ASSERT_EQ(st.nStatus, 0) << st.sErr;
    EXPECT_EQ(st.sExtra, "0:65536:1;0:65536:1;64K");
}

// Calls the address parser directly in the test process, so it must report errors by its return
// value and not by ending the process. The valid address mixes upper and lower case hex digits,
// and its last byte has the top bit set, which a signed conversion could spoil.
TEST(RdmaMacAddressTest, ParsesSixFieldsAndRefusesANullOutput)
{
    // The parser writes one byte per field, so the caller has to provide room for six.
    uint8_t an[6] = {};
    EXPECT_EQ(parse_mac_address("0a:1B:ff:00:7f:80", an), 0);
    EXPECT_EQ(an[0], 0x0a);
    EXPECT_EQ(an[1], 0x1b);
    EXPECT_EQ(an[5], 0x80);
    // Starts after the valid address has been parsed, so only the messages of the two refusals
    // below are collected.
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_mac_address("0a:1B:ff:00:7f:80", nullptr), 1);
    // This text has 17 characters, as many as a proper address, so its length gives no ground for
    // refusal. The extra colons make it fail on the number of fields instead, while the
    // MacBadLength row covers the length check.
    EXPECT_EQ(parse_mac_address("0a:1B:ff:00:7f:::", an), 1);
    // Reading the text also ends the capture. Both messages must appear in call order with nothing
    // between them, which shows that each refusal prints exactly one line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "invalid  output addr array\nMAC address longer than six fields\n");
}

}  // namespace
