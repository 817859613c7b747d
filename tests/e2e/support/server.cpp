/*
 * Runs the server binary and other programs as child processes, and gives tests the certificates,
 * requests and checks they need around them. All processes start in spawn(), which controls their
 * environment, working directory and output files. Server::start() waits for the log to say that
 * the server listens, and tries another port if the one it chose was taken. After that running()
 * is where a server's end is noticed and its exit status stored. wait_for_log(), wait_exit() and
 * the destructor build on that stored status, since a process can be collected only once.
 */
#include "support/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/text.hpp"

extern char** environ;

namespace quarn::test {

namespace fs = std::filesystem;

namespace {

// The variables the server reads; a test that wants one passes it in `env`, so that the
// environment of whoever runs the tests cannot change what a test sees.
constexpr const char* kServerVariables[] = {"QUARN_OWNER_HASHES", "PLUGINS_CALLBACK_ADDRESS",
                                            "SERVICES_DOCKER_NETWORK", "INSECURE_NON_TLS",
                                            "QUARN_LOG"};

fs::path temp_base() {
  const char* configured = std::getenv("QUARN_TEST_TMP");
  // A variable that is set but empty counts as unset.
  fs::path base = configured && *configured ? fs::path(configured) : fs::temp_directory_path();
  fs::create_directories(base);
  return base;
}

bool has_arg(const std::vector<std::string>& args, std::initializer_list<const char*> names) {
  for (const auto& arg : args) {
    for (const char* name : names) {
      // Accepts the value as a separate argument or joined by "=": for "--port", both "--port" and
      // "--port=8080" match, but "--ports" does not.
      std::string long_eq = std::string(name) + "=";
      if (arg == name || arg.rfind(long_eq, 0) == 0) return true;
    }
  }
  return false;
}

bool has_env(const Env& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(),
                     [&](const auto& entry) { return entry.first == name; });
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // Follows the shell's convention: a process killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Starts `program` with `args` in `workdir`, standard output and error to the given files.
// Everything the child needs is prepared before fork(): between fork() and exec() only
// async-signal-safe calls run, since the test process may have other threads.
int spawn(const std::string& program, const std::vector<std::string>& args, const Env& env,
          const fs::path& workdir, const fs::path& stdout_path, const fs::path& stderr_path) {
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change from here until the child has been
  // started.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    // An inherited variable that the caller also sets is left out, so the child never gets two
    // entries for one name. The server's variables are removed for every program started here, not
    // just the server.
    bool dropped = std::any_of(std::begin(kServerVariables), std::end(kServerVariables),
                               [&](const char* v) { return name == v; }) ||
                   has_env(env, std::string(name));
    if (!dropped) env_text.emplace_back(text);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string dir = workdir.string();
  std::string out = stdout_path.string();
  std::string err = stderr_path.string();

  // The log files are emptied here, before the child exists, so that a caller waiting for a line
  // can never read one left by an earlier run in the same directory.
  const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A child that reads its standard input gets end of file at once instead of the test runner's
  // terminal.
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // If a file could not be opened, fork() is skipped and the error is thrown below, after the
  // other files are closed.
  pid_t pid = (out_fd < 0 || err_fd < 0 || null_fd < 0) ? -1 : fork();
  // Saved because the close() calls below may change errno before the message is made.
  const int fork_errno = errno;
  if (pid == 0) {
    // _exit() skips the exit handlers and buffered output that the child inherited from the test
    // process. The parent sees 126 for a missing working directory and 127 for a program that
    // could not be run.
    if (chdir(dir.c_str()) != 0) _exit(126);
    // The copies made by dup2() lose the close-on-exec flag and so survive execve(), while the
    // original descriptors close there.
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  for (int fd : {out_fd, err_fd, null_fd}) {
    if (fd >= 0) close(fd);
  }
  if (pid < 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(fork_errno));
  return pid;
}

// Waits without a time limit and throws with the tool's standard error when it ends with anything
// but 0.
void run_tool(const std::vector<std::string>& args, const fs::path& dir) {
  TempDir capture;
  int pid = spawn(args.front(), {args.begin() + 1, args.end()}, {}, dir, capture.path() / "stdout",
                  capture.path() / "stderr");
  int raw = 0;
  waitpid(pid, &raw, 0);
  if (decode_status(raw) != 0) {
    throw std::runtime_error(args.front() + " failed: " + read_file(capture.path() / "stderr"));
  }
}

// Needed because spawn() uses execve(), which does not search PATH.
std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    fs::path candidate = fs::path(dir) / name;
    if (fs::exists(candidate)) return candidate.string();
  }
  return name;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (temp_base() / "quarn-XXXXXX").string();
  // mkdtemp() replaces the X's in the string itself, so the pattern holds the real path
  // afterwards.
  if (!mkdtemp(pattern.data())) {
    throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code is used because a destructor must not throw, for instance when
  // a file cannot be removed.
  fs::remove_all(path_, ignored);
}

Server Server::start(std::vector<std::string> args, Env env, std::optional<fs::path> workdir) {
  bool choose_port = !has_arg(args, {"--port", "-p"});
  if (!has_arg(args, {"--owners", "-o"}) && !has_env(env, "QUARN_OWNER_HASHES")) {
    // Gives a default only when the test sets no owners in either way.
    env.emplace_back("QUARN_OWNER_HASHES", "ANY");
  }
  bool tls = !has_arg(args, {"--non-tls", "-t", "--insecure-non-tls"}) &&
             !has_env(env, "INSECURE_NON_TLS");

  // A port that was free when chosen may be taken before the server binds it: try a few.
  for (int attempt = 0;; ++attempt) {
    // Made anew for each attempt: when a try fails, the destructor kills its process, if it still
    // runs, and its temporary directory goes with it.
    Server server;
    server.tls_ = tls;
    if (workdir) {
      server.workdir_ = *workdir;
    } else {
      server.owned_dir_ = std::make_unique<TempDir>();
      server.workdir_ = server.owned_dir_->path();
    }
    // A copy, so that the port of a failed attempt is not still among the arguments of the next
    // one.
    std::vector<std::string> full_args = args;
    // The same tests run once more in another configuration of the server (see CMakeLists.txt).
    if (const char* extra = std::getenv("QUARN_TEST_SERVER_ARGS"); extra != nullptr && *extra) {
      // Splits at white space only; quotes have no special meaning.
      std::istringstream words(extra);
      for (std::string word; words >> word;) full_args.push_back(word);
    }
    if (choose_port) {
      server.port_ = free_port();
      full_args.push_back("--port");
      full_args.push_back(std::to_string(server.port_));
    } else {
      // The caller chose the port, so it is read back from the arguments for base_url().
      // "--port=8443" is cut after its first 7 characters, leaving "8443".
      for (std::size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "--port" || args[i] == "-p") && i + 1 < args.size()) {
          server.port_ = static_cast<std::uint16_t>(std::stoi(args[i + 1]));
        } else if (args[i].rfind("--port=", 0) == 0) {
          server.port_ = static_cast<std::uint16_t>(std::stoi(args[i].substr(7)));
        }
      }
    }
    server.stderr_path_ = server.workdir_ / "quarn-stderr.log";
    server.pid_ = spawn(QUARN_BINARY, full_args, env, server.workdir_,
                        server.workdir_ / "quarn-stdout.log", server.stderr_path_);

