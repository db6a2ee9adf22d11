/*
 * Implements Error as a vector of links whose front is the outermost message. context() prepends a
 * link of kind Other, so the kinds set where a failure began stay in the chain, where has() and
 * kind() find them.
 */
#include "error.hpp"

#include <cstring>

namespace drive_core {

// The final return covers values outside the listed enumerators, which a switch does not reject.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "Other";
    case ErrorKind::AuthExpired: return "AuthExpired";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Http: return "Http";
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::Json: return "Json";
    case ErrorKind::Credential: return "Credential";
    case ErrorKind::NoCredentials: return "NoCredentials";
    case ErrorKind::Sqlite: return "Sqlite";
    case ErrorKind::DamagedDatabase: return "DamagedDatabase";
    case ErrorKind::Cancelled: return "Cancelled";
    case ErrorKind::NotCached: return "NotCached";
    case ErrorKind::Stale: return "Stale";
    case ErrorKind::TaskFailed: return "TaskFailed";
    case ErrorKind::TooLarge: return "TooLarge";
    case ErrorKind::InUse: return "InUse";
  }
  return "Other";
}

Error::Error(ErrorKind kind, std::string message) { links_.push_back(Link{kind, std::move(message)}); }

Error Error::auth_expired() { return Error(ErrorKind::AuthExpired, "session expired \u2014 sign in again"); }

Error Error::not_found() { return Error(ErrorKind::NotFound, "drive path not found"); }

Error Error::from_errno(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return Error(ErrorKind::Io, fmt::format("{} (os error {})", text, err));
}

Error Error::context(std::string message) && {
  // Inserted at the front, since links are ordered outermost first: Error("disk
  // full").context("saving") gives the chain "saving: disk full".
  links_.insert(links_.begin(), Link{ErrorKind::Other, std::move(message)});
  return std::move(*this);
}

// Copies first so that the original error keeps its chain unchanged.
Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

std::string Error::chain() const {
  std::string out;
  for (const Link& link : links_) {
    if (!out.empty()) out += ": ";
    out += link.message;
  }
  return out;
}

bool Error::has(ErrorKind kind) const {
  for (const Link& link : links_) {
    if (link.kind == kind) return true;
  }
  return false;
}

// Context links are Other, so the kind of the first link carrying one is returned: a NotFound
// error wrapped twice still reports NotFound.
ErrorKind Error::kind() const {
  for (const Link& link : links_) {
    if (link.kind != ErrorKind::Other) return link.kind;
  }
  return ErrorKind::Other;
}

}  // namespace drive_core
