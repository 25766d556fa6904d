# A native-messaging host as such hosts are usually written, to compare the cost of a round trip: read the
# length and the message, parse it, answer {"re", "ok", "data"}.
import json
import struct
import sys


def main():
    source = sys.stdin.buffer
    sink = sys.stdout.buffer
    while True:
        length_bytes = source.read(4)
        if len(length_bytes) < 4:
            return
        (length,) = struct.unpack("<I", length_bytes)
        message = json.loads(source.read(length))
        reply = json.dumps({"re": message.get("id"), "ok": True, "data": {}}).encode()
        sink.write(struct.pack("<I", len(reply)) + reply)
        sink.flush()


main()
