// Builds LT3Raptor job records from arbitrary stored values: the record is
// always the service's 22-member object and can be written out as JSON,
// however odd or deeply nested the job's attributes are, and the id and
// missing photos the run carries are the record's.
//
// Input: NUL-separated fields: job id, name, job attributes, job-information
// attributes, a page's attributes, a document's attributes, then 8 bytes of
// change ticks (little endian) when present.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "lt3raptor/job_record.hpp"

using namespace drive_core::lt3raptor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (fields.size() < 6) {
    const std::size_t nul = input.find('\0', at);
    fields.emplace_back(input.substr(at, nul == std::string_view::npos ? input.npos : nul - at));
    if (nul == std::string_view::npos) {
      at = input.size();
      break;
    }
    at = nul + 1;
  }
  fields.resize(6);

  JobInput job;
  job.id = fields[0];
  if (!fields[1].empty()) job.name = fields[1];
  job.attributes = parse_attributes(fields[2]);
  job.information = parse_attributes(fields[3]);
  job.pages.emplace("p1", parse_attributes(fields[4]));
  job.documents.emplace_back("d1", parse_attributes(fields[5]));
  if (input.size() - at >= 8) std::memcpy(&job.updated_at, input.data() + at, 8);

  JobLookups lookups;
  lookups.statuses[1] = "Open";
  lookups.users["u1"] = "Ann Lee";
  const JobWithFiles built = build_job_record(job, lookups, std::nullopt);
  check(built.record.is_object() && built.record.size() == 22, "the 22-member record");
  check(built.record.at("id") == built.id && built.record.at("photos_missing") == built.photos_missing,
        "the job's id and missing photos are the record's");
  (void)built.record.dump(-1, ' ', false, Json::error_handler_t::replace);
  for (const JobFile& file : built.files) {
    check(file.file_name.find_first_of("\\/:*?\"<>|") == std::string::npos, "a plain file name");
  }
  return 0;
}
