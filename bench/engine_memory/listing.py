#!/usr/bin/env python3
"""Writes an image listing of the engine's form for the memory benchmark:
entries until the next would take the listing past --bytes or the count
past --max-entries.

    listing.py OUT --shape podman|dense [--names N] [--name-length N]
               [--bytes N] [--max-entries N] [--pad-to N]

Shapes:
  podman  entries as Podman 4 writes them: the members the agent reads plus
          the ones it skips (parent, tags, digests, dates, sizes, labels,
          history); each name shows in the tags, names and history, so an
          entry takes about 790 bytes with one name and 190 more per name;
  dense   only the members the agent reads (Id, Names, Digest, Size).
Names are --name-length characters long (default 60). --pad-to adds blanks
after the listing up to that many bytes. Prints the number of entries and of
bytes.
"""
import argparse
import hashlib
import json


def entry(i, shape, names, length):
    h = hashlib.sha256(b"image %d" % i).hexdigest()
    d = hashlib.sha256(b"manifest %d" % i).hexdigest()
    repo = "registry.example.org:5000/bench/team-%03d/service-%06d" % (i % 977, i)
    repo += "x" * max(0, length - len(repo) - 4)
    tags = ["%s:1.%d" % (repo, t) for t in range(names)]
    name = tags[0]
    if shape == "dense":
        return {"Id": h, "Names": tags, "Digest": "sha256:" + d, "Size": 5872026 + i}
    return {
        "Id": h,
        "ParentId": "",
        "RepoTags": tags,
        "RepoDigests": [repo + "@sha256:" + d],
        "Created": 1765000000 + i,
        "Size": 5872026 + i,
        "SharedSize": 0,
        "VirtualSize": 5872026 + i,
        "Labels": {"org.opencontainers.image.source": "https://git.example.org/bench/service",
                   "org.opencontainers.image.version": "1.%d" % (i % 10)},
        "Containers": 0,
        "Names": tags,
        "Digest": "sha256:" + d,
        "History": tags,
        "ReadOnly": False,
        "Dangling": False,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--shape", choices=["podman", "dense"], required=True)
    ap.add_argument("--bytes", type=int, default=16 << 20)
    ap.add_argument("--max-entries", type=int, default=1 << 30)
    ap.add_argument("--names", type=int, default=1)
    ap.add_argument("--name-length", type=int, default=60)
    ap.add_argument("--pad-to", type=int, default=0)
    args = ap.parse_args()
    parts, size, n = [], 2, 0  # size counts "[" and "]"
    while n < args.max_entries:
        text = json.dumps(entry(n, args.shape, args.names, args.name_length),
                          separators=(",", ":"))
        grown = size + len(text) + (1 if parts else 0)
        if grown > args.bytes:
            break
        parts.append(text)
        size = grown
        n += 1
    body = "[" + ",".join(parts) + "]"
    assert len(body) == size
    body += " " * max(0, args.pad_to - size)
    size = len(body)
    with open(args.out, "w") as f:
        f.write(body)
    print(n, size)


if __name__ == "__main__":
    main()
