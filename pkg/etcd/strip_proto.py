#!/usr/bin/env python3
"""Copies one of etcd's API .proto files into the build tree without the Go-only annotations.

The installed files import gogoproto/gogo.proto and google/api/annotations.proto, which are not
needed (and not installed) for C++: their imports, the (gogoproto.*) options and the
`option (google.api.http) = {...};` blocks are removed. Everything else is kept byte for byte,
so package names, messages and field numbers stay those of the server.

usage: strip_proto.py <input.proto> <output.proto>
"""
import os
import re
import sys


def strip_http_options(text: str) -> str:
    out = []
    i = 0
    pattern = re.compile(r"option\s*\(\s*google\.api\.http\s*\)\s*=\s*\{")
    while True:
        m = pattern.search(text, i)
        if not m:
            out.append(text[i:])
            break
        out.append(text[i:m.start()])
        depth = 1
        j = m.end()
        while depth > 0:
            if j >= len(text):
                raise SystemExit("unbalanced braces in google.api.http option")
            if text[j] == "{":
                depth += 1
            elif text[j] == "}":
                depth -= 1
            j += 1
        # the closing ';' (and blanks before it)
        k = j
        while k < len(text) and text[k] in " \t\r\n":
            k += 1
        if k < len(text) and text[k] == ";":
            j = k + 1
        i = j
    return "".join(out)


def strip(text: str) -> str:
    text = re.sub(r'^\s*import\s+"(gogoproto/gogo|google/api/annotations)\.proto"\s*;\s*$\n?', "",
                  text, flags=re.M)
    text = re.sub(r"^\s*option\s*\(\s*gogoproto\.[^)]*\)\s*=[^;]*;\s*$\n?", "", text, flags=re.M)
    # field options: [(gogoproto.x) = y, (gogoproto.z) = w]
    text = re.sub(r"\s*\[\s*\(gogoproto\.[^\]]*\]", "", text)
    text = strip_http_options(text)
    if "gogoproto" in text or "google.api" in text:
        raise SystemExit("annotation left after stripping")
    return text


def main() -> None:
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        text = strip(f.read())
    os.makedirs(os.path.dirname(sys.argv[2]) or ".", exist_ok=True)
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
