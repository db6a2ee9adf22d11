#pragma once
// The multipart/form-data body of one request, as libcurl sends it: the
// parts in their order; a file part from a path or from a descriptor is
// read during the transfer, one from a descriptor exactly to its checked
// size.
//
// A Form owns what libcurl reads from, so it must outlive the transfer and
// the easy handle's pointer to it (the handle is reset first). Used on the
// sending thread only.

#include <memory>
#include <optional>
#include <vector>

#include <curl/curl.h>

#include "api/curl_handles.hpp"
#include "api/http_request.hpp"
#include "error.hpp"

namespace drive_core::http {

class Form {
 public:
  Form();
  ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  // Builds the parts for `easy`. Fails (kind Io) when libcurl cannot read a
  // file part from its path; libcurl's other refusals come back as the
  // first CURLcode that is not CURLE_OK (every part is built all the same,
  // so a later unreadable file is still reported as such).
  Result<CURLcode> build(CURL* easy, const std::vector<FormPart>& parts);
  // The body for CURLOPT_MIMEPOST; null before build().
  curl_mime* mime() const { return mime_.get(); }
  // Once the transfer has ended: why a descriptor part aborted it (the file
  // ended before its size, grew past it, or could not be read), if one did.
  std::optional<Error> part_error();

 private:
  struct MemoryPart;
  struct DescriptorPart;

  Result<CURLcode> add_part(const FormPart& part);

  // What the parts' read callbacks read from; declared first, so freed
  // after the form that points at them.
  std::vector<std::unique_ptr<MemoryPart>> memory_;
  std::vector<std::unique_ptr<DescriptorPart>> descriptors_;
  MimePtr mime_;
};

}  // namespace drive_core::http
