#include "api/http_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cerrno>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>

#include <curl/curl.h>

#include "fs_util.hpp"
#include "text.hpp"

namespace drive_core::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kErrorPrefix = "error sending request: ";

void init_libcurl() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw std::runtime_error("http client");
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;

void append(SlistPtr& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw std::bad_alloc();
  (void)list.release();
  list.reset(grown);
}

// A form-data name or file name inside its quotes, escaped as HTML forms do
// (", CR and LF percent-encoded), so no value can end the header early.
std::string quoted_form_name(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// Feeds a file part from memory to libcurl without a copy of its bytes.
struct MemoryPart {
  std::string_view bytes;
  std::size_t offset = 0;

  static size_t read(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<MemoryPart*>(user);
    const std::size_t n = std::min(size * count, self->bytes.size() - self->offset);
    std::copy_n(self->bytes.data() + self->offset, n, buffer);
    self->offset += n;
    return n;
  }
  static int seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<MemoryPart*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > self->bytes.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    self->offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

// Feeds a file part from an open descriptor: exactly the checked size, read
// with pread so a rewind is a new offset. A file that ends sooner, or that
// holds more bytes once the checked size is read, aborts the transfer and
// is reported as such: either way it is no longer the file that was checked.
struct DescriptorPart {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::string filename;
  std::optional<Error> error;

  // The last checked byte was read: one byte more means the file grew.
  bool grew() {
    char probe = 0;
    const Result<std::size_t> n = fs_util::read_some_at(fd, &probe, 1, size);
    if (!n) {
      error = n.error().context(fmt::format("cannot read upload file {}", filename));
      return true;
    }
    if (*n > 0) {
      error = Error(ErrorKind::Io,
                    fmt::format("upload file {} grew past its {} bytes while it was sent", filename, size));
      return true;
    }
    return false;
  }
  static size_t read(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<DescriptorPart*>(user);
    const std::uint64_t wanted = std::min<std::uint64_t>(size * count, self->size - self->offset);
    if (wanted == 0) return self->grew() ? CURL_READFUNC_ABORT : 0;
    const Result<std::size_t> n = fs_util::read_some_at(self->fd, buffer, wanted, self->offset);
    if (!n || *n == 0) {
      self->error = !n ? n.error().context(fmt::format("cannot read upload file {}", self->filename))
                       : Error(ErrorKind::Io, fmt::format("upload file {} ended before its {} bytes were sent",
                                                          self->filename, self->size));
      return CURL_READFUNC_ABORT;
    }
    self->offset += *n;
    if (self->offset == self->size && self->grew()) return CURL_READFUNC_ABORT;
    return *n;
  }
  static int seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<DescriptorPart*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > self->size) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    self->offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

// What the form's callbacks read from; outlives the form.
struct PartReaders {
  std::vector<std::unique_ptr<MemoryPart>> memory;
  std::vector<std::unique_ptr<DescriptorPart>> descriptors;
};

// The state of one exchange, shared with libcurl's callbacks. Callbacks run
// on the thread of send(); exceptions must not cross libcurl, so they are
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
  std::chrono::milliseconds stall_timeout{0};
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
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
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
    if (self.reply_timeout) {
      if (!self.body_sent && ((up_total > 0 && up >= up_total) || self.head_done)) self.body_sent = now;
      if (self.body_sent && now - *self.body_sent >= *self.reply_timeout) {
        self.reply_late = true;
        return 1;  // aborts the transfer
      }
    }
    if (down != self.last_down || up != self.last_up) {
      self.last_down = down;
      self.last_up = up;
      self.last_progress = now;
      return 0;
    }
    if (now - self.last_progress >= self.stall_timeout) {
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
      return fail(Error(ErrorKind::Other,
                        fmt::format("{}invalid header '{}'", kErrorPrefix, name)));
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
      struct stat st{};
      if (::fstat(fd.get(), &st) != 0) {
        err = errno;
      } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
      }
    }
    if (err != 0) {
      return fail(Error::from_errno(err).context(
          fmt::format("cannot read upload file {}", path.string())));
    }
  }
  return {};
}

}  // namespace

// libcurl shares TLS sessions and DNS answers between threads through a
// share handle with locks, but not connections: a connection cache shared
// by easy handles in concurrent use is not supported. So each easy handle
// has a multi handle of its own that runs its transfers and keeps its
// connections, and the pairs live in a pool: each is leased to one request
// at a time and keeps its connections for the next lease.
struct Client::Impl {
  // Declared in this order so that the easy handle, never left in its multi
  // between transfers, is closed first.
  struct Handles {
    MultiPtr multi;
    EasyPtr easy;
  };

  Settings settings;
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as libcurl asks for them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  std::mutex pool_mutex;
  std::vector<Handles> idle;  // guarded by pool_mutex
  // Idle handles kept beyond this many are closed with their connections.
  static constexpr std::size_t kMaxIdle = 16;

