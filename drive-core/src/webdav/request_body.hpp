#pragma once
// The body of a request and the sinks the request reader writes body bytes
// to as they arrive: memory, nowhere, or an upload spool file on disk.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "fs_util.hpp"

namespace drive_core::webdav {

// An upload spool file on disk, owned: destroying it deletes the file and
// ignores a failed deletion; release() hands the duty to the caller.
using SpoolFile = fs_util::OwnedFile;

// The body of a request: nothing, bytes held in memory (at least one), or a
// spool file (PUT only; it may be empty).
struct RequestBody {
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  std::variant<Empty, std::string, SpoolFile> value;

  bool empty() const { return std::holds_alternative<Empty>(value); }
  const std::string* bytes() const { return std::get_if<std::string>(&value); }
  const SpoolFile* file() const { return std::get_if<SpoolFile>(&value); }
  SpoolFile* file() { return std::get_if<SpoolFile>(&value); }
};

// Receives one body, in order. Destroying a sink that was not finished
// throws away what it holds (the spool sink deletes its file). Used by one
// reader on one thread at a time.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Takes the next body bytes. Errors: the storage's, reported by the reader
  // as "write temporary upload: {}".
  virtual Result<void> write(std::string_view bytes) = 0;
  // Called once, after the last byte; yields the body. Errors: reported as
  // "flush temporary upload: {}".
  virtual Result<RequestBody> finish() = 0;
};

// Keeps the body in memory: Bytes, or Empty when no byte came.
class MemoryBodySink final : public BodySink {
 public:
  Result<void> write(std::string_view bytes) override;
  Result<RequestBody> finish() override;

 private:
  std::string bytes_;
};

// Reads and drops the body: always Empty.
class DiscardBodySink final : public BodySink {
 public:
  Result<void> write(std::string_view) override { return {}; }
  Result<RequestBody> finish() override { return RequestBody{}; }
};

// Spools the body to "corvane-drive-upload-{uuid}" in a folder, created with
// O_EXCL and mode 0600. The file is deleted when the sink is destroyed before
// finish() succeeded; after it, the SpoolFile of the body owns the file.
// Blocking file I/O: call from a thread that may block.
class SpoolBodySink final : public BodySink {
 public:
  // Creates the file. Errors: the platform's (kind Io).
  static Result<std::unique_ptr<SpoolBodySink>> create(const std::filesystem::path& dir);
  ~SpoolBodySink() override;
  SpoolBodySink(const SpoolBodySink&) = delete;
  SpoolBodySink& operator=(const SpoolBodySink&) = delete;

  Result<void> write(std::string_view bytes) override;
  // Closes the file (a close error is the flush failure) and yields File.
  Result<RequestBody> finish() override;

  // Where the spool file is (after finish(), the body owns it).
  const std::filesystem::path& path() const { return path_; }

 private:
  SpoolBodySink(std::filesystem::path path, fs_util::Fd fd) : path_(path), file_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  std::optional<SpoolFile> file_;  // empty once handed to the body
  fs_util::Fd fd_;                 // closed once finished
};

// The path of a new spool file in `dir`: "corvane-drive-upload-" and a fresh
// random version-4 UUID in hyphenated lower case.
std::filesystem::path temp_upload_path(const std::filesystem::path& dir);

}  // namespace drive_core::webdav
