// Media server: minidlna over the media folders of the mounted storage.
#include <sys/statvfs.h>
#include <sys/stat.h>

#include "lib/nvram/nvram.h"
#include "lib/shutils/shutils.h"
#include "storage/daemons.h"
#include "storage/shares.h"

// Sets up and starts the minidlna media server. start_dlna stops a running server, measures the
// free space on /jffs and passes it to dlna_generate, which returns the configuration text and the
// choice of where the database goes. That choice decides which directory is prepared or which old
// database is deleted before the text is written and the server started. The generator takes the
// space as a parameter and touches no files itself.
void stop_dlna();

namespace tvstorage {
namespace {

// One configuration line value: nothing that ends the line.
bool line_safe(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

}  // namespace

dlna_setup dlna_generate(long long free_jffs) {
  dlna_setup out;
  std::string& c = out.conf;
  // Strictly more than 128 MiB must be free: 134217728 bytes is not enough, one byte more is. An
  // unknown size arrives as -1 and so keeps the database off the flash.
  out.flash_db = free_jffs > 134217728LL;
  if (out.flash_db) c += "db_dir=/jffs/minidlna\n";
  c += "port=8200\n";
  c += "network_interface=br0\n";
  for (const media_dir& m : getdlnashares()) {
    // The low three bits select the media kinds: 2 writes V, 1 writes A, 4 writes P. A value of 5
    // gives "media_dir=AP,..."; a folder with none of them is skipped.
    if (m.mountpoint.empty() || !(m.types & 7)) continue;
    std::string path = m.mountpoint;
    // Adds the slash only where it is missing: "/mnt/sda1" with "music" becomes "/mnt/sda1/music".
    // An empty subdir shares the mount point itself.
    if (!m.subdir.empty() && m.subdir[0] != '/') path += "/";
    path += m.subdir;
    if (!line_safe(path)) {
      tv_logerr("minidlna", "media folder refused");
      continue;
    }
    c += strfmt("media_dir=%s%s%s,%s\n", (m.types & 2) ? "V" : "", (m.types & 1) ? "A" : "",
                (m.types & 4) ? "P" : "", path.c_str());
  }
  std::string name = nvram_safe_get("router_name");
  if (!line_safe(name)) {
    tv_logerr("minidlna", "router_name refused as friendly name");
    // A line break would start a new configuration line, so such a name is dropped and the server
    // gets an empty one.
    name.clear();
  }
  c += "friendly_name=" + name + "\n";
  if (nvram_matchi("dlna_thumb", 1))
    c += "album_art_names=Cover.jpg/cover.jpg/AlbumArtSmall.jpg/albumartsmall.jpg/AlbumArt.jpg/"
         "albumart.jpg/Album.jpg/album.jpg/Folder.jpg/folder.jpg/Thumb.jpg/thumb.jpg\n";
  c += nvram_matchi("dlna_merge", 1) ? "merge_media_dirs=yes\n" : "merge_media_dirs=no\n";
  c += nvram_matchi("dlna_subtitles", 1) ? "enable_subtitles=yes\n" : "enable_subtitles=no\n";
  if (nvram_matchi("dlna_no_art", 1)) c += "no_album_art=yes\n";
  if (nvram_matchi("dlna_metadata", 1))
    c += "keep_metadata=yes\nkeep_metadata_with_media=yes\n";
  else
    c += "keep_metadata=no\nkeep_metadata_with_media=no\n";
  c += "inotify=yes\n"
       "enable_tivo=no\n"
       "strict_dlna=no\n"
       "root_container=B\n"
       "max_connections=10\n"
       "notify_interval=300\n"
       "serial=12345678\n"
       "model_number=AllShare1.0\n";
  return out;
}

}  // namespace tvstorage

using namespace tvstorage;

const char* dlna_deps() {
  return "dlna_enable jffs_mounted dlna_shares dlna_cleandb dlna_rescan dlna_album_art dlna_merge "
         "dlna_metadata dlna_subtitles dlna_thumb dlna_no_art";
}
const char* dlna_proc() { return "minidlna"; }

void start_dlna() {
  // Stopping comes before the enable check, so calling this with the setting off also shuts down a
  // running server.
  stop_dlna();
  if (!nvram_matchi("dlna_enable", 1)) return;
  ensure_private_dir("/tmp/db", 0700);
  // Stays -1 when /jffs is not mounted or cannot be measured.
  long long free_jffs = -1;
  struct statvfs st;
  if (jffs_mounted() && statvfs("/jffs", &st) == 0)
    free_jffs = (long long)st.f_bavail * (long long)st.f_frsize;
  dlna_setup s = dlna_generate(free_jffs);
  if (s.flash_db) {
    mkdir_p("/jffs/minidlna", 0700);
    if (nvram_matchi("dlna_cleandb", 1)) {
      unlink_quiet("/jffs/minidlna/files.db");
      // The clean request is good for one start; resetting it lets the next start keep the
      // database.
      nvram_seti("dlna_cleandb", 0);
    }
  } else {
    // Off the flash, the database is deleted on each start and has to be built anew.
    unlink_quiet("/tmp/db/files.db");
  }
  if (write_file_atomic("/tmp/minidlna.conf", s.conf, 0644) != 0) {
    tv_logerr("minidlna", "cannot write /tmp/minidlna.conf; server not started");
    return;
  }
  log_eval_va("minidlna", "-f", "/tmp/minidlna.conf");
}

void start_dlna_rescan() {
  if (!nvram_match("dlna_enable", "1") || !nvram_match("dlna_rescan", "1")) return;
  tv_loginfo("minidlna", "Start rescan of folders");
  eval_va("minidlna", "-P", "/var/run/minidlna/minidlna.pid", "-U");
}