  ~Impl() {
    idle.clear();  // the handles go before the share they use
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<Impl*>(user)->locks[data].unlock();
  }

  Handles acquire() {
    {
      std::lock_guard guard(pool_mutex);
      if (!idle.empty()) {
        Handles handles = std::move(idle.back());
        idle.pop_back();
        return handles;
      }
    }
    Handles handles{MultiPtr(curl_multi_init()), EasyPtr(curl_easy_init())};
    if (!handles.multi || !handles.easy) throw std::runtime_error("http client");
    return handles;
  }

  void release(Handles handles) {
    // Forget every option, and so every pointer into the finished request;
    // the connections stay with the multi handle.
    curl_easy_reset(handles.easy.get());
    std::lock_guard guard(pool_mutex);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(handles));
  }
};

namespace {

// A pair of handles of the pool leased for one request; returned when it
// goes.
class Lease {
 public:
  explicit Lease(Client::Impl& pool) : pool_(pool), handles_(pool.acquire()) {}
  ~Lease() { pool_.release(std::move(handles_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return handles_.easy.get(); }
  CURLM* multi() const { return handles_.multi.get(); }

 private:
  Client::Impl& pool_;
  Client::Impl::Handles handles_;
};

}  // namespace

Client::Client(Settings settings) : impl_(std::make_unique<Impl>()) {
  init_libcurl();
  impl_->settings = std::move(settings);
  impl_->share = curl_share_init();
  if (!impl_->share) throw std::runtime_error("http client");
  CURLSH* share = impl_->share;
  const bool ok =
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_USERDATA, impl_.get()) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!ok) throw std::runtime_error("http client");
}

Client::~Client() = default;

const Settings& Client::settings() const { return impl_->settings; }

namespace {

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
    return fail(Error(ErrorKind::Other,
                      fmt::format("{}a request has a body or a form, not both", kErrorPrefix)));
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

// Everything but the payload: where to, how long, which callbacks.
void set_exchange_options(OptionSetter& set, const Settings& settings, const Request& request,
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

  if (request.limit == TimeLimit::Total) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
  } else {
    set(CURLOPT_TIMEOUT_MS, 0L);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&exchange));
    if (request.limit == TimeLimit::StallThenTotal && settings.total_timeout.count() > 0) {
      exchange.reply_timeout = settings.total_timeout;
    }
  }
}

// Adds one form part to `mime`. Memory parts that need a reader of their own
// go to `memory_parts`, which must outlive the form. Fails (kind Io) only
// when libcurl cannot read a file part; other libcurl refusals come back as
// the CURLcode.
Result<CURLcode> add_form_part(curl_mime* mime, const FormPart& part, PartReaders& readers) {
  std::vector<std::unique_ptr<MemoryPart>>& memory_parts = readers.memory;
  curl_mimepart* p = curl_mime_addpart(mime);
  if (!p) throw std::bad_alloc();
  CURLcode rc = curl_mime_name(p, part.name.c_str());
  if (part.opened) {
    auto reader = std::make_unique<DescriptorPart>();
    reader->fd = part.opened->fd ? *part.opened->fd : -1;
    reader->size = part.opened->size;
    reader->filename = part.filename;
    readers.descriptors.push_back(std::move(reader));
    if (rc == CURLE_OK) {
      rc = curl_mime_data_cb(p, static_cast<curl_off_t>(part.opened->size), &DescriptorPart::read,
                             &DescriptorPart::seek, nullptr, readers.descriptors.back().get());
    }
    if (rc == CURLE_OK && !part.filename.empty()) rc = curl_mime_filename(p, part.filename.c_str());
    if (rc == CURLE_OK && !part.content_type.empty()) rc = curl_mime_type(p, part.content_type.c_str());
  } else if (part.file) {
    if (rc == CURLE_OK) rc = curl_mime_filedata(p, part.file->c_str());
    if (rc == CURLE_READ_ERROR) {
      return fail(Error(ErrorKind::Io, fmt::format("cannot read upload file {}", part.file->string())));
    }
    if (rc == CURLE_OK && !part.filename.empty()) rc = curl_mime_filename(p, part.filename.c_str());
    if (rc == CURLE_OK && !part.content_type.empty()) rc = curl_mime_type(p, part.content_type.c_str());
  } else if (rc == CURLE_OK && !part.filename.empty() && part.content_type.empty()) {
    // A file part from memory with no type of its own: libcurl would guess
    // one from the file name, so the disposition is ours.
    SlistPtr disposition;
    append(disposition, "Content-Disposition: form-data; name=\"" + quoted_form_name(part.name) +
                            "\"; filename=\"" + quoted_form_name(part.filename) + "\"");
    memory_parts.push_back(std::make_unique<MemoryPart>(MemoryPart{part.value}));
    rc = curl_mime_data_cb(p, static_cast<curl_off_t>(part.value.size()), &MemoryPart::read, &MemoryPart::seek,
                           nullptr, memory_parts.back().get());
    if (rc == CURLE_OK) rc = curl_mime_headers(p, disposition.release(), 1);
  } else if (rc == CURLE_OK) {
    rc = curl_mime_data(p, part.value.data(), part.value.size());
    if (rc == CURLE_OK && !part.filename.empty()) rc = curl_mime_filename(p, part.filename.c_str());
    if (rc == CURLE_OK && !part.content_type.empty()) rc = curl_mime_type(p, part.content_type.c_str());
  }
  return rc;
}

