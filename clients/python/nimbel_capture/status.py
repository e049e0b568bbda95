"""Codes for status texts, from the table in docs/status-codes.json (installed as package data)."""

from __future__ import annotations

import json
from dataclasses import dataclass
from functools import lru_cache
from importlib import resources
from typing import Optional


@dataclass(frozen=True)
class StatusMeaning:
    code: str
    fatal: bool  # the status is a failure that ended the capture


@lru_cache(maxsize=1)
def status_table() -> list[dict]:
    text = resources.files(__package__).joinpath("status-codes.json").read_text("utf-8")
    return json.loads(text)["statuses"]


def _matches(entry: dict, state: str, message: Optional[str]) -> bool:
    if entry["state"] != state:
        return False
    if "text" in entry:
        return message == entry["text"]
    if "prefix" in entry:
        prefix, suffix = entry["prefix"], entry.get("suffix", "")
        return (
            message is not None
            and len(message) > len(prefix)
            and message.startswith(prefix)
            and message.endswith(suffix)
        )
    return message is None


def classify_status(state: str, message: Optional[str] = None) -> StatusMeaning:
    """The code of a status line; "unknown" for a text the table does not know.

    An unknown "error" is taken as one that ended the capture: every refusal of a command has a
    known text.
    """
    for entry in status_table():
        if _matches(entry, state, message):
            return StatusMeaning(entry["code"], entry["fatal"])
    return StatusMeaning("unknown", state == "error")
