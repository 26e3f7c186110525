// USB and block storage: detection, mounting, the flash file system.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Mount type for one disktype probe line ("" when the line names none).
std::string usb_fs_type(std::string_view line);
// 1 when the USB storage driver reports the disk of `name` attached, else 0.
int usb_storage_attached(std::string_view name);
int usb_mount_device(const std::string& dev, const std::string& type, const std::string& label);
void usb_mount_all(const char* dev);
void usb_unmount(const char* dev);

namespace tvstorage {

// Mount point for a label: "/mnt/<label>" when usb_mntpoint is "mnt", else "/<usb_mntpoint>";
// "" (logged) when that is longer than 31 characters.
std::string mount_point(const std::string& label);
// Argument vectors of the two mount attempts for a type (nosuid,nodev always).
std::vector<std::string> mount_argv(const std::string& type, const std::string& dev,
                                    const std::string& point, bool retry);
// Modules a file-system type needs, in load order.
const char* fs_modules(const std::string& type);
// A whole-disk entry of /dev (new naming): "sdX"/"srN" or "mmcblkN"/"nvmeN.." by length.
bool whole_disk_name(std::string_view name);
// Block device name of interest for hotplug.
bool hotplug_block_name(std::string_view name);
// Whole-disk name for a hotplug DEVPATH (the parent for a partition).
std::string disk_of_devpath(const std::string& devpath, bool is_partition);
// The mount step of a probed disk of type `type`: with the old /dev/discs naming and
// partitions, part1..part6 until one mounts and then the whole disk too; with the new naming
// and partitions, /dev/<entry>1..6 until one mounts; otherwise the whole disk. True when any
// mount succeeded. `exists` and `mount` (usb_mount_device's form) are the system's.
bool mount_disk(bool old_naming, bool partitioned, const std::string& entry, const std::string& disk,
                const std::string& type, const std::function<bool(const std::string&)>& exists,
                const std::function<int(const std::string&, const std::string&, const std::string&)>& mount);
// Restores the settings store from <root>/nvrambak.bin when its digest is new; true when done.
bool restore_backup(const std::string& root);
// MD5 of a file as 32 lower-case hex digits ("" when unreadable).
std::string md5_file(const std::string& path);

// JFFS2: whether the first erase blocks of a flash device hold JFFS2 nodes.
bool holds_jffs2(const std::string& dev);

}  // namespace tvstorage
