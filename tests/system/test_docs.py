"""The documentation's relative links: every one in README.md and docs/*.md names a file
of the repository and, with a `#fragment`, a heading of that file that GitHub's
renderer gives that anchor. Needs no server."""
import pathlib
import re
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PAGES = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]

FENCE = re.compile(r"^ {0,3}(```|~~~)")
# An inline link or image, [text](target) or [text](target "title"); the text may hold
# code spans but no brackets of its own.
LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
HEADING = re.compile(r"^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$")


def prose_lines(text):
    """The lines of a Markdown text outside fenced code blocks."""
    fenced = False
    for line in text.splitlines():
        if FENCE.match(line):
            fenced = not fenced
        elif not fenced:
            yield line


def slug(heading):
    """The anchor that GitHub gives a heading: its text lowercased, every character but
    letters, digits, blanks, hyphens and underscores dropped, blanks made hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text only
    text = text.replace("`", "").strip().lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(page):
    """The anchors of a page's headings; a repeated one gets -1, -2, ... as on GitHub."""
    seen, result = {}, set()
    for line in prose_lines(page.read_text()):
        found = HEADING.match(line)
        if not found:
            continue
        base = slug(found.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def relative_links(page):
    """(line number, target) of each link of a page that leaves the site's own pages
    unnamed: no scheme, not an address of its own."""
    fenced = False
    for number, line in enumerate(page.read_text().splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if fenced:
            continue
        for target in LINK.findall(CODE_SPAN.sub("", line)):
            if not re.match(r"[a-z][a-z0-9+.-]*:", target, re.I):
                yield number, target


def broken_links(page):
    broken = []
    for number, target in relative_links(page):
        path, _, fragment = target.partition("#")
        goal = (page.parent / path).resolve() if path else page
        where = f"{page.relative_to(REPO)}:{number}: {target}"
        if not goal.exists():
            broken.append(f"{where}: no such file")
        elif REPO not in goal.parents and goal != REPO:
            broken.append(f"{where}: outside the repository")
        elif fragment and (goal.suffix != ".md" or fragment not in anchors(goal)):
            broken.append(f"{where}: no heading with that anchor")
    return broken


def test_the_documentation_is_a_readme_and_pages_in_docs():
    assert len(PAGES) > 1, "docs/ holds no page"
    assert len((REPO / "README.md").read_text().splitlines()) <= 150


@pytest.mark.parametrize("page", PAGES, ids=[str(page.relative_to(REPO)) for page in PAGES])
def test_every_relative_link_resolves(page):
    assert list(relative_links(page)) or page.name != "README.md", "the README links no page"
    assert broken_links(page) == []


@pytest.mark.parametrize("heading, anchor", [
    ("Operating vandrel", "operating-vandrel"),
    ("The hardening flags' cost", "the-hardening-flags-cost"),
    ("Large files on FerretDB over PostgreSQL: chunk lookups (2026-12-18)",
     "large-files-on-ferretdb-over-postgresql-chunk-lookups-2026-12-18"),
    ("The `-cache` option", "the--cache-option"),
    ("Connections, before event loops: the baseline", "connections-before-event-loops-the-baseline"),
    ("Memory after a burst", "memory-after-a-burst"),
])
def test_anchors_are_slugged_as_github_slugs_them(heading, anchor):
    assert slug(heading) == anchor


def test_a_broken_link_is_found(tmp_path, monkeypatch):
    # The check itself fails on each kind of fault, and passes a good link.
    monkeypatch.setattr(sys.modules[__name__], "REPO", tmp_path)
    (tmp_path / "other.md").write_text("# A heading\n\n## Twice\n\n## Twice\n\n```\n# not a heading\n```\n")
    page = tmp_path / "page.md"
    page.write_text("[ok](other.md#a-heading) [second](other.md#twice-1) [self](#here) [web](https://example.org/x)\n"
                    "# Here\n"
                    "[gone](missing.md) [no anchor](other.md#nowhere) [fenced](other.md#not-a-heading)\n"
                    "`[in code](missing.md)`\n")
    assert [fault.split(": ", 1)[1] for fault in broken_links(page)] == [
        "missing.md: no such file", "other.md#nowhere: no heading with that anchor",
        "other.md#not-a-heading: no heading with that anchor"]
