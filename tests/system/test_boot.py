"""Boot steps in the router sandbox: devinit, sysinit, post_sysinit and the board fixtures
(EEPROM, boot-loader flash, PCI bus, wireless devices), user scripts, the system daemons."""
import hashlib
import os

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BOOT_INIT = os.path.join(os.path.dirname(HERE), "support", "boot_init.sh")
EEPROM_DIR = "/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0051"
MAC1, MAC2 = "00:D0:12:AB:CD:01", "00:D0:12:AB:CD:02"
WP1, WP2 = "00:0C:42:01:02:03", "00:0C:42:01:02:04"

DEVINIT_LINES = ["starting hotplug", "start MSTP Daemon", "done"]
SYSINIT_LINES = [
    "set console loglevel", "try modules for ethernet adapters", "load IXP helper",
    "load IXP Core Driver", "load IXP Ethernet Driver", "initialize Ethernet",
    "Load OCF Drivers", "Load Sensor Driver", "Read MAC Addresses from EEPROM",
    "Detect additional Device capabilities", "Load Hardware Watchdog", "blink led",
    "Enable Watchdog",
]


def mac_bytes(mac):
    return bytes(int(x, 16) for x in mac.split(":"))


def subsequence(lines, wanted):
    it = iter(lines)
    return all(any(l == w for l in it) for w in wanted)


def prepare(sb):
    """What the lab init does before the first step (no debugfs of the host)."""
    with open(BOOT_INIT) as f:
        sb.write_file("/etc/boot_init.sh", f.read(), mode=0o755)
    sb.run(["/bin/sh", "/etc/boot_init.sh", "prepare"], record=False, check=True)


def with_eeprom(sb, first=MAC1, second=MAC2):
    sb.sh(f"mount -t tmpfs lab-platform /sys/devices/platform && mkdir -p {EEPROM_DIR}")
    sb.write_file(EEPROM_DIR + "/eeprom", mac_bytes(first) + mac_bytes(second) + b"\0" * 4)


def with_redboot(sb, magic=True):
    img = bytearray(b"\xff" * 0x20000)
    if magic:
        img[0x1F800:0x1F804] = (0x20021103).to_bytes(4, "big")
    img[0x1F810:0x1F816] = mac_bytes(WP1)
    img[0x1F818:0x1F81E] = mac_bytes(WP2)
    sb.write_file("/etc/mtd", 'dev:    size   erasesize  name\n'
                              'mtd0: 00040000 00020000 "RedBoot"\n'
                              'mtd1: 00f00000 00020000 "linux"\n')
    sb.sh("mkdir -p /dev/mtdblock")
    sb.write_file("/dev/mtdblock/0", bytes(img))


PCI_FIXTURE = ("0008\t80861237\t0\t00000000\n"
               "0010\t10ec8139\tb\t0000c001\n")


def pci_fingerprint(listing):
    text = "".join(" %x " % int(line.split()[1], 16) for line in listing.splitlines())
    return hashlib.sha1(text.encode()).hexdigest()


def with_pci(sb, listing=PCI_FIXTURE):
    sb.write_file("/etc/pci.fixture", listing)
    sb.sh("mount --bind /etc/pci.fixture /proc/bus/pci/devices")


def step(sb, name):
    res = sb.run(["service", name, "start"])
    assert res.rc == 0, res.err
    return res.err.splitlines()


def test_console_lines_of_devinit_and_sysinit(router):
    prepare(router)
    err = step(router, "devinit")
    assert subsequence(err, DEVINIT_LINES), err
    err = step(router, "sysinit")
    assert subsequence(err, SYSINIT_LINES), err
    assert "Compex WP188 detected" not in err
    # devinit left the sandbox's own /proc, /sys and /dev in place and made the folders
    assert router.exists("/dev/log")
    for d in ("/tmp/nvram", "/tmp/www", "/var/lock/subsys", "/tmp/services"):
        assert router.exists(d), d
    assert router.sh("stat -c %a /tmp").strip() == "1777"
    assert "insmod sch_sfq" in router.argvs("insmod")


