#pragma once
// Runs a console program by name with separate arguments and collects what
// it prints: no shell ever sees the arguments, standard input is empty or
// the given text (then closed), standard output and standard error are read
// in full while the program runs, and no other descriptor of this process
// is passed on. Blocks the calling thread until the program has exited.
//
// Arguments are public: every local user can read them in /proc. A secret
// goes to the program on its standard input.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace drive_core::mount {

struct ProcessOutput {
  int exit_code = 0;            // -1 when the program ended by a signal
  std::string standard_output;  // UTF-8, malformed sequences replaced
  std::string standard_error;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // The program's output once it has exited; an error when it cannot be
  // started (its message is the system's text). `standard_input` is what
  // the program reads before the end of its input.
  virtual Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& arguments,
                                    std::string_view standard_input) = 0;
  // The same with empty standard input.
  Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& arguments) {
    return run(program, arguments, {});
  }
};

// Looks for the program first in `preferred_dirs` (normally the folder of
// the running executable, where the project's own stand-ins are installed),
// then on PATH. Thread-safe.
class SpawnProcessRunner final : public ProcessRunner {
 public:
  explicit SpawnProcessRunner(std::vector<std::filesystem::path> preferred_dirs);
  // The folder of the running executable first.
  static std::vector<std::filesystem::path> beside_executable();

  using ProcessRunner::run;
  Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& arguments,
                            std::string_view standard_input) override;

 private:
  std::vector<std::filesystem::path> preferred_dirs_;
};

}  // namespace drive_core::mount
