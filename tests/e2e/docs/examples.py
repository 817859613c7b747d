#!/usr/bin/python3
"""Runs the shell examples of a Markdown file against a running server, as a reader would.

    examples.py <Markdown file> <port> <working directory>

Every ```sh block runs, in the order of the file, in one bash (so a variable one block sets is
seen by the next), in the working directory, under a terminal as a reader's shell is, with
`set -u` so that an example that uses a variable no example set fails. 127.0.0.1:3030, the
address of `make run`, becomes 127.0.0.1:<port>.

A block that cannot run here (root, the Docker engine, another host, a server of its own) has
the line `<!-- illustrative: <why> -->` right before its fence and is left out.

A block is a series of steps: command lines, then the comment lines right below them, which
show what the commands print (`...` and `<...>` stand for any text). A comment line after a
blank line, or at the top of a block, describes what follows and is not compared. Each step
must end with status 0 and print what its comment lines show: nothing, when they show nothing.
"""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time

MAKE_RUN_ADDRESS = "127.0.0.1:3030"
ILLUSTRATIVE = re.compile(r"^\s*<!-- illustrative: .+ -->\s*$")
FENCE = re.compile(r"^(\s*)```(\S*)\s*$")
# Between steps: the step's number and the status of its last command, on a line of their own.
END = "\x1e{} {}\x1e"
END_PATTERN = re.compile("\n?\x1e(\\d+) (\\d+)\x1e\n")
COLOUR = re.compile(r"\x1b\[[0-9;]*m")
# The whole run of one file; a step that waits for something that never comes ends it.
DEADLINE_SECONDS = 90


class Step:
    def __init__(self, line):
        self.line = line  # of the file, where its commands begin
        self.commands = []
        self.shown = []


def blocks(path):
    """The sh blocks of the file: (line of the fence, its lines, whether it is illustrative)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    found = []
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent, language = len(opening.group(1)), opening.group(2)
        start = i
        i += 1
        body = []
        while i < len(lines) and not re.match(r"^\s*```\s*$", lines[i]):
            # A block in a list item is indented with the item; its own lines keep their indents.
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i].lstrip())
            i += 1
        i += 1
        if language == "sh":
            marked = start > 0 and ILLUSTRATIVE.match(lines[start - 1]) is not None
            found.append((start + 1, body, marked))
    return found


def steps(fence_line, body):
    result = []
    current = None
    after_commands = False  # the line above is a command line, or shows what it printed
    for offset, line in enumerate(body):
        text = line.strip()
        if text.startswith("#"):
            if after_commands:
                current.shown.append(re.sub(r"^# ?", "", text))
            continue
        if text == "":
            after_commands = False
            continue
        if current is None or current.shown or not after_commands:
            current = Step(fence_line + 1 + offset)
            result.append(current)
        current.commands.append(line)
        after_commands = True
    return result


def shape(shown):
    """The regular expression of what the comment lines show."""
    pattern = ""
    for piece in re.split(r"(\.\.\.|<[^<>]*>)", "\n".join(shown)):
        if piece == "..." or (piece.startswith("<") and piece.endswith(">")):
            pattern += ".*?"
        else:
            pattern += re.escape(piece)
    return re.compile(pattern, re.DOTALL)


def tidy(output):
    output = COLOUR.sub("", output.replace("\r\n", "\n").replace("\r", "\n"))
    return "\n".join(line.rstrip() for line in output.strip("\n").split("\n")).strip("\n")


def run(script, workdir, env):
    """Everything the script wrote to its terminal, and whether it ended in time."""
    primary, secondary = pty.openpty()
    shell = subprocess.Popen(["/bin/bash", "--noprofile", "--norc", "-c", script],
                             stdin=subprocess.DEVNULL, stdout=secondary, stderr=secondary,
                             cwd=workdir, env=env, start_new_session=True)
    os.close(secondary)
    received = b""
    deadline = time.monotonic() + DEADLINE_SECONDS
    in_time = True
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            in_time = False
            os.killpg(shell.pid, signal.SIGKILL)
            break
        ready, _, _ = select.select([primary], [], [], left)
        if not ready:
            continue
        try:
            chunk = os.read(primary, 65536)
        except OSError:  # the terminal's last writer has gone
            break
        if not chunk:
            break
        received += chunk
    shell.wait()
    os.close(primary)
    # The commands' own background children, if any, go with the shell.
    try:
        os.killpg(shell.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    return received.decode("utf-8", errors="replace"), in_time


def main():
    path, port, workdir = sys.argv[1], sys.argv[2], sys.argv[3]
    name = os.path.basename(path)
    all_steps = []
    illustrative = 0
    script = "set -u\n"
    for fence_line, body, marked in blocks(path):
        if marked:
            illustrative += 1
            continue
        for step in steps(fence_line, body):
            all_steps.append(step)
            commands = "\n".join(step.commands).replace(MAKE_RUN_ADDRESS, "127.0.0.1:" + port)
            script += commands + "\nprintf '\\n" + END.format(len(all_steps) - 1, "%d") + "\\n' $?\n"

    env = dict(os.environ)
    # `quarn` as an installed server is found, as build/quarn is from the top of the tree.
    env["PATH"] = os.path.join(workdir, "build") + os.pathsep + env.get("PATH", "")
    output, in_time = run(script, workdir, env)
    output = output.replace("\r\n", "\n")

    faults = []
    position = 0
    for number, step in enumerate(all_steps):
        end = END_PATTERN.search(output, position)
        if end is None or int(end.group(1)) != number:
            faults.append(f"{name}:{step.line}: the examples stopped here"
                          f"{'' if in_time else ' (out of time)'}:\n"
                          + "\n".join(step.commands) + "\n--- printed:\n"
                          + tidy(output[position:]))
            break
        printed = tidy(output[position:end.start()])
        position = end.end()
        status = int(end.group(2))
        expected = "\n".join(step.shown)
        if status != 0 or not shape(step.shown).fullmatch(printed):
            faults.append(f"{name}:{step.line}: status {status}\n" + "\n".join(step.commands)
                          + "\n--- shown:\n" + expected + "\n--- printed:\n" + printed)

    print(f"{name}: {len(all_steps)} steps run; illustrative blocks left out: {illustrative}")
    for fault in faults:
        print("\n" + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
