#pragma once
// Reports of the RDMA engine: the configuration table, bandwidth, latency and flow-rate lines, the
// limit checks and the JSON result file.
#include <cstdint>

struct test_params;
struct bw_results;

void print_test_banner(test_params* user_param);
void print_bw_result(test_params* user_param, bw_results* my_bw_rep);
// The least cycles per message over every window of a run of n messages: from post i (every
// step-th stamp of ps) to completion k (every mod-th stamp of cs, and the last), the cycles from
// ps[i] to cs[k] over the k - i + 1 messages, whole cycles; start when less. Pairs whose completion
// is stamped before their post give no window. One sort and one search per completion, never a
// look at every pair.
uint64_t rdma_peak_cycles(const uint64_t* ps, const uint64_t* cs, uint64_t n, uint64_t mod, uint64_t step,
                          uint64_t start);
void print_bw_line(test_params* user_param, bw_results* my_bw_rep, bw_results* rem_bw_rep);
// The report of one bandwidth measurement. A window with no completed message, or stamps that did
// not move, is a failure: the reason goes to standard error, no line is printed and the record
// says nothing was measured (the size, no messages), which is what the peer is then told.
// Otherwise print_bw_result. An endless run's window is the interval since its last report, which
// ends now. 1 when something was measured, else 0.
int report_bw_measurement(test_params* user_param, bw_results* my_bw_rep);
// The same judgement of figures the peer sent: 1 when they stand on completed messages, else 0
// after the reason on standard error.
int peer_bw_measured(const bw_results* rem_bw_rep);
// 1 when the peer's figures can be this run's: its size, an iteration run's own count of messages,
// rates that are finite and not negative; else 0 after a line saying which figure is refused.
int peer_bw_plausible(const test_params* user_param, const bw_results* rem_bw_rep);
void print_json_test_info(int fd, test_params* user_param);
void print_lat_report(test_params* user_param);
void print_lat_duration_report(test_params* user_param);
void print_fs_rate_report(test_params* user_param);
void print_json_lat_results(int fd, test_params* user_param, int p99, int p999, const uint64_t* samples,
                            int measure_cnt, double median, double stdev, double average, double divisor);
void print_json_lat_duration_results(int fd, test_params* user_param, double average, double tps);
int compare_cycles(const void* a, const void* b);

// The CPU usage figure of the four /proc/stat samples (0 when nothing elapsed).
double cpu_util_figure(const test_params* user_param);
// True when the relaxed-ordering probe finds a processor that is not compliant.
int pcie_relaxed_probe_matches();
// The processor's cycle counter, the unit of every stamp.
uint64_t rdma_cycles_now();
// The clock by which stamps become time; tests may install their own (null: measure_cpu_mhz).
using rdma_mhz_fn = double (*)(int ignore_cpu_freq);
rdma_mhz_fn rdma_set_mhz_function(rdma_mhz_fn fn);
double rdma_report_mhz(int ignore_cpu_freq);
