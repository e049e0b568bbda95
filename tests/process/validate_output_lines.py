#!/usr/bin/env python3
"""Checks lines the capture process wrote against docs/schema/output.schema.json.

    validate_output_lines.py SCHEMA [FILE]     (the lines come from FILE or standard input)

Every line must be one JSON object in UTF-8 that the schema accepts. Prints one line per
failure and exits 1 if there was any; one run checks a whole test's output.
"""
import json
import sys

import jsonschema


def main() -> int:
    with open(sys.argv[1], encoding="utf-8") as schema_file:
        schema = json.load(schema_file)
    validator = jsonschema.Draft202012Validator(schema)
    # A message of a known type is checked against its own kind, so the error names the key
    # at fault instead of every kind it is not.
    kinds = {
        kind: jsonschema.Draft202012Validator({**schema["$defs"][kind], "$defs": schema["$defs"]})
        for kind in ("status", "audio_frame", "duplex")
    }
    source = open(sys.argv[2], "rb") if len(sys.argv) > 2 else sys.stdin.buffer
    failures = 0
    # Line by line: the output of an hour-long run does not fit in memory twice over.
    for number, raw in enumerate(source, start=1):
        if not raw.endswith(b"\n"):
            break  # a last line without its LF was never complete
        raw = raw[:-1]
        shown = raw[:160].decode("utf-8", "replace")
        try:
            message = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as error:
            print(f"line {number}: not JSON ({error}): {shown}")
            failures += 1
            continue
        kind = message.get("type") if isinstance(message, dict) else None
        errors = list((kinds.get(kind) or validator).iter_errors(message))
        if errors:
            best = jsonschema.exceptions.best_match(errors)
            where = "/".join(str(part) for part in best.absolute_path) or "message"
            print(f"line {number}: {where}: {best.message[:300]}: {shown}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