def test_eeprom_macs_go_to_settings_and_ports(router):
    prepare(router)
    with_eeprom(router)
    step(router, "sysinit")
    assert router.nvram_get("et0macaddr") == MAC1
    assert router.nvram_get("et0macaddr_safe") == MAC1
    assert router.sh("cat /sys/class/net/ixp0/address").strip() == MAC1.lower()
    assert router.sh("cat /sys/class/net/ixp1/address").strip() == MAC2.lower()
    assert router.nvram_get("intel_eth") == "0"
    assert router.nvram_get("wl0_ifname") == "wlan0"
    assert router.nvram_get("gpio26") == "0" and router.nvram_get("use_crypto") == "0"


def test_wp188_boot_loader_macs_win_over_eeprom(router):
    prepare(router)
    with_eeprom(router)
    with_redboot(router, magic=True)
    err = step(router, "sysinit")
    assert subsequence(err, ["Detect additional Device capabilities", "Compex WP188 detected",
                             f"configure IXP0 to {WP1}", f"configure IXP1 to {WP2}"]), err
    assert router.nvram_get("et0macaddr") == WP1
    assert router.sh("cat /sys/class/net/ixp1/address").strip() == WP2.lower()


def test_no_eeprom_no_magic_keeps_mac(router):
    prepare(router)
    with_redboot(router, magic=False)
    router.nvram_set(et0macaddr="00:11:22:33:44:55")
    err = step(router, "sysinit")
    assert "Compex WP188 detected" not in err
    assert router.nvram_get("et0macaddr") == "00:11:22:33:44:55"


def test_second_boot_loads_remembered_pci_drivers(router):
    prepare(router)
    with_pci(router)
    router.sh('rm "/lib/modules/$(uname -r)/modules.dep"')   # every candidate may load
    # the candidate 8139too makes an interface; every other one does not
    router.standin("modprobe", script='[ "$1" = 8139too ] && ip link add eth0 type veth peer name eth0p; true')
    step(router, "sysinit")
    assert router.nvram_get("pcidrivers") == "8139too"
    assert router.nvram_get("pci_detected") == pci_fingerprint(PCI_FIXTURE)
    first = router.argvs("modprobe")
    assert len([a for a in first if not a.startswith("modprobe -r ")]) == 145
    assert "modprobe -r 8139too" not in first and "modprobe -r e1000" in first

    router.sh(": > /harness/calls.log; rm -rf /sys/module/*")   # a new kernel: nothing loaded
    step(router, "sysinit")
    assert router.argvs("modprobe") == ["modprobe 8139too"]
    assert router.nvram_get("intel_eth") == "1"


def test_wifi_drivers_keep_ath9k_for_its_device(router):
    router.sh("mount -t tmpfs lab-pci /sys/bus/pci/devices && mkdir -p /sys/bus/pci/devices/0000:00:0e.0"
              " && echo 0x0029 > /sys/bus/pci/devices/0000:00:0e.0/device")
    # a radio is there (this kernel has no wireless class: the folder stands in for it)
    router.sh("mount -t tmpfs lab-class /sys/class && mkdir -p /sys/class/ieee80211/phy0"
              " && echo 0 > /sys/class/ieee80211/phy0/index")
    router.sh("mkdir -p /sys/class/ieee80211/phy0/device/net/wlan0 /sys/class/ieee80211/phy0/device/net/wlan0.1")
    router.nvram_set(power_overdrive="2")
    step(router, "wifi_drivers")
    # the driver's interfaces are cleaned up as the radio deconfiguration does it
    assert router.argvs("iw") == ["iw dev wlan0 del", "iw dev wlan0.1 del"]
    ins = router.argvs("insmod")
    assert "insmod ath9k overdrive=2" in ins and "insmod ath9k_htc" in ins
    assert "insmod ath5k" not in ins
    rm = router.argvs("rmmod")
    assert "rmmod ath9k_htc" in rm and "rmmod ath9k" not in rm and "rmmod ath" not in rm
    assert router.nvram_get("rate_control") == "minstrel"


