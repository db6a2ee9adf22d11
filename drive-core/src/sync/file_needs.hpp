#pragma once
// What each file of a scanned pinned tree needs: decided for every file
// before the downloads start, and carried out (and logged) at each file's
// turn. need_of() is the rule itself, pure; decide_needs() gathers what it
// reads for a range of files (the content folder's snapshot, the tree's
// stored etags, and for a file they do not answer for, the store). The
// ranges of one tree may be decided on several threads at once, each
// writing only its own range of the needs.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/store.hpp"
#include "error.hpp"
#include "sync/scanned_file.hpp"

namespace drive_core::sync {

// Whether a file is downloaded, and why.
enum class Need : std::uint8_t {
  Current,  // its stored copy stands
  Missing,  // no content is stored
  Stale,    // the stored etag differs from the listed one
  Failed,   // the stored etag could not be read (the error is kept apart)
};

// The rule: no content stored is Missing; a listed file without an etag
// leaves a stored copy standing (there is nothing to compare); else the
// stored copy stands only under the listed etag. `stored_etag` is the etag
// stored with the content (none: stored without one, or no row). Pure.
Need need_of(bool content_present, std::optional<std::string_view> listed_etag,
             std::optional<std::string_view> stored_etag);

// The etags stored for a pinned tree, read once for all its files; none
// when it was not read or that read failed (each file then reads its own
// row). `with_listings`: the etags a file came with, read with its listing,
// still stand (a removal since may have taken them).
struct TreeEtags {
  std::string folder;
  std::optional<cache::StoredEtags> rows;
  bool with_listings = true;
};

// The needs of files [from, to) into needs[from, to); the errors of those
// that failed (Need::Failed), by file. A file's stored etag is the one read
// with its listing, else the tree's etags'; the store is read only for a
// file neither answers for.
std::vector<std::pair<std::size_t, Error>> decide_needs(cache::CacheStore& cache, const cache::ContentSnapshot& present,
                                                        const TreeEtags& etags, const std::deque<ScannedFile>& files,
                                                        std::vector<Need>& needs, std::size_t from, std::size_t to);

}  // namespace drive_core::sync
