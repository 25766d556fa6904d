// The browser's side of the native-messaging pipes, for measuring: a child process on two pipes, frames
// written and read back as raw bytes. Nothing is parsed or polled between trips, so that a raw echo (cat)
// driven by the same code is the true lower bound of a round trip.
#pragma once

#include "../kr-host/tests/frame_pipe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace kr::bench {

using test::frame_bytes;

class PipeChild {
 public:
  explicit PipeChild(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  PipeChild(const PipeChild&) = delete;
  PipeChild& operator=(const PipeChild&) = delete;
  ~PipeChild() {
    if (pid_ > 0) finish();
  }

  pid_t pid() const { return pid_; }

  // One frame out and one back. A frame larger than a pipe holds is written from a second thread, since an
  // echo starts answering before the frame is whole.
  bool round_trip(std::string_view frame) {
    if (frame.size() <= 16 * 1024) return write_all(frame) && read_frame();
    bool sent = false;
    std::thread writer([&] { sent = write_all(frame); });
    const bool answered = read_frame();
    writer.join();
    return sent && answered;
  }

  std::string_view last_payload() const { return payload_; }

  // Closes the child's input, drains its output and reaps it: the CPU seconds it used, user and system.
  double finish() {
    ::close(to_);
    char sink[65536];
    while (::read(from_, sink, sizeof sink) > 0) {
    }
    ::close(from_);
    int status = 0;
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    pid_ = -1;
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  }

 private:
  bool write_all(std::string_view bytes) { return test::write_bytes(to_, bytes); }

  bool read_exact(char* out, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::read(from_, out, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool read_frame() {
    unsigned char header[4];
    if (!read_exact(reinterpret_cast<char*>(header), 4)) return false;
    const std::uint32_t n = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                            std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
    payload_.resize(n);
    return read_exact(payload_.data(), n);
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string payload_;
};

// A /proc/<pid>/status field in KiB.
inline long proc_status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// CPU time of every thread of a live process so far, in seconds (scheduler accounting, nanoseconds).
inline double proc_cpu_seconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  double total = 0;
  std::vector<std::string> ids;
  if (auto* dir = ::opendir(tasks.c_str())) {
    while (auto* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ids.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  for (const auto& id : ids) {
    std::ifstream schedstat(tasks + id + "/schedstat");
    double on_cpu_ns = 0;
    if (schedstat >> on_cpu_ns) total += on_cpu_ns * 1e-9;
  }
  return total;
}

struct TripStats {
  double mean = 0;
  double median = 0;
  double p99 = 0;
};

inline TripStats trip_stats(std::vector<double> values) {
  TripStats s;
  if (values.empty()) return s;
  double sum = 0;
  for (double v : values) sum += v;
  s.mean = sum / static_cast<double>(values.size());
  std::sort(values.begin(), values.end());
  s.median = values[values.size() / 2];
  s.p99 = values[values.size() * 99 / 100];
  return s;
}

inline double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace kr::bench