def test_sysinit_drives_gpio_26_and_27_low(router):
    prepare(router)
    # both lines exported by the boot loader as inputs at 1 (the kernel's folders stand in)
    router.sh("mount -t tmpfs lab-class /sys/class && mkdir -p /sys/class/net /sys/class/gpio && "
              ": > /sys/class/gpio/export && for n in 26 27; do mkdir /sys/class/gpio/gpio$n; "
              "echo in > /sys/class/gpio/gpio$n/direction; echo 1 > /sys/class/gpio/gpio$n/value; done")
    step(router, "sysinit")
    for n in (26, 27):
        assert router.read_file(f"/sys/class/gpio/gpio{n}/direction").strip() == "out", n
        assert router.read_file(f"/sys/class/gpio/gpio{n}/value").strip() == "0", n
        assert router.nvram_get(f"gpio{n}") == "0"


def test_restore_defaults_counts_every_radio(router):
    # a second radio that is no mac80211 phy (the legacy driver's interface)
    router.sh("ip link add wlan1 type veth peer name wlan1p")
    step(router, "restore_defaults")
    for r in (0, 1):
        assert len(router.nvram_get(f"wlan{r}_wpa_psk")) == 16, r
    assert router.nvram_get("wlan2_wpa_psk") == ""


def test_post_sysinit_from_an_empty_store(router):
    step(router, "post_sysinit")
    nv = router.nvram_show()
    assert nv["lan_ipaddr"] == "192.168.1.1" and nv["lan_ifname"] == "br0"
    assert nv["wan_proto"] == "dhcp" and nv["wan_ifname"] == "ixp1"
    assert nv["nvram_ver"] == "10" and nv["sysup"] == "0"
    assert nv["http_username"].startswith("$1$") and len(nv["http_passwd"]) == 34
    prompt = router.read_file("/tmp/loginprompt").splitlines()
    assert prompt[0] == f"Tarvex v3.0-r{nv['os_version']} std"
    assert prompt[1].startswith("Release: ") and len(prompt[1]) == len("Release: 12/22/26")
    assert prompt[2].startswith("Board: ")
    passwd = router.read_file("/tmp/etc/passwd")
    assert passwd.startswith(f"root:{nv['http_passwd']}:0:0:Root User,,,:/tmp/root:/bin/sh\n")
    assert router.read_file("/tmp/etc/group") == "root:x:0:\nnobody:x:99:\n"
    assert router.sh("hostname").strip() == nv["router_name"]
    assert router.sh("cat /proc/sys/net/ipv4/ip_forward").strip() == "1"
    assert router.sh("cat /proc/sys/vm/dirty_writeback_centisecs").strip() == "1500"


def test_user_scripts_at_startup(router):
    router.nvram_set(rc_startup="echo started > /tmp/rc.out\r\n",
                     rc_custom="echo custom")
    router.sh("mkdir -p /etc/config /opt/etc/init.d"
              " && echo 'echo mod >> /tmp/order' > /etc/config/a.startup"
              " && printf '#!/bin/sh\\necho S10 >> /tmp/order\\n' > /opt/etc/init.d/S10one"
              " && printf '#!/bin/sh\\necho S05 >> /tmp/order\\n' > /opt/etc/init.d/S05off"
              " && chmod 755 /opt/etc/init.d/S10one && chmod 644 /opt/etc/init.d/S05off")
    step(router, "modules_wait")
    assert router.read_file("/tmp/.rc_startup") == "#!/bin/sh\necho started > /tmp/rc.out\n"
    assert router.read_file("/tmp/rc.out") == "started\n"
    assert router.read_file("/tmp/order") == "mod\nS10\n"
    assert router.read_file("/tmp/.rc_custom") == "echo custom"
    assert router.sh("stat -c %a /tmp/.rc_custom /tmp/.rc_startup").split() == ["700", "700"]


@pytest.mark.parametrize("settings,running", [
    ({}, 1),
    ({"disable_watchdog": "1"}, 0),
])
def test_watchdog_starts_once(router, settings, running):
    router.standin("watchdog", mode="daemon")
    router.nvram_set(settings)
    step(router, "watchdog")
    step(router, "watchdog")
    assert len(router.pidof("watchdog")) == running


WET = {"ttraff_enable": "1", "wan_proto": "dhcp", "wlan0_mode": "wet"}


