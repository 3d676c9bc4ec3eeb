#!/usr/bin/env python3
"""The manual page against the binary it documents: rendered by groff
without a warning, it lists the flags of `quivane help run` and of the
application's help, in their order, each under the names the help gives
it and with the help's "(default: ...)"; and it carries the version that
`quivane --version` prints.

    python3 man_page_test.py <quivane binary> <quivane.1>

Exits 77 (skipped) when groff is not installed.
"""
import re
import shutil
import subprocess
import sys

GROFF = shutil.which("groff")
if GROFF is None:
    print("SKIPPED: groff is not installed (Debian: groff-base)")
    sys.exit(77)

DEFAULT = re.compile(r"\(default: (.*?)\)")


def help_flags(text):
    """[(names, default or None)] of a help's Flags section, in order."""
    flags = []
    section = text.split("\nFlags:\n", 1)[1]
    for line in section.splitlines():
        match = re.match(r"^  (-\S.*?)(?:  +(.*))?$", line)
        if match:
            default = DEFAULT.search(match.group(2) or "")
            flags.append((match.group(1), default.group(1) if default else None))
    return flags


def man_flags(text, heading):
    """[(names, body)] of the man page's subsection `heading`."""
    section = re.search(r"^   " + re.escape(heading) + r"\n(.*?)(?=^   \S|^\S)", text,
                        re.M | re.S)
    if not section:
        raise AssertionError(f"the manual page has no subsection {heading!r}")
    entries = []
    for line in section.group(1).splitlines():
        if re.match(r"^ {7}-", line):
            entries.append([line.strip(), ""])
        elif line.strip() and entries:
            entries[-1][1] += " " + line.strip()
    return [(names, " ".join(body.split())) for names, body in entries]


def main():
    binary, page = sys.argv[1:3]
    rendered = subprocess.run([GROFF, "-man", "-Tascii", "-P-cbou", "-ww", page],
                              capture_output=True, text=True)
    if rendered.returncode != 0 or rendered.stderr:
        raise AssertionError(f"groff: status {rendered.returncode}\n{rendered.stderr}")
    text = rendered.stdout

    def quivane(*args):
        return subprocess.run([binary, *args], capture_output=True, text=True,
                              check=True).stdout
    problems = []
    for heading, help_text in (("Flags of run", quivane("help", "run")),
                               ("Flags before the command", quivane("help"))):
        expected = help_flags(help_text)
        documented = man_flags(text, heading)
        if [names for names, _ in documented] != [names for names, _ in expected]:
            problems.append(f"{heading}: the manual lists\n    " +
                            "\n    ".join(names for names, _ in documented) +
                            "\n  the help\n    " + "\n    ".join(names for names, _ in expected))
            continue
        for (names, default), (_, body) in zip(expected, documented):
            if default is not None and f"(default: {default})" not in body:
                problems.append(f"{names}: the help's default is {default!r}, the manual says "
                                f"{DEFAULT.findall(body) or 'none'}")
    version = quivane("--version").strip()  # "Quivane v0.0.1-alpha.4"
    footer = version.replace(" v", " ", 1)
    if footer not in text.splitlines()[-1]:
        problems.append(f"the footer does not name {footer!r}: {text.splitlines()[-1]!r}")
    if problems:
        raise AssertionError("the manual page and the binary disagree:\n  " +
                             "\n  ".join(problems))
    print(f"manual page of {version}: every flag, name and default as the help gives them")


if __name__ == "__main__":
    main()
