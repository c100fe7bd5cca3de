# Builds a zip archive byte by byte from a JSON description, so that tests
# can make archives no ordinary tool would write.
#   entries: name, data (text) or data_file (a file's bytes), method (0 stored, 8 deflate, other: stored
#   bytes under that method), and overrides: crc, usize, csize, offset,
#   flags, comment, local_of (reuse another entry's local header),
#   zip64_usize (the size moves into an 8-byte ZIP64 extra).
#   cd_offset, records: end-record overrides. comment: archive comment.
# Arguments: pairs of description and archive paths.
import json
import struct
import sys
import zlib


def build(spec):
    out = bytearray()
    central = bytearray()
    locals_at = []
    for e in spec["entries"]:
        name = e["name"].encode("utf-8")
        data = open(e["data_file"], "rb").read() if "data_file" in e else e.get("data", "").encode("utf-8")
        method = e.get("method", 0)
        crc = e.get("crc", zlib.crc32(data))
        if method == 8:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            payload = c.compress(data) + c.flush()
        else:
            payload = data
        flags = e.get("flags", 0)
        usize = e.get("usize", len(data))
        csize = e.get("csize", len(payload))
        if "local_of" in e:
            offset = locals_at[e["local_of"]]
        else:
            offset = len(out)
            out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21, crc, csize, usize, len(name), 0)
            out += name + payload
        locals_at.append(offset)
        offset = e.get("offset", offset)
        extra = b""
        cusize = usize
        if e.get("zip64_usize"):
            extra = struct.pack("<HHQ", 1, 8, usize)
            cusize = 0xFFFFFFFF
        comment = e.get("comment", "").encode("utf-8")
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 45 if extra else 20, flags, method, 0, 0x21, crc,
                               csize, cusize, len(name), len(extra), len(comment), 0, 0, 0x20, offset)
        central += name + extra + comment
    cd_offset = spec.get("cd_offset", len(out))
    records = spec.get("records", len(spec["entries"]))
    out_cd = len(out)
    out += central
    comment = spec.get("comment", "").encode("utf-8")
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, records, records, len(central), cd_offset, len(comment)) + comment
    return out


# Pairs of description and archive paths.
for i in range(1, len(sys.argv), 2):
    open(sys.argv[i + 1], "wb").write(build(json.load(open(sys.argv[i]))))
