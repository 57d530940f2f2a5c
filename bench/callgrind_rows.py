"""Reads callgrind's output files for the callgrind scripts of bench/."""
import re


def named_rows(path):
    """Each row of a callgrind file as (key, value, row), the value of an object or function row
    ("ob", "cob", "fn", "cfn") as its full name. Callgrind names each object and function in full
    once per file, as "(12) name", then only by its number, "(12)"."""
    names = {"ob": {}, "fn": {}}
    for row in open(path):
        key, _, value = row.partition("=")
        if key in ("ob", "cob", "fn", "cfn"):
            kind = names[key.lstrip("c")]
            value = value.strip()
            m = re.match(r"\((\d+)\)(?:\s+(.*))?", value)
            if m:
                if m.group(2):
                    kind[m.group(1)] = m.group(2)
                value = kind[m.group(1)]
        yield key, value, row
