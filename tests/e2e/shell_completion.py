"""Asks the real zsh and fish what they would offer at the end of a command
line, with a given completion file in the place each shell reads it from."""
import os
import pty
import select
import subprocess
import time

# zsh completes only inside its line editor, so it runs interactively on a
# pseudo-terminal. compadd, through which every completion function offers
# its candidates, is wrapped to write each one (with the prefixes it will be
# inserted with) to a file; queries (-O, -A, -D) add nothing and pass through.
_ZSH_SETUP = r"""setopt interactive_comments
PS1='%% '
fpath=({fpath} $fpath)
autoload -Uz compinit && compinit -u -D
zstyle ':completion:*' list-prompt ''
LISTMAX=100000
compadd() {{
  if [[ ${{@[1,(i)(-|--)]}} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a __found __prefix
  zparseopts -E P:=__prefix
  builtin compadd -O __found "$@"
  local __m
  for __m in "${{__found[@]}}"; do
    print -r -- "$IPREFIX${{${{(j::)__prefix}}#-P}}$__m" >> {out}
  done
  builtin compadd "$@"
}}
print READ''Y
"""


def _read_until(fd, done, deadline):
    """Reads the terminal until done(everything read so far)."""
    data = b""
    while not done(data):
        remaining = deadline - time.monotonic()
        assert remaining > 0, f"zsh did not answer: {data[-500:]!r}"
        ready, _, _ = select.select([fd], [], [], remaining)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the terminal's other end closed
                chunk = b""
            assert chunk, f"zsh ended early: {data[-500:]!r}"
            data += chunk
    return data


def zsh(line, function_dir, cwd, timeout=60):
    """The candidates zsh collects for `line` (a Tab at its end), with
    backslash quoting removed."""
    out = cwd.parent / f"zsh-candidates-{os.getpid()}-{time.monotonic_ns()}"
    out.write_text("")
    pid, fd = pty.fork()
    if pid == 0:  # the child: only exec, nothing that could raise into pytest
        os.chdir(cwd)
        os.execve("/usr/bin/zsh", ["zsh", "-f", "-i"],
                  {"TERM": "dumb", "HOME": str(cwd), "PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"})
    deadline = time.monotonic() + timeout
    try:
        os.write(fd, _ZSH_SETUP.format(fpath=function_dir, out=out).encode())
        # What is typed before the line editor takes the terminal would meet
        # the terminal's own line editing (^U erases the line), so the
        # completion line waits for the prompt after the set-up.
        _read_until(fd, lambda data: b"% " in data.partition(b"READY\r\n")[2], deadline)
        os.write(fd, (line + "\t\x15exit\n").encode())
        while True:
            remaining = deadline - time.monotonic()
            assert remaining > 0, "zsh did not exit"
            if select.select([fd], [], [], remaining)[0]:
                try:
                    if not os.read(fd, 65536):
                        break
                except OSError:
                    break
    finally:
        os.close(fd)
        _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    found = out.read_text().splitlines()
    out.unlink()
    return {candidate.replace("\\", "") for candidate in found}


def fish(line, env, cwd):
    """The candidates `complete -C` offers for `line`, without descriptions
    and without the slash fish adds to a directory. fish sets up its
    completion folders (XDG_DATA_DIRS among them) in its own configuration,
    so that is read, and loads a command's completion only when the command
    is on PATH."""
    result = subprocess.run(["fish", "-c", 'complete -C "$argv[1]"', line],
                            env=env, cwd=cwd, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return {row.split("\t")[0].rstrip("/") for row in result.stdout.splitlines() if row}
