/*
 * Checks the functions that identify the board at boot: MAC addresses from EEPROM and boot loader
 * images, flash partitions, the board file, LEDs and mount points. Each test writes small files
 * that imitate the system's own and passes their paths in, so no real hardware is read. Missing or
 * damaged input is tried too and must give a plain failure value.
 */
#include <algorithm>

#include "fixture.h"
#include "sysinit/sysinit.h"

using namespace sysinit_test;
using namespace tvboot;

namespace {
// The addresses are present with or without the magic, so only the magic decides whether they are
// accepted. The explicit lengths are needed because the address bytes begin with a zero, which
// would end a C string.
std::string boot_loader(bool magic) {
  std::string img(0x20000, '\xff');
  if (magic) img.replace(0x1F800, 4, "\x20\x02\x11\x03", 4);
  img.replace(0x1F810, 6, "\x00\x0c\x42\x01\x02\x03", 6);
  img.replace(0x1F818, 6, "\x00\x0c\x42\x01\x02\x04", 6);
  return img;
}
}  // namespace

TEST(SysinitBoard, EepromMacs) {
  TempDir d;
  // The length of 16 keeps the zero bytes in the image.
  d.write("eeprom", std::string("\x00\xd0\x12\xab\xcd\xef\x00\xd0\x12\xab\xcd\xf0\x00\x00\x00\x00", 16));
  std::string a, b;
  ASSERT_TRUE(read_eeprom_macs(d / "eeprom", a, b));
  EXPECT_EQ(a, "00:D0:12:AB:CD:EF");
  EXPECT_EQ(b, "00:D0:12:AB:CD:F0");
  // Two bytes are fewer than the twelve that two addresses need.
  d.write("short", "\x01\x02");
  EXPECT_FALSE(read_eeprom_macs(d / "short", a, b));
  EXPECT_FALSE(read_eeprom_macs(d / "missing", a, b));
}

TEST(SysinitBoard, Wp188Magic) {
  TempDir d;
  d.write("redboot", boot_loader(true));
  d.write("plain", boot_loader(false));
  std::string img = boot_loader(true);
  std::reverse(img.begin() + 0x1F800, img.begin() + 0x1F804);  // little-endian word: not it
  d.write("swapped", img);
  // The marker shows that a failed read leaves the caller's strings as they were.
  std::string a = "keep", b = "keep";
  ASSERT_TRUE(read_wp188_macs(d / "redboot", a, b));
  EXPECT_EQ(a, "00:0C:42:01:02:03");
  EXPECT_EQ(b, "00:0C:42:01:02:04");
  a = b = "keep";
  EXPECT_FALSE(read_wp188_macs(d / "plain", a, b));
  EXPECT_FALSE(read_wp188_macs(d / "swapped", a, b));
  d.write("tiny", "x");
  EXPECT_FALSE(read_wp188_macs(d / "tiny", a, b));
  EXPECT_EQ(a, "keep");
}

TEST(SysinitBoard, FlashPartitions) {
  TempDir d;
  d.write("mtd",
          "dev:    size   erasesize  name\n"
          "mtd0: 00040000 00020000 \"RedBoot\"\n"
          "mtd1: 00020000 00020000 \"oops\"\n"
          "mtd2: 00f00000 00020000 \"rootfs\"\n");
  // 0 is a valid partition number, so a missing name or table is reported as -1.
  EXPECT_EQ(mtd_partition(d / "mtd", "RedBoot"), 0);
  EXPECT_EQ(mtd_partition(d / "mtd", "oops"), 1);
  EXPECT_EQ(mtd_partition(d / "mtd", "nvram"), -1);
  EXPECT_EQ(mtd_partition(d / "missing", "RedBoot"), -1);
}

TEST(SysinitBoard, BoardFile) {
  TempDir d;
  d.write("board", "id=11023\nmodel=Gateworks Avila GW2355\n");
  board_info b = read_board_file(d / "board");
  EXPECT_EQ(b.id, 11023);
  EXPECT_EQ(b.model, "Gateworks Avila GW2355");
  d.write("bad", "id=12x\n");
  // A number followed by other characters is rejected as a whole and gives 0, not 12.
  EXPECT_EQ(read_board_file(d / "bad").id, 0);
  EXPECT_EQ(read_board_file(d / "missing").model, "");
}

TEST(SysinitBoard, Leds) {
  TempDir d;
  d.write("leds/generic_1/brightness", "0");
  set_led_root(d / "leds");
  led_control(1, 1);
  led_control(2, 1);  // absent: nothing happens
  EXPECT_EQ(d.read("leds/generic_1/brightness"), "1");
  // The LED directory is shared by the whole process, so it is set back for later tests.
  set_led_root("/sys/class/leds");
}

TEST(SysinitBoard, MountPoints) {
  TempDir d;
  // The mount point is the fifth field. The fourth is "/" in every row and must not be mistaken
  // for it.
  d.write("mountinfo",
          "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
          "23 1 0:22 / /sys rw - sysfs sysfs rw\n"
          "30 23 0:30 / /sys/kernel/debug rw - tmpfs none rw\n");
  EXPECT_TRUE(is_mount_point("/proc", d / "mountinfo"));
  EXPECT_TRUE(is_mount_point("/sys/kernel/debug", d / "mountinfo"));
  EXPECT_FALSE(is_mount_point("/tmp", d / "mountinfo"));
  EXPECT_FALSE(is_mount_point("/proc", d / "missing"));
}
