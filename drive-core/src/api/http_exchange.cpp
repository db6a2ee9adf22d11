#include "api/http_exchange.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <exception>
#include <utility>

#include "api/http_form.hpp"
#include "fs_util.hpp"
#include "text.hpp"

namespace drive_core::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kErrorPrefix = "error sending request: ";

// The state of one exchange, shared with libcurl's callbacks. Callbacks run
// on the sending thread; exceptions must not cross libcurl, so they are
// parked here and rethrown once the transfer has ended.
struct Exchange {
  CURL* easy = nullptr;
  ReplySink* sink = nullptr;

  bool follow_redirects = false;
  bool head_done = false;     // the final head reached the sink
  bool head_refused = false;  // ... and on_head() declined the body
  int status = 0;
  std::optional<Error> sink_error;
  std::exception_ptr exception;
  // Of the head being read: its Content-Length, and whether it names a
  // Location (a redirect that libcurl follows when follow_redirects is on).
  std::optional<std::uint64_t> content_length;
  bool has_location = false;

  // TimeLimit::Stall and StallThenTotal: when the byte counters last moved.
  std::optional<std::chrono::milliseconds> stall_timeout;
  Clock::time_point last_progress;
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool stalled = false;
  // TimeLimit::StallThenTotal: the reply's limit, counted from when the
  // request body was all sent, or from the final reply head when that comes
  // first (a refusal before the whole body, a body of unknown length).
  std::optional<std::chrono::milliseconds> reply_timeout;
  std::optional<Clock::time_point> body_sent;
  bool reply_late = false;
  // TimeLimit::Total kept on the exchange's own clock (TimeClock::Exchange):
  // the whole exchange, counted from `started`.
  std::optional<std::chrono::milliseconds> total_timeout;
  Clock::time_point started;
  bool total_late = false;

  // The caller's own work took `spent` on the sending thread: every clock
  // above moves on by as much, so that none of the limits counts it.
  void set_aside(Clock::duration spent) {
    started += spent;
    last_progress += spent;
    if (body_sent) *body_sent += spent;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    const size_t length = size * count;
    if (self.head_done) return length;  // trailers after a chunked body
    const std::string_view line(data, length);
    if (line != "\r\n" && line != "\n") {
      self.read_field(line);
      return length;
    }

    // The blank line ends a head. Interim 1xx heads are followed by another,
    // and so are redirects that libcurl follows.
    long code = 0;
    curl_easy_getinfo(self.easy, CURLINFO_RESPONSE_CODE, &code);
    const bool followed = self.follow_redirects && self.has_location &&
                          (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
    if ((code >= 100 && code < 200) || followed) {
      self.content_length.reset();
      self.has_location = false;
      return length;
    }
    self.head_done = true;
    self.status = static_cast<int>(code);
    try {
      if (!self.sink->on_reply_head(self.status, self.content_length)) {
        self.head_refused = true;
        return 0;
      }
    } catch (...) {
      self.exception = std::current_exception();
      return 0;
    }
    return length;
  }

  void read_field(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    if (ascii_iequals(name, "Location")) {
      has_location = true;
    } else if (ascii_iequals(name, "Content-Length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) {
        content_length = n;
      } else {
        content_length.reset();
      }
    }
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    const size_t length = size * count;
    try {
      auto result = self.sink->on_body(std::string_view(data, length));
      if (!result) {
        self.sink_error = std::move(result.error());
        return CURL_WRITEFUNC_ERROR;
      }
    } catch (...) {
      self.exception = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }

  // Called by libcurl at least about once a second, and whenever data moves.
  static int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t up_total, curl_off_t up) {
    auto& self = *static_cast<Exchange*>(user);
    const Clock::time_point now = Clock::now();
    if (self.total_timeout && now - self.started >= *self.total_timeout) {
      self.total_late = true;
      return 1;  // aborts the transfer
    }
    if (self.reply_timeout) {
      if (!self.body_sent && ((up_total > 0 && up >= up_total) || self.head_done)) self.body_sent = now;
      if (self.body_sent && now - *self.body_sent >= *self.reply_timeout) {
        self.reply_late = true;
        return 1;  // aborts the transfer
      }
    }
    if (!self.stall_timeout) return 0;
    if (down != self.last_down || up != self.last_up) {
      self.last_down = down;
      self.last_up = up;
      self.last_progress = now;
      return 0;
    }
    if (now - self.last_progress >= *self.stall_timeout) {
      self.stalled = true;
      return 1;  // aborts the transfer
    }
    return 0;
  }
};

// Fails when a header would break the request framing. Only the name is
// named: values may be secrets.
Result<void> check_headers(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    const bool bad_name = name.empty() || name.find_first_of(":\r\n \t") != std::string::npos;
    if (bad_name || value.find_first_of("\r\n") != std::string::npos) {
      return fail(Error(ErrorKind::Other, fmt::format("{}invalid header '{}'", kErrorPrefix, name)));
    }
  }
  return {};
}

