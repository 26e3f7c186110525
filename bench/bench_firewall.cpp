// Ruleset generation for a large configuration against iptables-restore loading that same
// ruleset in a fresh network namespace, measured in one run and reported as a ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "firewall/firewall.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"

namespace {

// Measures how long the firewall code takes to build a large ruleset compared with the time
// iptables-restore needs to load it. A big_config object first points the settings store at a
// temporary directory, fills it with several hundred forwarding entries and supplies an fw_env
// with fixed answers. The benchmark then builds the rules from that environment, writes them to a
// file and has a child process load the file in its own network namespace. The two phases are
// timed separately and reported with their ratio. The object must outlive the loop, because its
// destructor restores the previous store configuration and removes the directory.
int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p); }

struct big_config {
  std::string dir, ipt;
  nvram_config saved;
  fw_env env;

  // The previous configuration is saved before nvram_configure replaces it, and nvram_set_many
  // runs after, so the test values go to the temporary store instead of the one in use before.
  big_config() {
    char tmpl[] = "/tmp/fwbench.XXXXXX";
    dir = mkdtemp(tmpl);
    ipt = dir + "/ipt";
    saved = nvram_current_config();
    nvram_config cfg = saved;
    cfg.live_dir = dir + "/nvram";
    cfg.flash_path = dir + "/flash.bin";
    nvram_configure(cfg);
    std::vector<std::pair<std::string, std::string>> kv = {
        {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
        {"wan_proto", "dhcp"}, {"wan_ifname", "eth1"}, {"filter", "on"}, {"log_enable", "1"}, {"log_level", "2"},
        {"log_accepted", "1"}, {"log_dropped", "1"}, {"log_rejected", "1"}, {"sshd_port", "22"}, {"sshd_enable", "1"},
        {"http_lanport", "80"}, {"http_wanport", "8080"}, {"remote_management", "1"}, {"remote_mgt_ssh", "1"},
        {"sshd_wanport", "2222"}, {"remote_ip_any", "0"}, {"remote_ip", "203.0.113.3 250"}, {"limit_ssh", "1"},
        {"dnsmasq_enable", "1"}, {"dns_redirect", "1"}, {"upnp_enable", "1"}, {"dmz_enable", "1"},
        {"dmz_ipaddr", "250"}, {"filter_invalid", "1"}, {"block_loopback", "0"}, {"pptp_pass", "0"},
        {"filter_tos", "1"}, {"privoxy_enable", "1"}, {"privoxy_transp_enable", "1"}, {"tor_enable", "1"},
        {"tor_transparent", "1"}, {"br1_isolation", "1"}, {"br1_ipaddr", "192.168.2.1"},
        {"br1_netmask", "255.255.255.0"}};
    std::string spec, port, ip, trig, fport;
    for (int i = 0; i < 300; i++) {
      spec += strfmt("f%d>on>%s>%d>192.168.1.%d>%d%s ", i, i % 3 ? "tcp" : "both", 10000 + i, 2 + i % 200, 80 + i,
                     i % 5 ? "" : ">198.18.0.0/15");
      // Ranges start ten ports apart and span six (20000-20005, then 20010-20015), so they do not
      // overlap. Every seventh entry is off, which leaves some disabled entries in the input.
      if (i < 100) port += strfmt("r%d>%s>udp>%d>%d>%d ", i, i % 7 ? "on" : "off", 20000 + i * 10, 20005 + i * 10, 2 + i);
      if (i < 20) ip += strfmt("m%d>on>198.51.100.%d>192.168.1.%d ", i, 10 + i, 100 + i);
      if (i < 30) trig += strfmt("t%d>on>tcp>%d>%d>%d>%d ", i, 6000 + i, 6000 + i, 7000 + i, 7010 + i);
      if (i < 40) fport += strfmt("%d-%d>192.168.1.%d:%d-%d:tcp:on,upnp", 30000 + i, 30000 + i, 20 + i, 30000 + i, 30000 + i);
      // Clearing fport after the push keeps one entry in each numbered setting; without it
      // forward_port1 would also carry the entry of forward_port0.
      if (i < 40) kv.push_back({strfmt("forward_port%d", i), fport}), fport.clear();
    }
    kv.push_back({"forward_spec", spec});
    kv.push_back({"forward_port", port});
    kv.push_back({"forward_ip", ip});
    kv.push_back({"port_trigger", trig});
    nvram_set_many(kv);
    // Interface and address questions get fixed answers here, so they do not depend on the machine
    // that runs the benchmark.
    env.wan_face = [] { return std::string("eth1"); };
    env.wan_ipaddr = [] { return std::string("198.51.100.7"); };
    env.gateway = [] { return true; };
    env.wan_active = [](std::string_view) { return true; };
    env.if_lists = [] { return std::string("lo eth0 eth1 br0 br1"); };
    env.is_bridge = [](std::string_view n) { return n == "br0" || n == "br1"; };
    env.is_vlan = [](std::string_view) { return false; };
    env.if_exists = [](std::string_view) { return true; };
    env.if_addr = [](std::string_view) { return std::string(); };
    env.sta = [] { return std::string(); };
    env.ext = 0;  // what this kernel offers: the ruleset must load here
  }
  // FTW_DEPTH visits the contents before their directory, which remove() needs because it cannot
  // delete a directory that is not empty; FTW_PHYS keeps the walk from following symbolic links.
  ~big_config() {
    nvram_configure(saved);
    nftw(dir.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
};

// iptables-restore of the file in a fresh network namespace; returns its exit status.
int restore_in_netns(const std::string& path) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Runs in the child, so the parent keeps its own namespace. If unshare fails, for example for
    // lack of privilege, the child must leave before the exec, or the restore would replace the
    // host's own rules.
    if (unshare(CLONE_NEWNET) != 0) _exit(99);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execlp("iptables-restore", "iptables-restore", path.c_str(), (char*)nullptr);
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by a signal has no exit status and is reported as 128, so the caller's test for
  // nonzero covers it too.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

void BM_FirewallGenerateVsRestore(benchmark::State& state) {
  big_config cfg;
  double gen_s = 0, load_s = 0;
  size_t lines = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    fw_ctx ctx = fw_make_ctx(cfg.env);
    fw_run run(ctx);
    build_ruleset(run);
    auto t1 = std::chrono::steady_clock::now();
    // Writing the file belongs to neither phase: the library's timer is paused, and the gap
    // between t1 and t2 keeps it out of both sums.
    state.PauseTiming();
    write_file(cfg.ipt, run.out, 0600);
    lines = std::count(run.out.begin(), run.out.end(), '\n');
    state.ResumeTiming();
    auto t2 = std::chrono::steady_clock::now();
    int st = restore_in_netns(cfg.ipt);
    auto t3 = std::chrono::steady_clock::now();
    if (st != 0) {
      // SkipWithError does not leave the loop by itself, hence the break. The failed round is not
      // added to the sums.
      state.SkipWithError("iptables-restore rejected the ruleset");
      break;
    }
    gen_s += std::chrono::duration<double>(t1 - t0).count();
    load_s += std::chrono::duration<double>(t3 - t2).count();
  }
  double n = (double)state.iterations();
  state.counters["lines"] = (double)lines;
  // With gen_s = 0.04 over 20 iterations this is 0.04 / 20 * 1e3 = 2 ms. If load_s were 0.4, the
  // ratio below would be 0.1.
  state.counters["generate_ms"] = gen_s / n * 1e3;
  state.counters["restore_ms"] = load_s / n * 1e3;
  state.counters["generate_per_restore"] = load_s > 0 ? gen_s / load_s : 0;
}

}  // namespace

// The count is fixed because each round forks and loads a whole ruleset; the library would
// otherwise choose the number itself.
BENCHMARK(BM_FirewallGenerateVsRestore)->Iterations(20)->Unit(benchmark::kMillisecond);

// Weak, so that a shared benchmark main elsewhere in bench/ takes precedence.
__attribute__((weak)) int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
