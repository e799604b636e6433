/*
 * Runs a program to its end with piped input and output, and supplies the temporary directory and
 * environment that tests give it. RunProcess forks, then one poll loop feeds standard input,
 * collects both outputs and sends the optional signal, so neither side blocks the other on a full
 * pipe. The loop lasts until both outputs are closed or the timeout passes, and the child is
 * reaped after it.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace pelk::testing {

ExecArgs::ExecArgs(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // These pointers refer into env_strings, so they are taken only after the last string is added;
  // a growing vector would move the strings and leave them dangling.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
}

ProcessResult RunProcess(const ProcessSpec& launch) {
  int in[2], out[2], err[2], wake[2];
  // Close-on-exec keeps the pipe ends out of the new program. The copies that dup2 makes on 0, 1
  // and 2 do not inherit the flag and stay open.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(wake, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  ExecArgs exec_args(launch.argv, launch.env);

  pid_t pid = fork();
  if (pid == 0) {
    if (launch.stdin_data) {
      dup2(in[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(127);
    execve(exec_args.argv[0], exec_args.argv.data(), exec_args.envp.data());
    _exit(127);
  }
  // The parent must drop the child's ends, or its own copies of the write ends would keep the
  // outputs from ever reaching end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  ProcessResult r;
  std::string pending = launch.stdin_data.value_or("");
  int in_fd = in[1];
  if (pending.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of a large input could wait on a child that is itself waiting for its
    // output to be read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  // A child that exits without reading its input then makes write fail with EPIPE instead of
  // killing the test. The setting applies to the whole test process and is not restored.
  signal(SIGPIPE, SIG_IGN);

  // The test's own event, if any, pokes the loop through a pipe. The child is
  // reaped only after the loop, so its pid cannot be reused before a signal.
  std::stop_source outputs_closed;
  std::thread watcher;
  if (launch.signal_when) {
    watcher = std::thread([&launch, token = outputs_closed.get_token(), poke = wake[1]] {
      if (launch.signal_when(token)) {
        [[maybe_unused]] ssize_t n = write(poke, "!", 1);
      }
    });
  }
  auto send_signal = [&] {
    if (r.signalled) return;
    kill(pid, launch.signal);
    r.signalled = true;
  };

  const auto deadline = std::chrono::steady_clock::now() + launch.timeout;
  int open_outputs = 2;
  while (open_outputs > 0) {
    // Rounded up, so 0.4 ms left becomes a wait of 1 ms and does not count as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[4] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {wake[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(fds, in_fd >= 0 ? 4 : 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::string& text = i == 0 ? r.out : r.err;
        text.append(buf, static_cast<std::size_t>(n));
        const Output which = i == 0 ? Output::kOut : Output::kErr;
        // The search covers all text collected so far, so a marker split between two reads is
        // still found.
        if (!launch.signal_marker.empty() && which == launch.signal_output &&
            text.find(launch.signal_marker) != std::string::npos) {
          send_signal();
        }
      } else {
        // The descriptor becomes -1, which poll ignores and the cleanup below skips.
        close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (fds[2].revents & POLLIN) {
      char byte;
      [[maybe_unused]] ssize_t n = read(wake[0], &byte, 1);
      send_signal();
    }
    if (in_fd >= 0 && (fds[3].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in_fd, pending.data(), pending.size());
      if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
      if (n < 0 || pending.empty()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  // The watcher must be joined before the wake pipe is closed, since it may still write to it, and
  // it also refers to `launch`.
  outputs_closed.request_stop();
  if (watcher.joinable()) watcher.join();
  for (int fd : {out[0], err[0], in_fd, wake[0], wake[1]}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by SIGINT, signal 2, gives 130, as in a shell.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string PelkBinary() { return PELK_BINARY; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pelk-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::map<std::string, std::string> PelkEnv(const std::string& home, const std::string& base_url) {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"LANG", "C"},
      {"TERM", "dumb"},
      // The update check of the line mode and the doctor must not reach the
      // build's real release host from a test: its connection is refused.
      {"HTTPS_PROXY", "http://127.0.0.1:1"},
  };
  if (!base_url.empty()) {
    env["PELK_BASE_URL"] = base_url;
    env["PELK_API_KEY"] = "test-key";
  }
  return env;
}

}  // namespace pelk::testing
