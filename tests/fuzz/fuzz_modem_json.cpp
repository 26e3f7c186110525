// The modem tool's output: signal JSON and data-status lines.
#include <json-c/json.h>

#include "fuzz_common.h"
#include "lib/shutils/shutils.h"
#include "wan/ppplinks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qmi_signal s;
  s.signal = s.mode = "stale";
  bool ok = qmi_parse_signal(text, s);
  if (!ok) {
    FUZZ_CHECK(s.signal.empty() && s.mode.empty(), "refused output left values");
  } else {
    // Only a JSON object is taken.
    json_object* o = json_tokener_parse(std::string(text).c_str());
    FUZZ_CHECK(o && json_object_get_type(o) == json_type_object, text);
    json_object_put(o);
    FUZZ_CHECK(s.signal.empty() || s.signal.rfind("RSSI: ", 0) == 0, s.signal);
    // Numbers print as at most a few hundred digits each.
    FUZZ_CHECK(s.signal.size() <= 2 * 330 + size + 32 && s.mode.size() <= 330 + size, s.signal);
    FUZZ_CHECK(s.signal.find('\0') == std::string::npos && s.mode.find('\0') == std::string::npos, s.mode);
  }
  // Every JSON object is taken (a text without NUL bytes reads the same both ways).
  if (text.find('\0') == std::string_view::npos) {
    json_tokener* tok = json_tokener_new();
    json_object* o = json_tokener_parse_ex(tok, text.data(), (int)text.size());
    bool object = o && json_tokener_get_error(tok) == json_tokener_success && json_object_get_type(o) == json_type_object;
    json_object* rssi = nullptr;
    bool has_rssi = object && json_object_object_get_ex(o, "rssi", &rssi) &&
                    (json_object_is_type(rssi, json_type_int) || json_object_is_type(rssi, json_type_string));
    json_object_put(o);
    json_tokener_free(tok);
    FUZZ_CHECK(ok == object, text);
    if (has_rssi) FUZZ_CHECK(s.signal.rfind("RSSI: ", 0) == 0, text);
  }
  int n = qmi_connected_lines(text);
  int lines = 1;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(n >= 0 && n <= lines, text);
  at_netmode m = mobile_netmode(text, size && data[0] == '1' ? "1" : "0");
  FUZZ_CHECK(m.toggle.empty() || m.toggle == "0" || m.toggle == "1", m.toggle);
  return 0;
}