// libcurl reads upload files during the transfer; a file that cannot even be
// opened is reported up front with its path and the system's reason.
Result<void> check_files(const Request& request) {
  for (const FormPart& part : request.form) {
    if (!part.file) continue;
    const std::filesystem::path& path = *part.file;
    const fs_util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int err = fd.valid() ? 0 : errno;
    if (fd.valid()) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) {
        err = errno;
      } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
      }
    }
    if (err != 0) {
      return fail(Error::from_errno(err).context(fmt::format("cannot read upload file {}", path.string())));
    }
  }
  return {};
}

// Sets options of one handle in turn; the first failure sticks and the
// options after it are skipped.
struct OptionSetter {
  CURL* easy;
  CURLcode rc = CURLE_OK;

  template <typename T>
  void operator()(CURLoption option, T value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  }
};

// Methods that carry a body always send one, if empty, so that the length is
// announced.
bool sends_empty_payload(const Request& request) {
  const bool has_payload = request.body.has_value() || !request.form.empty();
  const std::string& method = request.method;
  return !has_payload && method != "GET" && method != "DELETE" && method != "HEAD";
}

// What send() refuses before any byte goes out: a body and a form at once, a
// header that would break the framing, a form file that cannot be read.
Result<void> check_request(const Request& request) {
  if (request.body && !request.form.empty()) {
    return fail(Error(ErrorKind::Other, fmt::format("{}a request has a body or a form, not both", kErrorPrefix)));
  }
  DRIVE_TRY(check_headers(request));
  return check_files(request);
}

// The header list: the request's own in order, then what keeps libcurl's
// defaults out (no "Expect: 100-continue" round trip before large bodies; no
// form content type on a plain or empty body).
SlistPtr build_headers(const Request& request) {
  SlistPtr headers;
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_expect = has_expect || ascii_iequals(name, "Expect");
    has_content_type = has_content_type || ascii_iequals(name, "Content-Type");
    // "Name;" is libcurl's spelling of a header with an empty value.
    append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_expect) append(headers, "Expect:");
  if (request.body && !request.body_content_type.empty()) {
    append(headers, "Content-Type: " + request.body_content_type);
  } else if ((request.body || sends_empty_payload(request)) && !has_content_type) {
    append(headers, "Content-Type:");
  }
  return headers;
}

// The time limits: libcurl's total time-out, or the progress callback that
// keeps the others and, on the exchange's own clock, the total.
void set_time_limits(OptionSetter& set, const Settings& settings, const Request& request, TimeClock clock,
                     Exchange& exchange) {
  if (request.limit == TimeLimit::Total && clock == TimeClock::Libcurl) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
    return;
  }
  set(CURLOPT_TIMEOUT_MS, 0L);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&exchange));
  if (request.limit == TimeLimit::Total) {
    if (settings.total_timeout.count() > 0) exchange.total_timeout = settings.total_timeout;
    return;
  }
  exchange.stall_timeout = settings.stall_timeout;
  if (request.limit == TimeLimit::StallThenTotal && settings.total_timeout.count() > 0) {
    exchange.reply_timeout = settings.total_timeout;
  }
}

// Everything but the payload: where to, how long, which callbacks.
void set_exchange_options(OptionSetter& set, const Settings& settings, const Request& request, TimeClock clock,
                          CURLSH* share, char* error_buffer, curl_slist* headers, Exchange& exchange) {
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_SHARE, share);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_USERAGENT, settings.user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  set(CURLOPT_NOSIGNAL, 1L);
  if (request.follow_redirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 5L);
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (settings.ca_file) set(CURLOPT_CAINFO, settings.ca_file->c_str());
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
  set(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
  set_time_limits(set, settings, request, clock, exchange);
}

