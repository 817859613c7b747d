// Test support: a Docker engine of the test's own, on a private socket.
//
// start() runs dockerd as root with everything under a fresh temporary directory (data root,
// exec root, pid file, socket), no bridge, no iptables and no forwarding, so it touches nothing
// of the machine's own networking and shares nothing with any other engine. No registry is
// reachable, so images are made locally (import_image). The destructor stops the engine, also
// when the test failed, unmounts whatever it left mounted under its directory and removes it.
//
// Thread-safety: one engine per test, used from the test's thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/server.hpp"

namespace quarn::test {

class DockerEngine {
 public:
  // The engine, or nullptr with `reason` set when this machine cannot run one (not root, no
  // dockerd or docker client installed): the caller skips. An engine that is installed but
  // does not come up is a test failure (reported here, with its log) and also gives nullptr.
  static std::unique_ptr<DockerEngine> start(std::string& reason);

  ~DockerEngine();
  DockerEngine(const DockerEngine&) = delete;
  DockerEngine& operator=(const DockerEngine&) = delete;

  // "unix://<dir>/docker.sock": the DOCKER_HOST value for clients of this engine.
  std::string host() const;
  // Runs the docker client against this engine.
  Exit docker(const std::vector<std::string>& args, double timeout_seconds = 60) const;
  // Makes the image `name` from the directory `root_fs` (a whole root file system); `command`
  // is the image's command, as the JSON array docker expects (["/bin/sh", "-c", "..."]).
  void import_image(const std::filesystem::path& root_fs, const std::string& name,
                    const std::string& command) const;
  // What the engine has written to its log so far.
  std::string log() const;

 private:
  DockerEngine() = default;
  void stop();

  TempDir dir_;
  std::string client_;
  int pid_ = -1;
};

}  // namespace quarn::test
