/*
 * Starts programs with posix_spawn and feeds both of their output pipes through one poll loop, so
 * that neither pipe can fill up and stall the child. It then reaps the child and records its exit
 * status or signal. The sandbox reuses collect_output to read its own two pipes; tool_path,
 * TempDir and the whole-file helpers give tests paths and files to hand to the programs.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "gtest/gtest.h"

extern char **environ;

namespace partkit_test {

bool collect_output(pid_t pid, int first_fd, int second_fd,
                    std::string *first, std::string *second,
                    int timeout_seconds) {
  struct pollfd fds[2] = {{first_fd, POLLIN, 0}, {second_fd, POLLIN, 0}};
  std::string *sinks[2] = {first, second};
  bool in_time = true;
  int open_count = 2;
  // The deadline is kept in whole seconds; with a 120-second timeout and 30 seconds gone, left is
  // 90 and poll waits at most 90000 ms.
  time_t deadline = time(nullptr) + timeout_seconds;
  while (open_count > 0) {
    int left = static_cast<int>(deadline - time(nullptr));
    if (left <= 0) {
      in_time = false;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, left * 1000) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; i++) {
      // End of file or an error shows up as readable or hung up; read then returns 0 or fails, and
      // the descriptor is closed and set to -1, which poll skips.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
          open_count--;
        }
      }
    }
  }
  for (auto &f : fds) {
    if (f.fd >= 0) {
      close(f.fd);
    }
  }
  return in_time;
}

ProcessResult run_process(const std::vector<std::string> &argv,
                          int timeout_seconds) {
  ProcessResult result;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these pipe ends out of the child; the dup2 copies onto 1 and 2 are not
  // close-on-exec, so they survive the exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char *> args;
  const char *wrapper = getenv("PARTKIT_TOOL_WRAPPER");
  // tool_path("") is the build's directory with a trailing slash, so only programs under it are
  // wrapped; the wrapper becomes args[0] and receives the original argv after it.
  if (wrapper != nullptr && *wrapper != '\0' &&
      argv[0].rfind(tool_path(""), 0) == 0) {
    args.push_back(const_cast<char *>(wrapper));
  }
  for (const auto &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn does no path search, so argv[0] must be a path; it returns an error number instead
  // of setting errno.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write ends now, because otherwise the reads below would never see end of
  // file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << strerror(rc);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  result.timed_out = !collect_output(pid, out_pipe[0], err_pipe[0], &result.out,
                                     &result.err, timeout_seconds);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}

std::string tool_path(const std::string &name) {
  return std::string(PARTKIT_BIN_DIR) + "/" + name;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/partkit-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::vector<unsigned char> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path,
                const std::vector<unsigned char> &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()),
            static_cast<std::streamsize>(data.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

}  // namespace partkit_test
