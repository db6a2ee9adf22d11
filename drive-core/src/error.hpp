#pragma once
// The one error vocabulary of the program.
//
// An Error is a chain of messages, outermost first. Each link carries a Kind;
// the kind of the innermost cause travels up with every context added on top,
// so callers recognise AuthExpired or NotFound by kind anywhere in the chain,
// never by text. Errors are plain values: copy and move them across threads.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace drive_core {

enum class ErrorKind {
  Other,
  AuthExpired,    // the cloud service answered 401
  NotFound,       // the cloud service answered 404 to an envelope request
  Io,             // a local file-system operation failed
  Http,           // transport failure of an HTTP request (connect, TLS, reset)
  Timeout,        // a request, or one attempt of a task, ran out of time
  Json,           // a text did not decode as the expected JSON
  Credential,     // the credential store refused or failed an operation
  NoCredentials,  // the credential store holds no usable entry
  Sqlite,
  DamagedDatabase,  // a database file is damaged: SQLite finds it malformed or not a database
  Cancelled,        // the work was stopped on request before it ended
  NotCached,        // offline, and the cache holds no entry or content for the path
  Stale,            // the service refused a change: the entry changed since it was read
  TaskFailed,       // a worker thread could not be started or gave no answer
  TooLarge,         // a reply from outside was longer than the bound of its kind
  InUse,            // another owner holds it: the offline cache open in another process
};

// Debug name of a kind ("AuthExpired", "NotFound", ...).
std::string_view kind_name(ErrorKind kind);

class Error {
 public:
  Error(ErrorKind kind, std::string message);
  explicit Error(std::string message) : Error(ErrorKind::Other, std::move(message)) {}

  // The typed kinds with their fixed messages.
  static Error auth_expired();
  static Error not_found();
  // An errno value with the strerror text.
  static Error from_errno(int err);

  // Wraps this error in an outer context message.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  // The outermost message.
  const std::string& message() const { return links_.front().message; }
  // All messages, outermost first, joined by ": ".
  std::string chain() const;
  // True when any link of the chain has this kind.
  bool has(ErrorKind kind) const;
  // The kind of the outermost link that is not Other, else Other.
  ErrorKind kind() const;

 private:
  struct Link {
    ErrorKind kind;
    std::string message;
  };
  std::vector<Link> links_;  // never empty
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("bad {}", x);`
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Adds a context message to the error of a failed result; passes success through.
template <typename T>
Result<T> with_context(Result<T> result, std::string message) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::move(message)));
  return result;
}

}  // namespace drive_core

// Evaluates a Result expression: on failure returns its error from the
// enclosing function, else moves its value into `target`, an lvalue that
// already exists. One statement: it may stand as the body of an if or a for.
#define DRIVE_TRY_ASSIGN(target, expr)                                                    \
  do {                                                                                    \
    auto drive_try_result_ = (expr);                                                      \
    if (!drive_try_result_) return std::unexpected(std::move(drive_try_result_.error())); \
    target = std::move(*drive_try_result_);                                               \
  } while (false)

// The declaring form: `DRIVE_TRY_DECLARE(auto rows, query(...));` declares
// `rows` in the enclosing scope, initialised with the moved value, or returns
// the error from the enclosing function. Several statements, so it cannot be
// the body of an unbraced if or for: written there, the name it declares is
// out of reach of the lines after it and the code does not compile.
#define DRIVE_TRY_DECLARE(declaration, expr) \
  DRIVE_TRY_DECLARE_IMPL_(declaration, expr, DRIVE_TRY_JOIN_(drive_try_declared_, __COUNTER__))
#define DRIVE_TRY_DECLARE_IMPL_(declaration, expr, result)        \
  auto result = (expr);                                           \
  if (!result) return std::unexpected(std::move(result.error())); \
  declaration = std::move(*result)
#define DRIVE_TRY_JOIN_(a, b) DRIVE_TRY_JOIN_IMPL_(a, b)
#define DRIVE_TRY_JOIN_IMPL_(a, b) a##b

// Evaluates a Result<void> expression and returns its error on failure.
#define DRIVE_TRY(expr)                                                                   \
  do {                                                                                    \
    auto drive_try_result_ = (expr);                                                      \
    if (!drive_try_result_) return std::unexpected(std::move(drive_try_result_.error())); \
  } while (false)
