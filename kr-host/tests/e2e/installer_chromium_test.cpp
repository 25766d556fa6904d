// The installed host as a real browser starts it: the program installs itself into a temporary home, then
// Debian's Chromium runs headless on exactly the profile folder the installer wrote into, with a test
// extension whose service worker pings the host through chrome.runtime.sendNativeMessage and posts the
// answer (or the browser's error) to a loopback server of this test.
//
// The extension's id comes from the public key in its manifest (the first 32 hex digits of the key's
// SHA-256, written with the letters a to p); CMake computes it from the same key file. The test runs only in
// a build whose allow-list holds that id (-DKR_EXTRA_EXTENSION_ID=<id>), where chromium is installed, and
// once the program answers ping as a native-messaging host; otherwise it is skipped and says why.
#include "../temp_folder.hpp"
#include "allow_list.hpp"
#include "base/js.hpp"
#include "platform/linux/linux_setup_platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace kr {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTestExtensionId = KR_TEST_EXTENSION_ID;
// A safety net against a browser that never calls back, not a measure of speed.
constexpr int kResultWaitMs = 60'000;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

struct Spawn {
  std::vector<std::string> args;
  std::vector<std::string> env;
  int stdin_fd = -1;   // -1: /dev/null
  int stdout_fd = -1;  // -1: /dev/null
  fs::path log;        // standard error, when set
  bool own_group = false;
};

pid_t spawn(Spawn s) {
  std::vector<char*> argv, envp;
  for (std::string& a : s.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : s.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (s.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, s.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (s.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, s.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (!s.log.empty())
    posix_spawn_file_actions_addopen(&actions, 2, s.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (s.own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether the program, started as the browser starts it, answers a ping frame.
// Accepts one request on 127.0.0.1 and gives its body.
class LoopbackServer {
 public:
  LoopbackServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~LoopbackServer() { ::close(fd_); }
  int port() const { return port_; }

  std::optional<std::string> receive_body() {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, kResultWaitMs) != 1) return std::nullopt;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return std::nullopt;
    std::string request;
    std::optional<std::string> body;
    char buffer[4096];
    while (!body) {
      pollfd readable{client, POLLIN, 0};
      if (::poll(&readable, 1, kResultWaitMs) != 1) break;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      const std::size_t head_end = request.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::string head = request.substr(0, head_end);
      std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::size_t at = head.find("content-length:");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
      if (request.size() >= head_end + 4 + length) body = request.substr(head_end + 4, length);
    }
    const std::string_view answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)!::write(client, answer.data(), answer.size());
    ::close(client);
    return body;
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST(InstallerChromium, AnExtensionReachesTheInstalledHost) {
  const std::optional<fs::path> chromium = find_on_path("chromium", "/usr/bin:/bin");
  ASSERT_TRUE(chromium)
      << "chromium is not installed (scripts/install-deps --test installs the Debian package)";
  const std::vector<std::string> ids = allowed_extension_ids();
  if (std::ranges::find(ids, kTestExtensionId) == ids.end()) {
    GTEST_SKIP()
        << "this build does not allow the test extension: configure with -DKR_ALLOW_TEST_EXTENSION=ON";
  }

  // Everything the installer and the browser write lands here, the browser's own temporary files included.
  const test::TempFolder folder("kr-installer-chromium");
  const fs::path& root = folder.path();
  const fs::path home = root / "home";
  for (const char* sub : {"home", "tmp", "cache", "data", "run"}) fs::create_directories(root / sub);
  fs::permissions(root / "run", fs::perms::owner_all);

  const std::vector<std::string> env = {"HOME=" + home.string(),
                                        "PATH=/usr/bin:/bin",
                                        "TMPDIR=" + (root / "tmp").string(),
                                        "XDG_CACHE_HOME=" + (root / "cache").string(),
                                        "XDG_DATA_HOME=" + (root / "data").string(),
                                        "XDG_RUNTIME_DIR=" + (root / "run").string()};
  Spawn installer;
  installer.args = {KR_CORE_BINARY, "--quiet"};
  installer.env = env;
  ASSERT_EQ(wait_for(spawn(std::move(installer))), 0);
  const fs::path profile = home / ".config/chromium";
  ASSERT_TRUE(fs::exists(profile / "NativeMessagingHosts/com.kestrova.core.json"));

  LoopbackServer server;
  ASSERT_NE(server.port(), 0);
  const fs::path extension = root / "extension";
  fs::create_directories(extension);
  write(extension / "manifest.json",
        R"({"manifest_version": 3, "name": "Kestrova host test", "version": "1", "key": ")" +
            base64(read(KR_TEST_EXTENSION_KEY)) +
            R"(", "permissions": ["nativeMessaging"], "host_permissions": ["http://127.0.0.1/*"],)"
            R"( "background": {"service_worker": "worker.js"}})");
  write(extension / "worker.js", R"(async function report(body) {
  const { port } = await (await fetch(chrome.runtime.getURL("port.json"))).json();
  await fetch(`http://127.0.0.1:${port}/result`, { method: "POST", body: JSON.stringify(body) });
}
chrome.runtime.sendNativeMessage("com.kestrova.core", { op: "ping", id: 1 }, (reply) => {
  const error = chrome.runtime.lastError;
  report(error ? { error: error.message } : { reply });
});
)");
  write(extension / "port.json", "{\"port\": " + std::to_string(server.port()) + "}");

  // The browser's helpers and the host it starts become ours when orphaned, so that all are waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Spawn headless;
  headless.args = {chromium->string(),
                   "--headless=new",
                   "--no-sandbox",
                   "--disable-gpu",
                   "--disable-quic",
                   "--no-first-run",
                   "--disable-background-networking",
                   "--disable-component-update",
                   "--disable-sync",
                   "--user-data-dir=" + profile.string(),
                   "--load-extension=" + extension.string(),
                   "about:blank"};
  headless.env = env;
  headless.log = root / "chromium.log";
  headless.own_group = true;
  const pid_t browser = spawn(std::move(headless));
  ASSERT_GT(browser, 0);
  const std::optional<std::string> body = server.receive_body();
  ::kill(-browser, SIGTERM);
  for (int status = 0; ::waitpid(-1, &status, 0) > 0 || errno == EINTR;) {
  }
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);

  ASSERT_TRUE(body) << "no answer from the extension; browser log:\n" << read(root / "chromium.log");
  const Result<Json> result = read_json(*body);
  ASSERT_TRUE(result) << *body;
  const Json& reply = member(*result, "reply");
  EXPECT_EQ(json_integer(member(reply, "re")), 1) << *body;
  EXPECT_EQ(member(reply, "ok"), Json(true)) << *body;
  EXPECT_EQ(member(reply, "data"), Json(JsonObject())) << *body;
}

}  // namespace
}  // namespace kr
