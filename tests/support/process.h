// Runs a program as a child process and collects its exit status, standard
// output and standard error, for tests that treat the tools as processes.
#ifndef PARTKIT_TESTS_SUPPORT_PROCESS_H_
#define PARTKIT_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace partkit_test {

struct ProcessResult {
  int status = -1;       // exit status when the child exited, else -1
  int signal = 0;        // the signal that ended the child, else 0
  bool timed_out = false;
  std::string out;
  std::string err;
};

// run_process runs argv[0] (a path) with the arguments argv[1..] and an
// empty standard input.  The child is killed after timeout_seconds.  When
// the environment variable PARTKIT_TOOL_WRAPPER names a program and argv[0]
// is a program of the build (under PARTKIT_BIN_DIR), the wrapper is run
// instead with argv as its arguments: make check-valgrind runs the tools
// under scripts/valgrind-tool.sh this way.
ProcessResult run_process(const std::vector<std::string> &argv,
                          int timeout_seconds = 120);

// collect_output reads |first_fd| into |*first| and |second_fd| into
// |*second| until both reach end of file, then closes both.  After
// |timeout_seconds| it kills |pid| with SIGKILL and returns false.
bool collect_output(pid_t pid, int first_fd, int second_fd,
                    std::string *first, std::string *second,
                    int timeout_seconds);

// tool_path names a program of the build: PARTKIT_BIN_DIR/name.
std::string tool_path(const std::string &name);

// TempDir makes a fresh directory under /tmp and removes it with all it
// holds when it goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers; they fail the current test on error.
std::vector<unsigned char> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<unsigned char> &data);

}  // namespace partkit_test

#endif  // PARTKIT_TESTS_SUPPORT_PROCESS_H_
