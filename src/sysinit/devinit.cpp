// File systems, device nodes and run-time folders, first of all boot steps.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "sysinit/sysinit.h"

namespace {
constexpr unsigned long MOUNT_FLAGS = 0xC0ED0000;  // the mount call's magic, no option bits

// A target that already is a mount point (mounted by the kernel or an earlier stage) is kept:
// nothing is stacked over it.
void mount_fs(const char* src, const char* target, const char* type, const char* data = nullptr) {
  if (tvboot::is_mount_point(target)) return;
  mount(src, target, type, MOUNT_FLAGS, data);
}

// A node is created where none exists; an existing one is kept.
void make_node(const char* path, int major, int minor, mode_t mode) {
  if (mknod(path, S_IFCHR | mode, makedev(major, minor)) == 0) chmod(path, mode);
}

void make_dir(const char* path, mode_t mode) {
  mkdir(path, mode);
  chmod(path, mode);  // also when it was there already, and past the umask
}

const char* qdisc_module(const std::string& aqd, const char** name) {
  static const char* const known[][2] = {
      {"codel", "sch_codel"}, {"fq_codel", "sch_fq_codel"},
      {"fq_codel_fast", "sch_fq_codel_fast"}, {"pie", "sch_pie"}, {"cake", "sch_cake"}};
  for (const auto& k : known)
    if (aqd == k[0]) {
      *name = k[0];
      return k[1];
    }
  *name = "sfq";
  return "sch_sfq";
}
}  // namespace

void start_devinit() {
  unlink("/etc/nvram/.lock");
  mount_fs("proc", "/proc", "proc");
  mount_fs("sysfs", "/sys", "sysfs");
  mount_fs("debugfs", "/sys/kernel/debug", "debugfs");
  mount_fs("ramfs", "/tmp", "ramfs");
  // The kernel's hotplug helper path is emptied; a tmpfs of 512K becomes /dev.
  writeproc("/proc/sys/kernel/hotplug", "\n");
  mount_fs("none", "/dev", "tmpfs", "size=512K");

  make_node("/dev/console", 5, 1, 0644);
  make_node("/dev/null", 1, 3, 0666);
  make_dir("/dev/pts", 0700);
  make_node("/dev/nvram", 229, 0, 0600);
  make_node("/dev/watchdog", 10, 130, 0644);
  mount_fs("devpts", "/dev/pts", "devpts");
  mount_fs("usbfs", "/proc/bus/usb", "usbfs");

  make_dir("/tmp", 01777);
  make_dir("/tmp/www", 0700);
  unlink("/tmp/nvram/.lock");
  make_dir("/tmp/nvram", 0700);
  make_dir("/tmp/var", 0755);
  make_dir("/tmp/services", 0755);
  make_dir("/tmp/eap_identities", 0755);
  make_dir("/var/lock", 0755);
  make_dir("/var/lock/subsys", 0755);
  make_dir("/var/log", 0755);
  make_dir("/var/run", 0755);
  make_dir("/var/tmp", 01777);

  console_printf("starting hotplug\n");
  if (f_exists("/etc/hotplug2.startup")) tv_system("/etc/hotplug2.startup");
  console_printf("start MSTP Daemon\n");
  eval_va("/sbin/mstpd");

  const char* qdisc = "sfq";
  insmod(qdisc_module(nvram_safe_get("svqos_aqd"), &qdisc));
  writeprocsysnet("core/default_qdisc", qdisc);
  if (nvram_match("tcp_congestion_control", "bbr"))
    writeprocsysnet("core/default_qdisc", "fq_codel");

  int oops = tvboot::getMTD("oops");
  if (oops > 0) {
    eval_va("insmod", "mtdoops", "mtddev=" + std::to_string(oops));
  } else if (nvram_match("mtdoops", "1")) {
    std::string dev = nvram_safe_get("mtdoops_dev");
    // A number or a partition name, passed as one word of the argument vector.
    if (!dev.empty() && valid_plain_text(dev) && dev.find(' ') == std::string::npos)
      eval_va("insmod", "mtdoops", "mtddev=" + dev);
    else
      tv_loginfo("devinit", "mtdoops_dev \"%s\" refused", dev.c_str());
  }
  console_printf("done\n");
}

// Steps of other board families: nothing to do on these boards.
void start_overclocking() {}
void start_devinit_arch() {}
void start_arch_defaults() {}
