// Crash reporter: fatal-signal handlers that write a short report, then re-raise.
#pragma once
void airbag_init();
void airbag_setpostinfo(const char* text);
void airbag_set_report_dir(const char* dir);  // default /tmp
