// The built program run as the browser runs it: a child process with its standard input and output on
// pipes, arguments and environment chosen by the test. Unless the test gives an environment, the program gets
// a sandboxed one: its own home, XDG and temporary folders (removed with the process object) and no session
// bus but one the test made itself, so no test ever reads or writes the developer's files or keyring.
//
// With KR_TEST_ON_WINE set (by the tests' second registration, when the Windows build is there), the program
// under test is the Windows build's, run under Wine in that build's prefix, and the keys the tests store or
// read are those of Wine's credential store.
#pragma once

#include "../frame_pipe.hpp"
#include "../temp_folder.hpp"
#include "ports/secret_store.hpp"
#include "vault.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kr::test {

// A JSON literal of the test itself: unreadable is a fault of the test.
inline Json json(std::string_view text) {
  auto value = read_json(text);
  if (!value) std::abort();
  return std::move(*value);
}

// A text put inside a double-quoted script string of a page.
inline std::string escaped_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

inline constexpr const char* kAllowedOrigin = "chrome-extension://mgkcnjpaofhdiebklgmcpanjofkhdiem/";

#ifndef KR_WINDOWS_BUILD_DIR
#define KR_WINDOWS_BUILD_DIR ""
#endif

// Whether the program under test is the Windows build's, under Wine.
inline bool on_wine() {
  return std::getenv("KR_TEST_ON_WINE") != nullptr;
}

// Runs a Windows program of that build: scripts/test/wine-prefix, its prefix, "run".
inline std::vector<std::string> wine_launcher() {
  const std::string build = KR_WINDOWS_BUILD_DIR;
  return {KR_SCRIPTS_DIR "/test/wine-prefix", build + "/wine", "run"};
}

// What a Wine program needs of the environment: the tools of its launcher (which keeps Wine's temporary
// folder, where the server's socket is, in the prefix). Inside the provider sandbox, the test authority,
// which Windows' roots cannot be replaced by.
inline std::vector<std::string> wine_environment() {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  if (const char* authority = std::getenv("KR_PROVIDER_CA"))
    env.push_back(std::string("KR_TEST_CA_FILE=Z:") + authority);
  return env;
}

