// Mobile broadband link: QMI modems through uqmi, Sierra DirectIP and serial modems through
// comgt (pppd for the serial ones), and the modem status probes.
#include <dirent.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/net/net.h"
#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "service/registry.h"
#include "wan/ppplinks.h"
#include "wan/wan.h"

static constexpr const char* kQmiDev = "/dev/cdc-wdm0";

// Runs argv with extra environment, standard output (and with both, standard error) into
// a file when given; waits. Returns the exit status or -1.
int mobile_run(const argv_t& argv, const env_t& env, const char* out, bool both) {
  // The result is the program's exit status, 127 when it could not be executed, and -1 when the
  // fork failed or a signal ended the program.
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Set after the fork, so the variables reach the program without changing the caller's
    // environment.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (out) {
      int fd = open_replacing(out, 0644);  // never through a link planted in /tmp
      // If the file cannot be opened the program still runs, with the output it inherited.
      if (fd >= 0) {
        dup2(fd, 1);
        if (both) dup2(fd, 2);
      }
    }
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise be run and flushed a second time.
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// At least one character must follow "/dev/", and ".." is refused so that the path cannot climb
// out of that directory. Subdirectories are allowed: "/dev/ttyUSB0" passes, "/dev/../tmp/x" does
// not.
bool valid_modem_dev(std::string_view dev) {
  if (!starts_with(dev, "/dev/") || dev.size() < 6 || dev.size() > 64) return false;
  if (dev.find("..") != std::string_view::npos) return false;
  for (unsigned char c : dev.substr(5))
    if (!(isalnum(c) || c == '_' || c == '-' || c == '.' || c == '/')) return false;
  return true;
}

// Profile 1 and an unset selection use the plain key names. Selection "2" gives "_2", which key()
// turns into names such as wan_apn_2. A refused value falls back to the plain names as well.
std::string mobile_profile_suffix() {
  std::string sel = nvram_safe_get("wan_select");
  long long n = 0;
  if (sel.empty() || sel == "1") return "";
  if (!parse_int(sel, n) || n < 0) {
    tv_loginfo("3g", "wan_select refused: not a profile number");
    return "";
  }
  return strfmt("_%lld", n);
}

// Values outside the table dial the first entry: comgt sends the text as the modem's dial
// command, and "*99***1#" without "ATD" is no AT command (the modem answers ERROR).
std::string mobile_dial_string(std::string_view wan_dial) {
  static const char* const kDial[] = {"ATD*99***1#", "ATD*99#",     "ATDT#777",
                                      "ATD*99***3#", "ATD*99***2#", "ATD*99***4#"};
  long long n = -1;
  if (parse_int(wan_dial, n) && n >= 0 && n < 6) return kDial[n];
  return kDial[0];
}

static std::string key(const char* base, const std::string& sfx) { return base + sfx; }

// The secrets files are named only when user and password are both set, while the user and
// password lines each depend on their own value. data_dev is put unquoted into the connect command
// and onto a line of its own, so it has to be a plain device path.
std::string mobile_options_text(const std::string& sfx, const std::string& data_dev) {
  std::string o;
  auto line = [&o](std::string_view l) { o.append(l); o += '\n'; };
  std::string user = nvram_safe_get(key("ppp_username", sfx));
  std::string pass = nvram_safe_get(key("ppp_passwd", sfx));
  if (!user.empty() && !pass.empty()) {
    line("chap-secrets /tmp/ppp/chap-secrets");
    line("pap-secrets /tmp/ppp/pap-secrets");
  }
  for (const char* l : {"defaultroute", "usepeerdns", "noipdefault", "noauth", "ipcp-max-failure 30"})
    line(l);
  int mtu = nvram_geti("wan_mtu");
  if (nvram_match("mtu_enable", "1") && mtu > 0) {
    line(strfmt("mtu %d", mtu));
    line(strfmt("mru %d", mtu));
  }
  line("crtscts");
  line("460800");
  // pppd runs this through a shell before it negotiates: comgt dials on the same device and finds
  // the dial string in COMGTDIAL. The single quotes keep the shell from expanding the * in it.
  line(strfmt("connect \"COMGTDIAL='%s' /usr/sbin/comgt -s -d %s /etc/comgt/dial.comgt "
              ">/tmp/comgt.out 2>&1\"",
              mobile_dial_string(nvram_safe_get(key("wan_dial", sfx))).c_str(), data_dev.c_str()));
  std::string q;
  if (!user.empty()) {
    if (ppp_quote(user, q)) line("user " + q);
    else tv_loginfo("3g", "user name refused (line break)");
  }
  if (!pass.empty()) {
    if (ppp_quote(pass, q)) line("password " + q);
    else tv_loginfo("3g", "password refused (line break)");
  }
  line(data_dev);
  return o;
}

