// Stops processes by name: SIGTERM, a bounded wait, SIGKILL.
#pragma once
int stop_daemon_timeout(const char* name, const char* desc, int seconds);
int stop_daemon(const char* name, const char* desc);