@pytest.mark.parametrize("settings,radio,started", [
    ({"ttraff_enable": "1", "wan_proto": "dhcp"}, False, True),
    ({"ttraff_enable": "1", "wan_proto": "disabled"}, False, False),
    ({"ttraff_enable": "1", "wan_proto": "disabled", "ttraff_iface": "ixp1"}, False, True),
    ({"ttraff_enable": "0"}, False, False),
    # a client bridge counts only on a radio that exists and is not switched off
    (WET, True, False),
    (dict(WET, wlan0_net_mode="disabled"), True, True),
    (WET, False, True),
])
def test_ttraff_start(router, settings, radio, started):
    if radio:
        router.sh("ip link add wlan0 type veth peer name wlan0p")
    router.standin("ttraff", mode="daemon")
    old = router.start_daemon("ttraff")
    router.nvram_set(settings)
    step(router, "ttraff")
    pids = router.pidof("ttraff")
    assert old not in pids
    assert bool(pids) == started


# Sourced by the stopservices stand-in: how the DHCP client (which ignores SIGTERM) is
# when the general stop begins. Dead within the bound only if something killed it before.
CLIENT_AT_STOPSERVICES = """
read -r p < /tmp/udhcpc.pid
i=0
while [ -d /proc/$p ] && ! grep -q '^State:[[:space:]]*Z' /proc/$p/status 2>/dev/null && [ $i -lt 400 ]; do
  sleep 0.025; i=$((i + 1))
done
if [ -d /proc/$p ] && ! grep -q '^State:[[:space:]]*Z' /proc/$p/status 2>/dev/null; then
  echo alive > /tmp/udhcpc.at_stopservices
else
  echo gone > /tmp/udhcpc.at_stopservices
fi
"""


def test_init_stop_kills_dhcp_client_first_and_runs_shutdown_script(router):
    """SIGKILL (no DHCP release) before anything else: the client ignores SIGTERM, and it
    is gone by the time the first step after the kill, the general stop, runs."""
    router.standin("resetbutton", mode="daemon")
    router.standin("stopservices", script=CLIENT_AT_STOPSERVICES, path="/sbin/stopservices")
    client = router.start_daemon("udhcpc", ignore_term=True)
    router.write_file("/tmp/udhcpc.pid", f"{client}\n")
    for name in ("resetbutton", "mstpd"):
        router.start_daemon(name)
    router.nvram_set(rc_shutdown="echo down > /tmp/down.out")
    step(router, "init_stop")
    assert [c.argv for c in router.calls("stopservices")] == [["stopservices"]]
    assert router.read_file("/tmp/udhcpc.at_stopservices") == "gone\n"
    for name in ("udhcpc", "resetbutton", "mstpd"):
        assert router.pidof(name) == [], name
    assert router.read_file("/tmp/down.out") == "down\n"


def test_hwmon_writes_limits_to_both_sensor_paths(router):
    d1 = "/sys/devices/platform/IXP4XX-I2C.0/i2c-adapter:i2c-0/0-0028"
    d2 = "/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0028"
    router.sh(f"mount -t tmpfs lab-platform /sys/devices/platform && mkdir -p '{d1}' '{d2}'"
              f" && touch '{d1}/temp_max' '{d1}/temp_max_hyst' '{d2}/temp1_max' '{d2}/temp1_max_hyst'")
    router.nvram_set(hwmon_temp_max="60", hwmon_temp_hyst="55")
    step(router, "hwmon")
    assert router.read_file(d1 + "/temp_max") == "6000\n"
    assert router.read_file(d1 + "/temp_max_hyst") == "5500\n"
    assert router.read_file(d2 + "/temp1_max") == "6000\n"
    assert router.read_file(d2 + "/temp1_max_hyst") == "5500\n"
    assert "successfully started" in router.log_text("hwmon")


def test_radio_switches(router):
    for i in range(3):
        router.sh(f"ip link add wlan{i} type veth peer name wlan{i}p && ip link set wlan{i} up")

    def up():
        return [("UP" in router.sh(f"ip -o link show wlan{i}").split(">")[0]) for i in range(3)]

    step(router, "radio_off_1")
    assert up() == [True, False, True]
    step(router, "radio_off")
    assert up() == [False, False, False]
    step(router, "radio_on_2")
    assert up() == [False, False, True]
    step(router, "radio_on")
    assert up() == [True, True, True]
    router.nvram_set(wlan1_net_mode="disabled")
    step(router, "radio_off")
    step(router, "radio_on")
    assert up() == [True, False, True]
