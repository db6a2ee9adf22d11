/*
 * Builds signed release fixtures for the updater tests: Ed25519 key pairs from libsodium, detached
 * signatures laid out as minisign signature files, gzip tar packages built in memory with
 * libarchive, and program trees on disk. A typical test generates a TestKey, turns program_files
 * into a package with tar_gz, signs those exact bytes with sign, and hands the key to the updater
 * through setting(). write_tree lays entries out on disk, and snapshot reads a tree back into a
 * map of relative path to mode and content, so two trees compare with ==. TempFolder owns a
 * mkdtemp folder and deletes it recursively when destroyed.
 */
#include "release_fixture.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sodium.h>

#include "test_files.hpp"

namespace corvane::update::testing {
namespace fs = std::filesystem;

std::string base64(std::string_view bytes) {
  // sodium_base64_ENCODED_LEN counts the terminating NUL, so for 3 input bytes the buffer is 5
  // chars: four base64 characters plus the NUL that the resize below drops.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

namespace {

template <std::size_t N>
std::string_view as_text(const std::array<std::uint8_t, N>& bytes) {
  // A view over the raw key or signature bytes, so they can be concatenated into byte strings with
  // std::string.
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

}  // namespace

TestKey TestKey::generate() {
  // crypto_sign_keypair and randombytes_buf need libsodium initialised; calling sodium_init more
  // than once is allowed.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  TestKey key;
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

std::string TestKey::public_key_file() const {
  // The key line is base64 of "Ed", then the key id bytes, then the 32 public-key bytes; the
  // comment line shows the key id as text.
  const std::string line = base64("Ed" + std::string(as_text(key_id)) + std::string(as_text(public_key)));
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_text(key_id), line);
}

std::string TestKey::setting() const { return base64(public_key_file()); }

std::string sign(const TestKey& key, std::string_view bytes, SignatureAlgorithm algorithm,
                 std::string_view trusted_comment) {
  std::string message(bytes);
  // For Prehashed, the signed message is the 64-byte BLAKE2b hash of the bytes rather than the
  // bytes themselves, as minisign's prehashed mode does.
  if (algorithm == SignatureAlgorithm::Prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                       0);
    message.assign(reinterpret_cast<const char*>(hash), sizeof hash);
  }
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), key.secret_key.data());
  // The global signature covers the first signature followed by the trusted comment, which is what
  // binds the comment: changing either one makes it fail to verify.
  const std::string global_message = std::string(as_text(signature)) + std::string(trusted_comment);
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), key.secret_key.data());
  // The algorithm tag goes in front of the key id and signature on the second line: "ED" marks a
  // prehashed signature and "Ed" a plain one.
  const std::string algorithm_bytes = algorithm == SignatureAlgorithm::Prehashed ? "ED" : "Ed";
  return fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                     base64(algorithm_bytes + std::string(as_text(key.key_id)) + std::string(as_text(signature))),
                     trusted_comment, base64(as_text(global)));
}

std::string tar_gz(const std::vector<Entry>& entries) {
  // Frees the archive on every exit, including the throws below.
  struct Writer {
    archive* a = archive_write_new();
    ~Writer() { archive_write_free(a); }
  } writer;
  std::string out;
  archive* a = writer.a;
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // Keeps libarchive from padding the final block, so the output ends right after the gzip data.
  archive_write_set_bytes_in_last_block(a, 1);
  auto open_cb = [](archive*, void*) { return ARCHIVE_OK; };
  // Each block libarchive produces is appended to `out`, which the open call passes in as the user
  // pointer.
  auto write_cb = [](archive*, void* user, const void* data, size_t size) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open(a, &out, open_cb, write_cb, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case Entry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Type::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        // A symlink has no data; its target comes from `content`.
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::Type::Hardlink:
        // A hard link is written as a regular-file header that names its target in `content`, with
        // no size and no data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    // Only files write data, and an empty file writes none.
    if (e.type == Entry::Type::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing flushes the gzip trailer into `out`; returning before it would yield a truncated
  // archive.
  archive_write_close(a);
  return out;
}

std::vector<Entry> program_files(std::string_view version) {
  return {
      {.path = ".corvane-drive-install", .content = ""},
      {.path = "corvane-drive", .content = fmt::format("#!/bin/sh\necho {}\n", version), .mode = 0755},
      {.path = "share", .mode = 0755, .type = Entry::Type::Folder},
      {.path = "share/notes.txt", .content = fmt::format("release {}\n", version)},
  };
}

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "update-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer in place, so `pattern` holds the created folder's
  // name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // Errors are swallowed so the destructor never throws.
  fs::remove_all(path_, ignored);
}

void write_tree(const fs::path& root, const std::vector<Entry>& entries) {
  fs::create_directories(root);
  for (const Entry& e : entries) {
    const fs::path path = root / e.path;
    if (e.type == Entry::Type::Folder) {
      fs::create_directories(path);
      continue;
    }
    // Every non-folder entry, symlinks and hard links included, becomes a regular file whose bytes
    // are `content`, and its parent folders are made first.
    fs::create_directories(path.parent_path());
    drive_core::testing::write_file(path, e.content);
    // The mode is applied after the write, so a read-only mode such as 0444 does not block writing
    // the content.
    fs::permissions(path, static_cast<fs::perms>(e.mode));
  }
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(item.path().c_str(), &st);
    // Only the permission bits are kept, e.g. a directory with mode 040755 gives "0755 ".
    const std::string mode = fmt::format("{:04o} ", st.st_mode & 07777);
    const std::string relative = fs::relative(item.path(), root).string();
    if (S_ISDIR(st.st_mode)) {
      out[relative] = mode + "<folder>";
    } else {
      // The map is keyed by relative path, so the comparison does not depend on the order the
      // iterator visits entries.
      out[relative] = mode + drive_core::testing::read_file(item.path());
    }
  }
  return out;
}

}  // namespace corvane::update::testing
