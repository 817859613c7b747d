// Test support: a recording stand-in for the docker client, for tests where only the command
// line and the environment docker is given matter (no engine).
//
// The stand-in is a shell script named "docker" in a directory of its own; put search_path()
// in PATH (of the test process, or of a server started with it). Every run writes its arguments
// and its environment into the record directory and then ends at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/server.hpp"

namespace quarn::test {

class DockerStandIn {
 public:
  struct Launch {
    int pid;                                 // the stand-in's own process id
    std::vector<std::string> args;           // without the program name
    std::map<std::string, std::string> env;  // its whole environment
  };

  DockerStandIn();

  // The stand-in's directory, then the PATH of this process.
  std::string search_path() const;
  // Waits up to `seconds` until at least `count` runs have finished recording; returns every
  // finished run (in no particular order), fewer than `count` when the time ran out.
  std::vector<Launch> wait_for(std::size_t count, double seconds = 10) const;
  // The runs that have finished recording so far.
  std::vector<Launch> launches() const;
  // Forgets the runs recorded so far.
  void clear() const;

 private:
  TempDir dir_;
};

// Waits up to `seconds` until no process `pid` exists any more (a zombie still does: its
// parent has not collected it). True when it is gone.
bool wait_until_reaped(int pid, double seconds = 10);

}  // namespace quarn::test