    if (server.wait_for_log("listening on", 10)) return server;
    std::string log = server.log();
    // Only a port chosen here is worth replacing. Attempts 0, 1 and 2 may retry, which makes four
    // tries at most; any other failure is reported at once.
    if (choose_port && attempt < 3 && log.find("error binding") != std::string::npos) continue;
    // Records the log as a test failure, while the exception keeps the caller from going on
    // without a server.
    ADD_FAILURE() << "quarn did not start listening; its log:\n" << log;
    throw std::runtime_error("quarn did not start");
  }
}

Exit Server::run(std::vector<std::string> args, Env env, std::optional<fs::path> workdir,
                 double timeout_seconds) {
  return run_program(QUARN_BINARY, args, std::move(env), std::move(workdir), timeout_seconds);
}

int spawn_process(const std::string& program, const std::vector<std::string>& args, const Env& env,
                  const fs::path& workdir, const fs::path& stdout_path,
                  const fs::path& stderr_path) {
  return spawn(program, args, env, workdir, stdout_path, stderr_path);
}

Exit run_program(const std::string& program, const std::vector<std::string>& args, Env env,
                 std::optional<fs::path> workdir, double timeout_seconds) {
  std::unique_ptr<TempDir> owned;
  if (!workdir) {
    owned = std::make_unique<TempDir>();
    workdir = owned->path();
  }
  // Output goes to a directory apart from the working directory, so a test that inspects the
  // latter does not find these files there.
  TempDir capture;
  int pid =
      spawn(program, args, env, *workdir, capture.path() / "stdout", capture.path() / "stderr");
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000));
  int raw = 0;
  // 0 means the child still runs; once it has ended, this same call collects its status.
  while (waitpid(pid, &raw, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed process, so that no zombie stays behind and the code becomes 137.
      waitpid(pid, &raw, 0);
      ADD_FAILURE() << program << " did not end within " << timeout_seconds << " s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Exit{decode_status(raw), read_file(capture.path() / "stdout"),
              read_file(capture.path() / "stderr")};
}

Server::Server(Server&& other) noexcept
    : exit_status_(other.exit_status_),
      pid_(std::exchange(other.pid_, -1)),
      port_(other.port_),
      tls_(other.tls_),
      workdir_(std::move(other.workdir_)),
      stderr_path_(std::move(other.stderr_path_)),
      owned_dir_(std::move(other.owned_dir_)) {}

