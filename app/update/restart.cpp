/*
 * Replaces the running process with the freshly installed program through execv, passing the same
 * argument vector.
 */
#include "update/restart.hpp"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::update {

drive_core::Result<void> exec_in_place(const RestartRequest& request) {
  using drive_core::Error;
  if (request.arguments.empty()) return drive_core::fail("restart: no argument vector");
  std::vector<char*> argv;
  argv.reserve(request.arguments.size() + 1);
  for (const std::string& arg : request.arguments) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Marks every descriptor from 3 upward close-on-exec instead of closing it. If execv then fails,
  // this process still holds all its descriptors and gets an error back.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    return std::unexpected(Error::from_errno(errno).context("restart: mark descriptors close-on-exec"));
  }
  ::execv(request.program.c_str(), argv.data());
  return std::unexpected(Error::from_errno(errno).context("restart " + request.program.string()));
}

}  // namespace corvane::update
