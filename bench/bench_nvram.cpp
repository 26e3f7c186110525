// Settings store reads and writes in one process, on a store of realistic size.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/nvram/nvram.h"

namespace {

// Times single operations of the settings store: reading a set and an unset name, comparing,
// reading by a numbered name, checking a list of settings for changes, and writing. The benchmarks
// share one temporary store, which ensure_store builds on first use and an atexit handler deletes
// when the process ends. This string holds the store's directory and doubles as the mark that the
// store exists.
std::string bench_dir;

int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p); }

void remove_store() {
  if (!bench_dir.empty()) nftw(bench_dir.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A private store with about as many settings as a configured router holds.
void ensure_store() {
  // Each benchmark calls this before its timed loop, and the library may run a benchmark function
  // several times, so later calls must return without refilling the store.
  if (!bench_dir.empty()) return;
  char t[] = "/tmp/nvrambench.XXXXXX";
  if (!mkdtemp(t)) abort();
  bench_dir = t;
  nvram_configure({bench_dir + "/live", bench_dir + "/flash/nvram.bin", 262144});
  atexit(remove_store);
  std::vector<std::pair<std::string, std::string>> kv;
  for (int i = 0; i < 1500; ++i)
    kv.emplace_back("setting_" + std::to_string(i) + "_name", "value of setting " + std::to_string(i));
  kv.emplace_back("lan_ipaddr", "192.168.1.1");
  kv.emplace_back("lan_proto", "dhcp");
  if (nvram_set_many(kv) != 0) abort();
}

void BM_nvram_safe_get(benchmark::State& st) {
  ensure_store();
  for (auto _ : st) benchmark::DoNotOptimize(nvram_safe_get("lan_ipaddr"));
}
BENCHMARK(BM_nvram_safe_get);

void BM_nvram_safe_get_unset(benchmark::State& st) {
  ensure_store();
  for (auto _ : st) benchmark::DoNotOptimize(nvram_safe_get("no_such_setting"));
}
BENCHMARK(BM_nvram_safe_get_unset);

void BM_nvram_match(benchmark::State& st) {
  ensure_store();
  for (auto _ : st) benchmark::DoNotOptimize(nvram_match("lan_proto", "dhcp"));
}
BENCHMARK(BM_nvram_match);

void BM_nvram_nget(benchmark::State& st) {
  ensure_store();
  // With 700 put in for %d the name is setting_700_name, one of the 1500 names filled in above, so
  // this measures a hit.
  for (auto _ : st) benchmark::DoNotOptimize(nvram_nget("setting_%d_name", 700));
}
BENCHMARK(BM_nvram_nget);

void BM_nvram_states_unchanged(benchmark::State& st) {
  ensure_store();
  const char* deps = "lan_ipaddr lan_proto setting_1_name setting_2_name";
  // This first call stays outside the timed loop. Nothing is written to the listed settings
  // between it and the calls in the loop, so those meet unchanged values.
  nvram_states(deps);
  for (auto _ : st) benchmark::DoNotOptimize(nvram_states(deps));
}
BENCHMARK(BM_nvram_states_unchanged);

void BM_nvram_set(benchmark::State& st) {
  ensure_store();
  int i = 0;
  // The counter grows with each pass, so a write differs in value from the one before it.
  for (auto _ : st) nvram_seti("bench_counter", i++);
}
BENCHMARK(BM_nvram_set);

}  // namespace

// Weak, so that a shared benchmark main elsewhere in bench/ takes precedence.
__attribute__((weak)) int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
