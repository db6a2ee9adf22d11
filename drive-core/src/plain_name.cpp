/*
 * Both rules share one test and differ only in their forbidden set: the client set is built with
 * length 3, so its NUL counts, and it leaves out ":".
 */
#include "plain_name.hpp"

namespace drive_core {
namespace {

bool is_single_component(std::string_view name, std::string_view forbidden) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(forbidden) == std::string_view::npos;
}

}  // namespace

bool is_plain_component(std::string_view name) { return is_single_component(name, kNotInPlainComponent); }

bool is_client_file_name(std::string_view name) { return is_single_component(name, std::string_view("/\\\0", 3)); }

}  // namespace drive_core
