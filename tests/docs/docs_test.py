#!/usr/bin/env python3
"""The documentation holds together: every relative link between the pages
points to a file that exists and, with a #fragment, to a heading of that page;
and every flag that `quivane run --help` lists has a row in the user guide's
flag table.
Usage: docs_test.py REPO_DIR QUIVANE_BINARY"""
import pathlib
import re
import subprocess
import sys

PAGES = ["README.md", "CONTRIBUTING.md", "CHANGES.md", "docs/*.md", "bench/README.md",
         "bench/JOURNAL.md"]
FLAG_TABLE = "docs/user-guide.md"

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")


def prose_lines(text):
    """The lines outside fenced code blocks."""
    inside = False
    for line in text.split("\n"):
        if FENCE.match(line):
            inside = not inside
            continue
        if not inside:
            yield line


def slug(heading):
    """The anchor GitHub gives a heading: its text without markup, lower case,
    punctuation dropped, spaces as hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text
    text = text.replace("`", "").replace("*", "")
    text = text.strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path):
    seen = {}
    result = set()
    for line in prose_lines(path.read_text()):
        match = HEADING.match(line)
        if not match:
            continue
        base = slug(match.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def check_links(repo):
    faults = []
    pages = sorted({p for pattern in PAGES for p in repo.glob(pattern)})
    for page in pages:
        for number, line in enumerate(prose_lines(page.read_text()), 1):
            line = re.sub(r"`[^`]*`", "", line)  # links are not in inline code
            for target in LINK.findall(line):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # https:, mailto:
                    continue
                path_part, _, fragment = target.partition("#")
                where = page if not path_part else (page.parent / path_part)
                name = page.relative_to(repo)
                if not where.exists():
                    faults.append(f"{name}: link to {target}: no such file")
                elif fragment and where.suffix == ".md" and fragment not in anchors(where):
                    faults.append(f"{name}: link to {target}: no heading #{fragment}")
    return faults


def check_flags(repo, binary):
    help_text = subprocess.run([binary, "run", "--help"], capture_output=True, text=True,
                               check=True).stdout
    flags = re.findall(r"^\s+(--[a-z]+)\b", help_text, re.M)
    if len(flags) < 5:
        return [f"could not read the flags from `run --help`: {help_text!r}"]
    table = (repo / FLAG_TABLE).read_text()
    return [f"{FLAG_TABLE}: no row for {flag} in the flag table"
            for flag in flags
            if flag != "--help" and not re.search(rf"^\| `{flag}` \|", table, re.M)]


def main():
    repo = pathlib.Path(sys.argv[1])
    faults = check_links(repo) + check_flags(repo, sys.argv[2])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
