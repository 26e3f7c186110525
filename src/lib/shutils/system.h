// Time zone and flash file system state.
#pragma once
// Writes the configured zone (`time_zone`, a POSIX TZ text) to /tmp/TZ, which /etc/TZ
// points to; an invalid value is logged and the old file kept.
void update_timezone();
bool jffs_mounted();  // /jffs is a mounted file system
