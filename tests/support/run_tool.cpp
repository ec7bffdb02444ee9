#include "tests/support/run_tool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <sched.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

ToolCommand &toolCommand() {
  static ToolCommand command;
  return command;
}

std::string shownPath(const std::filesystem::path &path) {
  std::string text = path.string();
  if (!toolCommand().windowsPaths)
    return text;
  std::replace(text.begin(), text.end(), '/', '\\');
  return "Z:" + text;
}

char toolSeparator() { return toolCommand().windowsPaths ? '\\' : '/'; }

void restoreDefaultSignals() {
  // Dispositions set to "ignore" survive exec; handlers do not, but this
  // process (gtest) may block signals, and a blocked mask survives too.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP)
      std::signal(signal, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

// Takes root's file rights from the bounding set, so that a program this
// process execs as root starts without them. False if that is not allowed.
bool dropRootFileRights() {
  return prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
         prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

} // namespace

bool permissionsCanStopTheTool() {
  if (geteuid() != 0)
    return true;
  if (toolCommand().windowsPaths)
    return false;
  const pid_t pid = fork();
  if (pid == 0)
    _exit(dropRootFileRights() ? 0 : 1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

StartedTool startCommand(const std::vector<std::string> &command, const RunOptions &options) {
  std::vector<std::string> words = command;
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  int out[2];
  int in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    restoreDefaultSignals();
    setsid();
    dup2(out[1], STDOUT_FILENO);
    dup2(in[0], STDIN_FILENO);
    if (toolCommand().windowsPaths) {
      // Every process Wine starts keeps its standard error, the services it
      // may start on the way included; they would hold the test's output
      // open long after the tool has ended.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
    }
    if (options.errorFile) {
      const int error = open(options.errorFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (error < 0 || dup2(error, STDERR_FILENO) < 0)
        _exit(127);
    }
    if (options.outputFile) {
      const int output = open(options.outputFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (output < 0 || dup2(output, STDOUT_FILENO) < 0)
        _exit(127);
      close(output);
    }
    if (options.workingDirectory && chdir(options.workingDirectory->c_str()) != 0)
      _exit(127);
    for (const std::string &variable : options.environment)
      putenv(const_cast<char *>(variable.c_str()));
    if (options.fileSizeLimit) {
      // Windows has no file size limit: for a Windows tool the limit only
      // stands in for a full disk, and must not end Wine with SIGXFSZ, which
      // Windows never sends.
      if (toolCommand().windowsPaths)
        std::signal(SIGXFSZ, SIG_IGN);
      // The ThreadSanitizer runtime writes a 512 KiB file into TMPDIR as the
      // process starts, before the tool runs, and a smaller limit would end
      // it there. Its build names a missing folder here, which makes the
      // runtime do without that file; the tool itself reads no TMPDIR.
      if (const char *folder = std::getenv("ZARNIK_SANITIZER_TMPDIR"))
        setenv("TMPDIR", folder, 1);
      rlimit limit{static_cast<rlim_t>(*options.fileSizeLimit),
                   static_cast<rlim_t>(*options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.withoutRootFileRights && geteuid() == 0 && !dropRootFileRights())
      _exit(126);
    if (options.processor) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(static_cast<std::size_t>(*options.processor), &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0)
        _exit(127);
    }
    if (options.openFileLimit) {
      // Whatever this process holds open stays out of the tool's count.
      close_range(STDERR_FILENO + 1, ~0u, 0);
      const rlimit limit{*options.openFileLimit, *options.openFileLimit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        _exit(127);
    }
    for (const int stream : options.closedStreams)
      close(stream);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  // The input is small; a tool that never reads it must not stall on it.
  signal(SIGPIPE, SIG_IGN);
  if (!options.input.empty()) {
    const ssize_t put = write(in[1], options.input.data(), options.input.size());
    (void)put;
  }
  close(in[1]);
  return {.pid = pid, .output = out[0]};
}

} // namespace

StartedTool startTool(const std::vector<std::string> &args, const RunOptions &options) {
  std::vector<std::string> words = toolCommand().launcher;
  words.push_back(toolCommand().tool);
  words.insert(words.end(), args.begin(), args.end());
  return startCommand(words, options);
}

RunResult finishTool(StartedTool &started) {
  RunResult result;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(started.output, buffer, sizeof buffer);
    if (got > 0) {
      result.output.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR)
      continue;
    break;
  }
  close(started.output);
  started.output = -1;
  result.rawOutput = result.output;
  result.output = linesOf(std::move(result.output));
  int status = 0;
  while (waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
  }
  started.pid = -1;
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

bool endsWithin(const StartedTool &tool, int milliseconds) {
  for (int waited = 0;; waited += 5) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(tool.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0)
      return true;
    if (waited >= milliseconds)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool appearsWithin(const std::filesystem::path &path, int milliseconds) {
  for (int waited = 0; waited < milliseconds; waited += 5) {
    if (std::filesystem::exists(path))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::filesystem::exists(path);
}

std::string linesOf(std::string text) {
  if (!toolCommand().windowsPaths)
    return text;
  std::string lines;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      continue;
    lines.push_back(text[i]);
  }
  return lines;
}

RunResult runTool(const std::vector<std::string> &args, const RunOptions &options) {
  StartedTool started = startTool(args, options);
  return finishTool(started);
}

RunResult runCommand(const std::vector<std::string> &words, const RunOptions &options) {
  StartedTool started = startCommand(words, options);
  return finishTool(started);
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zarnik-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void writeFile(const std::filesystem::path &path, const std::string &bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("can't write " + path.string());
}

void writeFile(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes) {
  writeFile(path, std::string(bytes.begin(), bytes.end()));
}

std::string readFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    throw std::runtime_error("can't read " + path.string());
  // In one read: the tests read archives of a megabyte hundreds of times.
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    throw std::runtime_error("can't read " + path.string());
  return bytes;
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path &path) {
  const std::string text = readFile(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<std::string> listTree(const std::filesystem::path &root) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(root))
    return names;
  for (const auto &item : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = std::filesystem::relative(item.path(), root).generic_string();
    if (item.is_directory())
      name += '/';
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> treeContents(const std::filesystem::path &root,
                                                const std::filesystem::path &except) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (!except.empty() && it->path() == except) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = fs::relative(it->path(), root).generic_string();
    tree[name] = it->is_directory()      ? std::string("<folder>")
                 : it->is_regular_file() ? readFile(it->path())
                                         : std::string("<other>");
  }
  return tree;
}

int firstUsableProcessor(unsigned &count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  count = 0;
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return -1;
  count = static_cast<unsigned>(CPU_COUNT(&set));
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set))
      return static_cast<int>(cpu);
  return -1;
}

} // namespace testing_support