Server::~Server() {
  // A stored status means the process was already collected, and its id may by now belong to
  // another process, so it must not be signalled.
  if (pid_ > 0 && !exit_status_) {
    kill(pid_, SIGKILL);
    int raw = 0;
    // Waits until the process is really gone, because an owned working directory is removed right
    // after this body.
    waitpid(pid_, &raw, 0);
  }
}

std::string Server::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string Server::log() const {
  return read_file(stderr_path_);
}

bool Server::wait_for_log(const std::string& text, double seconds) const {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (true) {
    // The whole log is read again on each round, so a line written before the call counts too.
    if (log().find(text) != std::string::npos) return true;
    // A process that ended writes nothing more.
    if (!running()) return log().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Server::running() const {
  if (pid_ <= 0 || exit_status_) return false;
  int raw = 0;
  // The first call after the process ends collects it and keeps the status, since a second
  // waitpid() could not get it again. Later calls answer from the stored value.
  if (waitpid(pid_, &raw, WNOHANG) == pid_) {
    exit_status_ = decode_status(raw);
    return false;
  }
  return true;
}

std::optional<int> Server::wait_exit(double seconds) const {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  // running() is asked before the clock, so even a wait of 0 seconds notices a process that has
  // already ended. The result is empty while the server still runs.
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname() then reads back. Nothing reserves
  // it after close(), which is why Server::start() is ready to try again.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("could not find a free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

void write_test_certificate(const fs::path& dir, const std::string& key_form, int pair) {
  if (key_form != "pkcs8" && key_form != "pkcs1") {
    throw std::invalid_argument("key form must be pkcs8 or pkcs1: " + key_form);
  }
  // Generating an RSA key is the slow part: make each pair once per process and copy it.
  static std::mutex lock;
  static std::map<int, std::unique_ptr<TempDir>> caches;
  TempDir* cache = nullptr;
  {
    std::lock_guard guard(lock);
    // A new entry starts out null and is filled only after both openssl runs succeed, so a failed
    // attempt leaves nothing half-made and the next call tries again.
    std::unique_ptr<TempDir>& cached = caches[pair];
    if (!cached) {
      auto made = std::make_unique<TempDir>();
      std::string openssl = find_program("openssl");
      const std::string subject =
          pair == 0 ? "/CN=127.0.0.1" : "/CN=127.0.0.1/O=pair " + std::to_string(pair);
      run_tool(
          {openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "pkcs8.key", "-out",
           "quarn.crt", "-days", "30", "-subj", subject, "-addext", "subjectAltName=IP:127.0.0.1"},
          made->path());
      // Rewrites the same key in PKCS#1 form, so both key files fit the one certificate.
      run_tool({openssl, "rsa", "-in", "pkcs8.key", "-out", "pkcs1.key", "-traditional"},
               made->path());
      cached = std::move(made);
    }
    // Stays valid after the lock is released, because entries are never removed or replaced once
    // filled.
    cache = cached.get();
  }
  fs::path certs = dir / "data" / "certs";
  fs::create_directories(certs);
  fs::copy_file(cache->path() / "quarn.crt", certs / "quarn.crt",
                fs::copy_options::overwrite_existing);
  // The chosen form picks the source, "pkcs1.key" or "pkcs8.key", but the copy has the same name
  // either way. Overwriting lets a test swap the pair in place.
  fs::copy_file(cache->path() / (key_form + ".key"), certs / "quarn.key",
                fs::copy_options::overwrite_existing);
}

nlohmann::json envelope(const nlohmann::json& payload, const std::string& key) {
  return nlohmann::json{{"auth", {{"type", "ClientAuth"}, {"databaseKey", key}}},
                        {"payload", payload}};
}

HttpResponse call(const Server& server, const std::string& owner, const std::string& endpoint,
                  const nlohmann::json& payload) {
  return post(server, "/v3/" + owner + "/" + endpoint, envelope(payload).dump());
}

std::string create_item(const Server& server, const std::string& owner,
                        const nlohmann::json& payload) {
  const HttpResponse response = call(server, owner, "create_item", payload);
  EXPECT_EQ(response.status, 200) << payload.dump() << " -> " << response.body;
  // Parsing without exceptions turns a body that is not JSON into a discarded value, which is not
  // a string, so the caller gets an empty id. The failed status check above does not stop the
  // test.
  const nlohmann::json id = nlohmann::json::parse(response.body, nullptr, false);
  return id.is_string() ? id.get<std::string>() : std::string();
}

void expect_failure(const HttpResponse& response, long status, const std::string& message) {
  EXPECT_EQ(response.status, status) << response.body;
  // The body must match in full, not just contain the message.
  EXPECT_EQ(response.body, "Failure: " + message);
}

}  // namespace quarn::test
