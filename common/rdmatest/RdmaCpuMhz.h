#pragma once
// The processor clock in MHz, by which the engine turns cycle counts into time and rates.

// The measured clock checked against /proc/cpuinfo; 0 when either cannot be had.
double measure_cpu_mhz(int ignore_cpu_freq);

// Its steps, apart for tests.
double cpu_mhz_by_sampling();
double cpu_mhz_from_proc_file(const char* path, int ignore_cpu_freq);
double cpu_mhz_choose(double measured, double reported);
