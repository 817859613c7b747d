// Starting a program that the server does not wait for, and reaping it when it ends.
//
// start_unwaited runs a program found through the search path, without a shell, with the
// server's standard input, output and error, and returns as soon as the program runs. The
// caller never waits for it: a process-wide reaper collects its exit status when it ends, so
// finished children never stay behind as zombies.
//
// Why a reaper thread that waits for exactly the children it was given, and not a SIGCHLD
// handler or a waitpid(-1): other code in the process (libraries, tests) may start children of
// its own and wait for them by pid; a handler or a wait for any child would take their exit
// statuses away from them. Waiting by pid touches nobody else's children. The thread sleeps in
// poll() on one pidfd per child (readable once that child has ended) and an eventfd that wakes
// it for new children, so it costs nothing while nothing ends.
//
// Thread-safety: start_unwaited may be called from any number of threads at once.
#pragma once

#include <string>
#include <vector>

namespace quarn::plugins {

// Starts `argv[0]` with `argv` and exactly the environment `env` ("NAME=value" texts). The child
// gets no other descriptor of the server (its sockets and database files stay private), the
// default action for every signal the server ignores and an empty signal mask. Returns 0 once
// the program runs, or the errno that explains why it could not be started.
int start_unwaited(const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace quarn::plugins