// The method and what it carries: nothing, the body as is, the form, or an
// empty body. `mime` and `memory_parts` receive what the handle points at.
Result<void> set_payload(OptionSetter& set, const Request& request, MimePtr& mime, PartReaders& readers) {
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
    mime.reset(curl_mime_init(set.easy));
    if (!mime) throw std::bad_alloc();
    for (const FormPart& part : request.form) {
      CURLcode part_rc;
      DRIVE_TRY_ASSIGN(part_rc, add_form_part(mime.get(), part, readers));
      if (set.rc == CURLE_OK) set.rc = part_rc;
    }
    set(CURLOPT_MIMEPOST, mime.get());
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
Result<int> exchange_outcome(Exchange& exchange, CURLcode rc, const char* error_buffer,
                             const Settings& settings) {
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
  return fail(transfer_error(rc, error_buffer));
}

// Keeps an easy handle in its multi handle for one transfer.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy), code_(curl_multi_add_handle(multi, easy)) {}
  // Taken out mid-transfer (an exception), the handle's connection closes.
  ~Attached() {
    if (code_ == CURLM_OK) curl_multi_remove_handle(multi_, easy_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  CURLMcode code() const { return code_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  CURLMcode code_;
};

// True once the request's head has gone out to the connection.
bool request_sent(CURL* easy) {
  long sent = 0;
  return curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0;
}

// Runs the easy handle's transfer to its end in its multi handle, as
// curl_easy_perform() would, calling `meanwhile` (when given) once the
// request is out: on a kept connection, right after the first step.
// A failure of the multi handle itself is described in `error_buffer`.
CURLcode run_transfer(CURLM* multi, CURL* easy, const std::function<void()>& meanwhile, char* error_buffer) {
  bool waited = !meanwhile;
  const Attached attached(multi, easy);
  CURLMcode code = attached.code();
  int running = 1;
  while (code == CURLM_OK) {
    // Each call moves the transfer as far as it can without waiting.
    code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) break;
    if (!waited && (running == 0 || request_sent(easy))) {
      waited = true;
      meanwhile();
      continue;  // the reply may have arrived meanwhile
    }
    if (running == 0) break;
    code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  if (code != CURLM_OK) {
    std::snprintf(error_buffer, CURL_ERROR_SIZE, "%s", curl_multi_strerror(code));
    return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_FAILED_INIT;
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
  }
  return result;
}

// send() but for the one call of `meanwhile` when the exchange ends before
// its request is out.
Result<int> exchange_once(Client::Impl& impl, const Request& request, ReplySink& sink,
                          const std::function<void()>& meanwhile) {
  const Settings& settings = impl.settings;
  DRIVE_TRY(check_request(request));

  // Declared before the lease, which resets the handle when it goes, so the
  // handle never points at them once they are gone.
  char error_buffer[CURL_ERROR_SIZE] = {};
  SlistPtr headers = build_headers(request);
  PartReaders readers;  // outlive the form that reads them
  MimePtr mime;
  Lease easy(impl);

  Exchange exchange;
  exchange.easy = easy.get();
  exchange.sink = &sink;
  exchange.stall_timeout = settings.stall_timeout;
  exchange.follow_redirects = request.follow_redirects;

  OptionSetter set{easy.get()};
  set_exchange_options(set, settings, request, impl.share, error_buffer, headers.get(), exchange);
  DRIVE_TRY(set_payload(set, request, mime, readers));

  CURLcode rc = set.rc;
  if (rc == CURLE_OK) {
    exchange.last_progress = Clock::now();
    rc = run_transfer(easy.multi(), easy.get(), meanwhile, error_buffer);
  }
  for (auto& reader : readers.descriptors) {
    if (reader->error) return fail(std::move(*reader->error));
  }
  return exchange_outcome(exchange, rc, error_buffer, settings);
}

}  // namespace

Result<int> Client::send(const Request& request, ReplySink& sink, const std::function<void()>& meanwhile) const {
  // `meanwhile` runs once however the exchange ends: inside it once the
  // request is out, or here when the exchange ended before that.
  bool ran = false;
  const std::function<void()> run_once = [&] {
    ran = true;
    meanwhile();
  };
  Result<int> result = exchange_once(*impl_, request, sink, meanwhile ? run_once : nullptr);
  if (meanwhile && !ran) meanwhile();
  return result;
}

}  // namespace drive_core::http
