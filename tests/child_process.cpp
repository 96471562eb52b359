// The tests' child processes, on POSIX: fork, exec, pipes read with poll().
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "test_support.h"

namespace vorrel::testing {
namespace {

// The test's environment with `settings` (NAME=VALUE) put in, each replacing a
// variable of its name; made before the fork, since the child may only exec.
std::vector<std::string> childEnvironment(const std::vector<std::string>& settings) {
  std::vector<std::string> environment;
  // A setting without an equals sign is its own name, since substr() up to npos takes the whole
  // text.
  const auto nameOf = [](const std::string& setting) {
    return setting.substr(0, setting.find('='));
  };
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string text = *variable;
    const bool replaced =
        std::any_of(settings.begin(), settings.end(),
                    [&](const std::string& setting) { return nameOf(setting) == nameOf(text); });
    if (!replaced) environment.push_back(text);
  }
  environment.insert(environment.end(), settings.begin(), settings.end());
  return environment;
}

// Runs in the forked child and never returns. The parent sees a failure here only as an exit
// status: 126 when the folder or a limit cannot be set, 127 when the program cannot be executed.
[[noreturn]] void execChild(const std::vector<std::string>& argv, const ChildOptions& options,
                            const std::vector<std::string>& environment, int outFd, int errFd) {
  const int devNull = ::open("/dev/null", O_RDONLY);
  ::dup2(devNull, 0);
  // The file takes the pipe's place as standard output, so the parent reads an empty stream. It is
  // opened before chdir(), so a relative name counts from the test's own folder.
  if (!options.stdoutFile.empty()) {
    outFd = ::open(options.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  ::dup2(outFd, 1);
  ::dup2(errFd, 2);
  if (!options.workingDir.empty() && ::chdir(options.workingDir.c_str()) != 0) ::_exit(126);
  // Zero leaves a limit as inherited. Soft and hard limits are set alike, so an unprivileged
  // program cannot raise its own again.
  const auto limit = [](int resource, uint64_t bytes) {
    const rlimit value{bytes, bytes};
    if (bytes != 0 && ::setrlimit(resource, &value) != 0) ::_exit(126);
  };
  limit(RLIMIT_AS, options.addressSpaceLimit);
  limit(RLIMIT_FSIZE, options.fileSizeLimit);
  limit(RLIMIT_NPROC, options.processLimit);
  limit(RLIMIT_NOFILE, options.openFileLimit);
  // What the program does on these signals must be its own doing, not an
  // inheritance from the test process.
  std::signal(SIGPIPE, SIG_DFL);
  std::signal(SIGXFSZ, SIG_DFL);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> variables;
  for (const std::string& variable : environment)
    variables.push_back(const_cast<char*>(variable.c_str()));
  variables.push_back(nullptr);
  ::execve(args[0], args.data(), variables.data());
  ::_exit(127);
}

}  // namespace

// Both pipes are close-on-exec, but the copies that dup2() makes on 1 and 2 are not, so the
// program keeps just those. The parent must close its write ends, or its reads would never meet
// the end of a stream.
Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const std::vector<std::string> environment = childEnvironment(options.environment);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) execChild(argv, options, environment, outPipe[1], errPipe[1]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (options.stdoutReaderGone) {
    ::close(outFd_);
    outFd_ = -1;
  }
}

Child::~Child() {
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
  // After wait() the id is -1, which kill() would take as every process it may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void Child::signal(int number) const { ::kill(pid_, number); }

// Waits for either stream and reads each at most once, so a child that fills one pipe is not stuck
// while the other is read. False means that both have ended or poll() failed; true does not
// promise new text.
bool Child::readSome() {
  if (outFd_ < 0 && errFd_ < 0) return false;
  // poll() passes over a negative descriptor and leaves its revents 0, so an ended stream needs no
  // case of its own.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) return errno == EINTR;
  const auto take = [](const pollfd& ready, int& fd, std::string& into) {
    if (fd < 0 || ready.revents == 0) return;
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) return;
    if (got <= 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    into.append(buffer, static_cast<size_t>(got));
  };
  take(fds[0], outFd_, out_);
  take(fds[1], errFd_, err_);
  return true;
}

// The whole text so far is searched each time, so a match split between two reads is found.
bool Child::await(const std::string& stream, std::string_view text) {
  while (stream.find(text) == std::string::npos) {
    if (!readSome()) return false;
  }
  return true;
}

// The streams are drained before waitpid(), since a child blocked on a full pipe would never exit.
CommandResult Child::wait() {
  while (readSome()) {
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  CommandResult result;
  // Death by a signal is told as a shell does: SIGKILL, 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = std::move(out_);
  result.err = std::move(err_);
  return result;
}

CommandResult runCommand(const std::vector<std::string>& argv, const ChildOptions& options) {
  return Child(argv, options).wait();
}

std::vector<std::string> vorrelCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv{VORREL_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

CommandResult runVorrel(const std::vector<std::string>& args) {
  return runCommand(vorrelCommand(args));
}

CommandResult runVorrelCheck(const std::vector<std::string>& args) {
  std::vector<std::string> argv{VORREL_CHECK_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv);
}

}  // namespace vorrel::testing