std::string qmi_connect_script(const std::string& sfx) {
  std::string apn = nvram_safe_get(key("wan_apn", sfx));
  std::string user = nvram_safe_get(key("ppp_username", sfx));
  std::string pass = nvram_safe_get(key("ppp_passwd", sfx));
  std::string start;
  // The settings are quoted for the shell, while ${CLIENTID} stays open and is filled in when the
  // script runs. Keeping the client id lets the later status query use the same WDS client.
  if (!user.empty() && !pass.empty())
    start = "uqmi -d /dev/cdc-wdm0 --set-client-id wds,${CLIENTID} --start-network --apn " +
            shell_quote(apn) + " --auth-type both --username " + shell_quote(user) +
            " --password " + shell_quote(pass) + " --keep-client-id wds";
  else
    start = "uqmi -d /dev/cdc-wdm0 --set-client-id wds,${CLIENTID} --start-network --apn " +
            shell_quote(apn) + " --auth-type both --keep-client-id wds";
  // COUNT starts at 2 and drops by one per pass, so registration is checked at most twice, with 5
  // seconds after each check; the third pass exits without starting the network. /tmp/qmi-clientid
  // must hold the client id beforehand. At the end /tmp/qmistatus gets the number of lines that
  // begin with "connected, quote included.
  return "#!/bin/sh\n"
         "REG=0\n"
         "COUNT=2\n"
         "while [ $REG = 0 ]\n"
         "do\n"
         "if [ $COUNT = 0 ]\n"
         "then\n"
         " exit\n"
         "fi\n"
         "CLIENTID=`cat /tmp/qmi-clientid`\n"
         "REG=`uqmi -d /dev/cdc-wdm0 --set-client-id wds,${CLIENTID} --keep-client-id wds "
         "--get-serving-system|grep registered|wc -l`\n"
         "if [ $REG = 0 ]\n"
         "then\n"
         "echo \"not yet registered to the network (${COUNT})\" | logger -t wan_dial\n"
         "fi\n"
         "COUNT=$(($COUNT - 1))\n"
         "sleep 5\n"
         "done\n" +
         start +
         "\n"
         "uqmi -d /dev/cdc-wdm0 --set-client-id wds,${CLIENTID} --keep-client-id wds "
         "--get-data-status | grep '^\"connected' | wc -l >/tmp/qmistatus\n"
         "(echo QMISTATUS ; cat /tmp/qmistatus) | logger\n";
}

// "4" and "3" name the same two modes in opposite order. A setting outside the table, such as "5",
// gives an empty string.
std::string qmi_network_modes(std::string_view conmode) {
  static const struct { const char* v; const char* modes; } kModes[] = {
      {"6", "lte"}, {"4", "gsm,umts"}, {"3", "umts,gsm"}, {"2", "gsm"}, {"1", "umts"}, {"0", "all"}};
  for (const auto& m : kModes)
    if (conmode == m.v) return m.modes;
  return "";
}

// Null, arrays and objects give false, so qmi_parse_signal treats such a member as if it were
// absent.
static bool json_text(json_object* v, std::string& out) {
  switch (json_object_get_type(v)) {
    case json_type_boolean: out = strfmt("%d", json_object_get_boolean(v) ? 1 : 0); return true;
    case json_type_int: out = strfmt("%d", json_object_get_int(v)); return true;
    case json_type_double: out = strfmt("%f", json_object_get_double(v)); return true;
    case json_type_string: out = json_object_get_string(v); return true;
    default: return false;
  }
}

