#pragma once
// What the content folder's 256 two-digit folders were at one moment: each
// one's identity and its modification and change times, read in 256 look-ups
// whatever the number of content files. Adding, removing or renaming a file
// in a folder sets both times to the present, so a later stamp that finds
// every folder as it was shows that no content file came or went in
// between, without reading a name.
//
// That holds only for times that come from this machine's clock, fine
// enough to tell the moments apart: a stamp vouches for nothing on any
// other file system (network and FUSE ones, FAT), and nothing for a folder
// changed too shortly before the stamp was taken, whose next change could
// carry the same time (timestamp_settle_margin_ns()).
//
// A plain value; take() reads the file system, the rest is pure.
// wall_clock_ns() is the clock a stamp is taken by.

#include <sys/types.h>

#include <array>
#include <cstdint>

#include "fs_util.hpp"

namespace drive_core::cache {

struct ContentStamp {
  struct Folder {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t modified_ns = 0;  // since the epoch
    std::int64_t changed_ns = 0;
    bool operator==(const Folder&) const = default;
  };
  // The two-digit folders, by their value (00 to ff).
  std::array<Folder, 256> folders{};
  // The wall clock (nanoseconds since the epoch), read before the first
  // folder.
  std::int64_t taken_ns = 0;
  // False: the stamp vouches for nothing (see the top of this file).
  bool trusted = false;

  // The folders under `content_folder` (a descriptor of the content folder)
  // as they are now, `taken_ns` being the wall clock read just before.
  // `trusted`: the file system keeps times from this machine's clock
  // (trusts_change_times()); an invalid descriptor gives an untrusted stamp.
  static ContentStamp take(const fs_util::Fd& content_folder, bool trusted, std::int64_t taken_ns);
};

// CLOCK_REALTIME in nanoseconds since the epoch.
std::int64_t wall_clock_ns();

// True for the local file systems whose folder times come from this
// machine's clock in nanoseconds (the ext family, XFS, Btrfs, tmpfs), by
// their statfs(2) f_type. Pure.
bool trusts_change_times(std::uint64_t file_system_type);

// How long before a stamp a folder's last change must lie for the stamp to
// vouch for it: a change just after the stamp may be given a time that
// equals it (file times follow a clock that ticks every few milliseconds,
// whole seconds on a file system without room for nanoseconds). Pure.
std::int64_t timestamp_settle_margin_ns(const ContentStamp::Folder& folder);

// True when `now` shows that no content file came into or left any
// two-digit folder since `earlier` was taken: both trusted, every folder the
// same (present or not, the same one, the same times), and every present
// folder's last change at least its settle margin older than `earlier`.
// Pure.
bool unchanged_since(const ContentStamp& earlier, const ContentStamp& now);

}  // namespace drive_core::cache
