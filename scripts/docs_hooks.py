"""MkDocs hooks of the documentation site.

The command-line reference is generated from the command's own parser, so
it cannot drift from what ``kinovel --help`` prints: a page holding the
marker below gets, in its place, each command's usage and options.
"""

from __future__ import annotations

import argparse
import os

CLI_REFERENCE_MARKER = "<!-- kinovel-cli-reference -->"


def _help_of(parser: argparse.ArgumentParser) -> str:
    # A fixed width: the page must not depend on the terminal that built it.
    os.environ["COLUMNS"] = "88"
    return parser.format_help()


def _subcommands(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


def cli_reference() -> str:
    """The reference as Markdown: the top-level help, then each command's."""
    # The installed package (scripts/build_docs.sh installs this checkout's):
    # the parser needs the extension, which the sources alone do not hold.
    from kinovel.cli import PROG, build_parser
    from kinovel.sandbox.__main__ import build_parser as build_sandbox_parser

    parser = build_parser()
    parts = ["## kinovel", "", "```text", _help_of(parser).rstrip(), "```", ""]
    for name, command in _subcommands(parser).items():
        # The sandbox parses its own options, behind a placeholder here.
        if name == "sandbox":
            command = build_sandbox_parser(prog=f"{PROG} sandbox")
        parts += [f"## kinovel {name}", "", "```text", _help_of(command).rstrip(), "```", ""]
    return "\n".join(parts)


def on_page_markdown(markdown: str, **_: object) -> str:
    if CLI_REFERENCE_MARKER in markdown:
        return markdown.replace(CLI_REFERENCE_MARKER, cli_reference())
    return markdown
