#!/usr/bin/env python3
"""Writes the binary MESSAGETABLE resource of the agent's event-log messages.

windres cannot compile message-compiler sources, so the resource is written here directly:
MESSAGE_RESOURCE_DATA with one MESSAGE_RESOURCE_BLOCK and one Unicode MESSAGE_RESOURCE_ENTRY
per message. Every event the agent reports uses message 1, whose text places the two
insertion strings (thread prefix, message) side by side.

usage: gen-message-table.py OUTPUT
"""

import struct
import sys

# Identifier -> text. The identifiers must form one contiguous range (one block).
MESSAGES = {1: "%1 %2\r\n"}

MESSAGE_RESOURCE_UNICODE = 0x0001
BLOCK_HEADER_SIZE = 4        # NumberOfBlocks
BLOCK_SIZE = 12              # LowId, HighId, OffsetToEntries
ENTRY_HEADER_SIZE = 4        # Length, Flags


def entry(text):
    data = (text + "\0").encode("utf-16-le")
    data += b"\0" * (-(ENTRY_HEADER_SIZE + len(data)) % 4)
    return struct.pack("<HH", ENTRY_HEADER_SIZE + len(data), MESSAGE_RESOURCE_UNICODE) + data


def message_table(messages):
    ids = sorted(messages)
    if ids != list(range(ids[0], ids[-1] + 1)):
        raise ValueError("message identifiers must be contiguous")
    offset = BLOCK_HEADER_SIZE + BLOCK_SIZE
    header = struct.pack("<I", 1) + struct.pack("<III", ids[0], ids[-1], offset)
    return header + b"".join(entry(messages[i]) for i in ids)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: gen-message-table.py OUTPUT\n")
        return 2
    data = message_table(MESSAGES)
    with open(argv[1], "wb") as out:
        out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