// False means that the text is not a complete JSON object; an object without the expected members
// still gives true and leaves the fields empty. With rssi -67, rsrq -9 and type "lte", signal
// becomes "RSSI: -67 / RSRQ: -9" and mode "lte". An rsrq without an rssi is not shown.
bool qmi_parse_signal(std::string_view json, qmi_signal& out) {
  out = {};
  json_tokener* tok = json_tokener_new();
  if (!tok) return false;
  // The length is passed along because a string_view need not end in a zero byte.
  json_object* root = json_tokener_parse_ex(tok, json.data(), (int)json.size());
  bool ok = root && json_tokener_get_error(tok) == json_tokener_success &&
            json_object_get_type(root) == json_type_object;
  json_tokener_free(tok);
  if (!ok) {
    if (root) json_object_put(root);
    return false;
  }
  std::string rssi, rsrq, type;
  json_object* v = nullptr;
  bool has_rssi = json_object_object_get_ex(root, "rssi", &v) && json_text(v, rssi);
  bool has_rsrq = json_object_object_get_ex(root, "rsrq", &v) && json_text(v, rsrq);
  bool has_type = json_object_object_get_ex(root, "type", &v) && json_text(v, type);
  // v only borrows from root, so root is released after the texts have been copied out.
  json_object_put(root);
  if (has_rssi && has_rsrq) out.signal = "RSSI: " + rssi + " / RSRQ: " + rsrq;
  else if (has_rssi) out.signal = "RSSI: " + rssi;
  if (has_type) out.mode = type;
  return true;
}

// The opening quote is part of the match, so a "disconnected" line is not counted.
int qmi_connected_lines(std::string_view text) {
  int n = 0;
  for (const std::string& l : split_words(text, "\n"))
    if (starts_with(l, "\"connected")) n++;
  return n;
}

// Setting 5 alternates between two modes: toggle "1" gives mode 2 and a new toggle "0", anything
// else gives mode 0 and "1". The caller has to pass the returned toggle back next time for the
// alternation to work. Other settings are used as they are, and a non-number counts as 0.
at_netmode mobile_netmode(std::string_view conmode, std::string_view toggle) {
  at_netmode r;
  long long m = 0;
  if (!parse_int(conmode, m)) m = 0;
  r.mode = (int)m;
  if (m == 5) {
    if (toggle == "1") {
      r.toggle = "0";
      r.mode = 2;
    } else {
      r.toggle = "1";
      r.mode = 0;
    }
  }
  return r;
}

// Whether a USB driver has an interface bound ("<bus>-<port>:<cfg>.<if>" entries).
static bool usb_driver_bound(const char* drv) {
  DIR* d = opendir((std::string("/sys/bus/usb/drivers/") + drv).c_str());
  if (!d) return false;
  bool found = false;
  // Control entries such as bind and unbind contain no colon, so the first name with one is a
  // bound interface.
  while (dirent* e = readdir(d))
    if (strchr(e->d_name, ':')) {
      found = true;
      break;
    }
  closedir(d);
  return found;
}

// The modem detection from the devices the USB drivers created.
void get3GControlDevice() {
  // The first match wins: QMI, then hso, then USB serial, then ACM. QMI comes first because such a
  // modem may offer serial ports too, which would otherwise be picked.
  std::string ctl, data;
  bool wwan = d_exists("/sys/class/net/wwan0");
  if (f_exists(kQmiDev) && wwan) {
    // raw IP when the modem's data format says so and the driver can switch to it
    bool raw = f_exists("/sys/class/net/wwan0/qmi/raw_ip") &&
               eval_output({"uqmi", "-d", kQmiDev, "--wda-get-data-format"}).find("raw-ip") !=
                   std::string::npos;
    ctl = raw ? "qmiraw" : "qmi";
    data = "qmi";
  } else if (f_exists("/dev/ttyHS0")) {
    ctl = "hso";
    data = "hso";
  } else if (f_exists("/dev/ttyUSB0")) {
    // ttyUSB2 is preferred for control when present, which leaves ttyUSB0 free for pppd's data
    // connection.
    ctl = f_exists("/dev/ttyUSB2") ? "/dev/ttyUSB2" : "/dev/ttyUSB0";
    data = wwan && usb_driver_bound("sierra_net") ? "sierradirectip" : "/dev/ttyUSB0";
  } else if (f_exists("/dev/ttyACM0")) {
    ctl = data = "/dev/ttyACM0";
  }
  if (ctl.empty()) {
    tv_loginfo("3g", "no mobile broadband modem found");
    return;
  }
  // Both settings hold either a keyword such as "qmi" or "hso" or a device path, so readers must
  // tell the two apart. They are written only after a modem was found; otherwise the earlier
  // values stay.
  nvram_set("3gcontrol", ctl);
  nvram_set("3gdata", data);
}