// The method and what it carries: nothing, the body as is, the form, or an
// empty body. `form` receives the form the handle points at.
Result<void> set_payload(OptionSetter& set, const Request& request, Form& form) {
  const std::string& method = request.method;
  const bool has_payload = request.body.has_value() || !request.form.empty();
  if (method == "GET" && !has_payload) {
    set(CURLOPT_HTTPGET, 1L);
    return {};
  }
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
    return {};
  }
  if (request.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_POSTFIELDS, request.body->data());
  } else if (!request.form.empty()) {
    DRIVE_TRY_DECLARE(const CURLcode built, form.build(set.easy, request.form));
    if (set.rc == CURLE_OK) set.rc = built;
    set(CURLOPT_MIMEPOST, form.mime());
  } else if (sends_empty_payload(request)) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    set(CURLOPT_POSTFIELDS, "");
  }
  if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  return {};
}

// The Error of a failed transfer: libcurl's description (its error buffer,
// else the code's text) with the kind the code stands for.
Error transfer_error(CURLcode rc, std::string_view error_buffer) {
  std::string_view description = error_buffer;
  while (!description.empty() && (description.back() == '\n' || description.back() == '\r')) {
    description.remove_suffix(1);
  }
  if (description.empty()) description = curl_easy_strerror(rc);
  ErrorKind kind = ErrorKind::Http;
  if (rc == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::Timeout;
  if (rc == CURLE_READ_ERROR) kind = ErrorKind::Io;  // an upload file failed mid-way
  return Error(kind, fmt::format("{}{}", kErrorPrefix, description));
}

// The result of send() once the transfer ended with `rc`.
Result<int> exchange_outcome(Exchange& exchange, CURLcode rc, const char* error_buffer, const Settings& settings) {
  if (exchange.exception) std::rethrow_exception(exchange.exception);
  if (exchange.sink_error) return fail(std::move(*exchange.sink_error));
  if (exchange.head_refused) return exchange.status;
  if (rc == CURLE_OK) {
    if (!exchange.head_done) return fail(Error(ErrorKind::Http, fmt::format("{}no reply head", kErrorPrefix)));
    return exchange.status;
  }
  if (exchange.stalled) {
    return fail(Error(ErrorKind::Timeout,
                      fmt::format("{}no data moved for {} ms", kErrorPrefix, settings.stall_timeout.count())));
  }
  if (exchange.reply_late) {
    return fail(Error(ErrorKind::Timeout, fmt::format("{}no complete reply within {} ms of the request body",
                                                      kErrorPrefix, settings.total_timeout.count())));
  }
  if (exchange.total_late) {
    return fail(Error(ErrorKind::Timeout,
                      fmt::format("{}no complete reply within {} ms", kErrorPrefix, settings.total_timeout.count())));
  }
  return fail(transfer_error(rc, error_buffer));
}

}  // namespace

Result<int> run_exchange(ConnectionPool& pool, const Settings& settings, const Request& request, ReplySink& sink,
                         TimeClock clock, const RunTransfer& transfer) {
  DRIVE_TRY(check_request(request));

  // Declared before the lease, which resets the handle when it goes, so the
  // handle never points at them once they are gone.
  char error_buffer[CURL_ERROR_SIZE] = {};
  SlistPtr headers = build_headers(request);
  Form form;
  const ConnectionPool::Lease lease(pool);

  Exchange exchange;
  exchange.easy = lease.easy();
  exchange.sink = &sink;
  exchange.follow_redirects = request.follow_redirects;

  OptionSetter set{lease.easy()};
  set_exchange_options(set, settings, request, clock, pool.share(), error_buffer, headers.get(), exchange);
  DRIVE_TRY(set_payload(set, request, form));

  CURLcode rc = set.rc;
  if (rc == CURLE_OK) {
    exchange.last_progress = Clock::now();
    exchange.started = exchange.last_progress;
    rc = transfer(
        lease, [&exchange](Clock::duration spent) { exchange.set_aside(spent); }, error_buffer);
  }
  if (std::optional<Error> part_error = form.part_error()) return fail(std::move(*part_error));
  return exchange_outcome(exchange, rc, error_buffer, settings);
}

}  // namespace drive_core::http
