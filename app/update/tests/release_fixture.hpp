#pragma once
// Test releases: signing keys made with libsodium, signatures written in
// minisign's file format, tar.gz packages, temporary folders, and a
// program-folder tree to install over.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "update/minisign.hpp"

namespace corvane::update::testing {

std::string base64(std::string_view bytes);

// An Ed25519 key pair with a random minisign key id.
struct TestKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  static TestKey generate();
  // The public-key file as minisign writes it (comment line, key line).
  std::string public_key_file() const;
  // The update key setting: base64 of that file.
  std::string setting() const;
};

// A signature file over `bytes`, the way `minisign -S` writes one.
std::string sign(const TestKey& key, std::string_view bytes,
                 SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed,
                 std::string_view trusted_comment = "timestamp:1797255487\tfile:package.tar.gz\thashed");

// One entry of a test package.
struct Entry {
  enum class Type { File, Folder, Symlink, Hardlink };
  std::string path;
  std::string content{};  // File: the bytes; Symlink, Hardlink: the target
  unsigned mode = 0644;
  Type type = Type::File;
};

// A gzip-compressed tar archive of the entries, in order.
std::string tar_gz(const std::vector<Entry>& entries);

// The files of a program folder: the install marker, the program
// "corvane-drive" (executable) holding `version`, and "share/notes.txt".
std::vector<Entry> program_files(std::string_view version);

// A fresh folder under the system temp folder, removed with its content.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes the entries as files and folders under `root` (made when missing).
void write_tree(const std::filesystem::path& root, const std::vector<Entry>& entries);

// Every file and folder below `root`: relative path -> content for files,
// "<folder>" for folders, with the permission bits ("0755 ...").
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

}  // namespace corvane::update::testing
