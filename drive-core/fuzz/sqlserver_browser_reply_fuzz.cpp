// Reads arbitrary SQL Server Browser datagrams for an instance and checks
// that a port found is a usable one, named in the datagram's records.
//
// Input: one byte of instance-name length (mod 16), the instance name, then
// the datagram.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "sqlserver/browser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t name_length = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::string_view instance(reinterpret_cast<const char*>(data) + 1, name_length);
  const std::string_view datagram(reinterpret_cast<const char*>(data) + 1 + name_length, size - 1 - name_length);

  const auto port = drive_core::sqlserver::parse_browser_reply(datagram, instance);
  if (port) {
    check(*port != 0, "a usable port");
    check(datagram.find(std::to_string(*port)) != std::string_view::npos, "the port is written in the datagram");
  }
  const std::string request = drive_core::sqlserver::browser_request(instance);
  check(request.size() == instance.size() + 2 && request.front() == '\x04' && request.back() == '\0',
        "a request is 0x04, the name, NUL");
  return 0;
}
