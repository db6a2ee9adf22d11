/*
 * Decides for each scanned file whether its stored content stands, is missing or is stale. The
 * stored etag is taken from the cheapest source that answers for the file: the one read with its
 * listing, then the tree's rows read in one go, and only then the store itself. decide_needs()
 * fills one slice of the shared needs and collects the per-file errors, so several threads can
 * each take a range.
 */
#include "sync/file_needs.hpp"
#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"

namespace drive_core::sync {
namespace {

// A file's need. Errors: the cached etag could not be read.
Result<Need> fetch_need(cache::CacheStore& cache, const cache::ContentSnapshot& present, const TreeEtags& etags,
                        const ScannedFile& file) {
  // Absent content is Missing without any etag read.
  if (!cache.folder().has_content(file.path(), present)) return Need::Missing;
  const std::optional<std::string_view> etag = file.etag();
  if (!etag) return Need::Current;  // no stored etag is read for it
  // The listing's etag counts only while with_listings says no removal has voided it.
  if (const std::optional<ScannedFile::StoredEtag> stored = file.stored_etag(); stored && etags.with_listings) {
    return need_of(true, etag, *stored);
  }
  // The tree's rows cover only paths under its folder. There, a missing row means no stored etag,
  // so a listed etag makes the file Stale.
  if (etags.rows && cache::ContentRecords::is_under(etags.folder, file.path())) {
    const cache::StoredEtags::Row* row = etags.rows->find(file.path());
    return need_of(true, etag, row ? row->etag : std::nullopt);
  }
  // Last resort: a per-file store read, whose failure becomes the file's error.
  DRIVE_TRY_DECLARE(std::optional<std::string> stored, cache.records().cached_etag(file.path()));
  return need_of(true, etag, stored ? std::optional<std::string_view>(*stored) : std::nullopt);
}

}  // namespace

Need need_of(bool content_present, std::optional<std::string_view> listed_etag,
             std::optional<std::string_view> stored_etag) {
  // For example, listed "e1" with stored "e1" is Current, while listed "e1" with stored none or
  // "e0" is Stale.
  if (!content_present) return Need::Missing;
  if (!listed_etag) return Need::Current;
  if (stored_etag && *stored_etag == *listed_etag) return Need::Current;
  return Need::Stale;
}

std::vector<std::pair<std::size_t, Error>> decide_needs(cache::CacheStore& cache, const cache::ContentSnapshot& present,
                                                        const TreeEtags& etags, const std::deque<ScannedFile>& files,
                                                        std::vector<Need>& needs, std::size_t from, std::size_t to) {
  std::vector<std::pair<std::size_t, Error>> errors;
  // `needs` must already hold at least `to` entries; only [from, to) is written.
  for (std::size_t i = from; i < to; ++i) {
    Result<Need> need = fetch_need(cache, present, etags, files[i]);
    if (need) {
      needs[i] = *need;
    } else {
      // A failed read marks the file and keeps its error by index; the loop goes on with the next
      // file.
      needs[i] = Need::Failed;
      errors.emplace_back(i, std::move(need.error()));
    }
  }
  return errors;
}

}  // namespace drive_core::sync