// Runs a test tool of the Windows build under Wine with the environment's `additions`; its standard output
// when it ended with 0.
inline std::optional<std::string> run_windows_tool(std::string_view tool,
                                                   const std::vector<std::string>& tool_args,
                                                   const std::vector<std::string>& additions = {}) {
  std::vector<std::string> args = wine_launcher();
  args.push_back(std::string(KR_WINDOWS_BUILD_DIR) + "/kr-host/" + std::string(tool));
  args.insert(args.end(), tool_args.begin(), tool_args.end());
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = wine_environment();
  env.insert(env.end(), additions.begin(), additions.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Read until the tool has ended, not until the pipe closes: a process it leaves behind (a detached shell)
  // holds Wine's copy of the pipe open.
  std::string text;
  int status = 0;
  bool ended = spawned != 0;
  while (!ended) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    pollfd readable{out[0], POLLIN, 0};
    while (::poll(&readable, 1, ended ? 0 : 50) > 0 && (readable.revents & POLLIN) != 0) {
      char buffer[4096];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(out[0]);
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// The display name the program's hello reports for its credential store.
inline std::string secret_store_name() {
  return on_wine() ? "Gestionnaire d’identification Windows" : "Trousseau de clés du système";
}

// The Windows program's vault under Wine, through kr_vault_tool of the Windows build.
class WineVault final : public SecretStore {
 public:
  std::optional<std::string> get(std::string_view provider_id) override {
    const std::optional<std::string> out = run({"get", std::string(provider_id)});
    if (!out || out->starts_with("-")) return std::nullopt;
    std::string key;
    for (std::size_t i = 0; i + 1 < out->size() && std::isxdigit(static_cast<unsigned char>((*out)[i]));
         i += 2)
      key += static_cast<char>(std::stoi(out->substr(i, 2), nullptr, 16));
    return key;
  }
  Result<void> set(std::string_view provider_id, std::string_view secret) override {
    std::string hex;
    for (const char c : secret) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
      hex += digits;
    }
    if (!run({"set", std::string(provider_id), hex})) return std::unexpected("kr_vault_tool set failed");
    return {};
  }
  Result<void> erase(std::string_view provider_id) override {
    if (!run({"erase", std::string(provider_id)})) return std::unexpected("kr_vault_tool erase failed");
    return {};
  }

 private:
  static std::optional<std::string> run(const std::vector<std::string>& tool_args) {
    return run_windows_tool("kr_vault_tool.exe", tool_args);
  }
};

// The credential store that the program under test reads.
inline std::shared_ptr<SecretStore> core_secret_store() {
  if (on_wine()) return std::make_shared<WineVault>();
  return build_secret_store().store;
}

// Whether a sandboxed program may reach the session bus of the test: only a bus that the test started
// itself (scripts/test/with-keyring marks its bus with KR_TEST_KEYRING).
enum class SessionBus { kNone, kTestsOwn };

// The environment of a sandboxed program, its folders under `root`.
inline std::vector<std::string> sandbox_environment(const std::filesystem::path& root, SessionBus bus,
                                                    const std::vector<std::string>& added = {}) {
  for (const char* sub : {"home", "config", "data", "cache", "state", "run", "tmp"})
    std::filesystem::create_directories(root / sub);
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  std::vector<std::string> env = {
      "HOME=" + (root / "home").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_STATE_HOME=" + (root / "state").string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "TMPDIR=" + (root / "tmp").string(),
      "PATH=/usr/bin:/bin",
      "LANG=C.UTF-8",
  };
  // No bus at all unless the test's own: an address naming no socket keeps GLib from looking elsewhere.
  std::string bus_address = "unix:path=" + (root / "run/no-bus").string();
  if (bus == SessionBus::kTestsOwn) {
    const char* own = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (std::getenv("KR_TEST_KEYRING") == nullptr || own == nullptr) {
      std::fprintf(stderr, "host_process: this test must run on its own session bus (with-keyring)\n");
      std::abort();
    }
    bus_address = own;
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
  for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(passed)) env.push_back(std::string(passed) + "=" + value);
  }
  env.insert(env.end(), added.begin(), added.end());
  return env;
}

class HostProcess {
 public:
  // Starts `program` with `args`; `env` replaces the sandboxed environment when given, `added` ("NAME=value")
  // adds to it.
  HostProcess(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>* env = nullptr, SessionBus bus = SessionBus::kNone,
              const std::vector<std::string>& added = {}) {
    std::vector<std::string> sandboxed;
    if (env == nullptr) {
      sandbox_.emplace("kr-host-process");
      sandboxed = sandbox_environment(sandbox_->path(), bus, added);
      env = &sandboxed;
    }
    std::vector<std::string> command{program};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<std::string> wine_env;
    if (on_wine() && program == KR_CORE_BINARY) {
      command = wine_launcher();
      command.push_back(std::string(KR_WINDOWS_BUILD_DIR) + "/kr-host/kestrova-core.exe");
      command.insert(command.end(), args.begin(), args.end());
      wine_env = *env;
      std::erase_if(wine_env, [](const std::string& e) { return e.starts_with("PATH="); });
      for (auto& e : wine_environment()) wine_env.push_back(std::move(e));
      env = &wine_env;
    }
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }

  ~HostProcess() {
    close_stdin();
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
    ::close(stderr_);
  }

  pid_t pid() const { return pid_; }
  bool send_raw(std::string_view bytes) { return write_bytes(stdin_, bytes); }
  bool send(std::string_view json) { return send_raw(frame_bytes(json)); }
  // False when the program has not taken every byte within `wait`.
  bool send_raw_within(std::string_view bytes, std::chrono::milliseconds wait) {
    return write_bytes_before(stdin_, bytes, std::chrono::steady_clock::now() + wait);
  }
  std::optional<Json> read_frame(std::chrono::milliseconds wait = kReplyWait) {
    return read_frame_from(stdout_, wait);
  }
  std::string reply() {
    auto frame = read_frame();
    return frame ? write_json(*frame) : "<none>";
  }
  bool output_ends() { return test::output_ends(stdout_); }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The exit code, or -1 when the process did not end within `wait` (or died by a signal).
  int wait_exit(std::chrono::milliseconds wait = kReplyWait) {
    if (exit_code_) return *exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return *exit_code_;
      }
      ::usleep(2000);
    }
    return -1;
  }

  std::string stderr_text() {
    std::string text;
    char buffer[4096];
    pollfd p{stderr_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(stderr_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::optional<int> exit_code_;
  std::optional<TempFolder> sandbox_;  // declared last: removed after the process is gone
};

// The calling extension as far as the host sees it: sends requests and answers the host's calls meanwhile,
// storage.get and storage.set from an in-memory storage as the browser's storage does. Every frame the host
// sends is kept.
class FakeExtension {
 public:
  explicit FakeExtension(HostProcess& host) : host_(host) {}

  JsonObject storage;
  // Host call operation -> error text answered instead of serving the call.
  std::map<std::string, std::string> refusals;
  // The error text answered to one call (its operation and data), when it gives one; before `refusals`.
  std::function<std::optional<std::string>(const std::string& op, const Json& data)> refusal_of;
  // Whether a call is left unanswered, as by an extension that goes away meanwhile.
  std::function<bool(const std::string& op, const Json& data)> unanswered;
  // Plays the marketplace for vinted.fetch: the call's data {url, method, headers, body} -> the answer's
  // data {status, headers, body}, or an error text.
  std::function<Result<Json>(const Json&)> marketplace;
  // The text of an answer to a host call (its operation), as it goes to the host: a frame no JSON value
  // writes, such as one holding a key twice.
  std::function<std::string(const std::string& op, std::string text)> answer_text;
  // image.fetch: link -> {mime, base64}; other links are answered with status 404.
  std::map<std::string, std::pair<std::string, std::string>> images;
  std::vector<Json> notifications;  // the data of each notify call
  std::vector<Json> host_frames;
  std::vector<std::string> host_calls;  // operations of the host calls served during the last request

  std::int64_t last_id() const { return last_id_; }

  // Serves the host's calls until `done` holds after one of them, or `wait` passes; whether it held.
  template <class Done>
  bool serve_until(Done done, std::chrono::milliseconds wait = kReplyWait) {
    host_calls.clear();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::optional<Json> frame = host_.read_frame(left);
      if (!frame) return done();
      host_frames.push_back(*frame);
      if (member(*frame, "op").is_string()) answer_call(*frame);
    }
    return true;
  }

  // The host's answer to {"id", "op", "data"}, or none when it does not come within `wait`.
  std::optional<Json> request(std::string_view op, Json data, std::chrono::milliseconds wait = kReplyWait) {
    const std::int64_t id = ++last_id_;
    host_calls.clear();
    if (!host_.send(write_json(JsonObject{{"id", id}, {"op", op}, {"data", std::move(data)}})))
      return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::optional<Json> frame = host_.read_frame(left);
      if (!frame) return std::nullopt;
      host_frames.push_back(*frame);
      const Json& re = member(*frame, "re");
      if (re.is_int64() && re.get_int64() == id) return frame;
      if (member(*frame, "op").is_string()) answer_call(*frame);
    }
  }

 private:
  void answer_call(const Json& call) {
    const std::string op(member(call, "op").get_string());
    host_calls.push_back(op);
    JsonObject answer{{"re", member(call, "id")}};
    const Json& data = member(call, "data");
    if (unanswered && unanswered(op, data)) return;
    std::optional<std::string> refused = refusal_of ? refusal_of(op, data) : std::nullopt;
    if (auto refusal = refusals.find(op); !refused && refusal != refusals.end()) refused = refusal->second;
    if (refused) {
      answer["ok"] = false;
      answer["error"] = std::move(*refused);
    } else if (op == "vinted.fetch" && marketplace) {
      Result<Json> answered = marketplace(data);
      answer["ok"] = answered.has_value();
      if (answered) {
        answer["data"] = std::move(*answered);
      } else {
        answer["error"] = answered.error();
      }
    } else if (op == "storage.get") {
      JsonObject values;
      if (const Json& defaults = member(data, "defaults"); defaults.is_object()) {
        for (const auto& item : defaults.get_object()) {
          const Json* stored = storage.if_contains(item.key());
          values[item.key()] = stored != nullptr ? *stored : item.value();
        }
      }
      answer["ok"] = true;
      answer["data"] = JsonObject{{"values", std::move(values)}};
    } else if (op == "storage.set") {
      if (const Json& patch = member(data, "patch"); patch.is_object()) {
        for (const auto& item : patch.get_object()) storage[item.key()] = item.value();
      }
      answer["ok"] = true;
      answer["data"] = JsonObject{};
    } else if (op == "image.fetch") {
      const Json& url = member(data, "url");
      auto image = url.is_string() ? images.find(std::string(url.get_string())) : images.end();
      answer["ok"] = true;
      if (image == images.end()) {
        answer["data"] = JsonObject{{"mime", ""}, {"base64", ""}, {"status", 404}};
      } else {
        answer["data"] =
            JsonObject{{"mime", image->second.first}, {"base64", image->second.second}, {"status", 200}};
      }
    } else if (op == "notify") {
      notifications.push_back(data);
      answer["ok"] = true;
      answer["data"] = JsonObject{};
    } else {
      answer["ok"] = false;
      answer["error"] = "opération non prise en charge par ce test : " + op;
    }
    std::string text = write_json(answer);
    if (answer_text) text = answer_text(op, std::move(text));
    if (!host_.send(text)) std::abort();
  }

  HostProcess& host_;
  std::int64_t last_id_ = 0;
};

}  // namespace kr::test
