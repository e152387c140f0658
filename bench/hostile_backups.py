"""Writes the two hostile backup archives of bench/memory_bounds.sh to DIR:

sql-bomb.tar.gz: a per-client backup whose database zip unpacks to 1,000
MiB of zeros (the archive is some 9 KiB);
xml-bomb.tar.gz: a per-client backup with a 250 MiB domain info.xml.

Both are made from one compressed piece repeated (each piece deflated on
its own, so they may follow each other), not by compressing their size.
"""
import io
import os
import struct
import sys
import tarfile
import zlib

MIB = 1 << 20


def piece(data, last=False):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush(zlib.Z_FINISH if last else zlib.Z_FULL_FLUSH)


def repeated(head, fill, times, tail):
    """Raw deflate of head + fill*times + tail, its CRC-32 and its length."""
    p = piece(fill)
    out = [piece(head)] + [p] * times + [piece(tail, True)]
    crc = zlib.crc32(head)
    for _ in range(times):
        crc = zlib.crc32(fill, crc)
    crc = zlib.crc32(tail, crc)
    return b"".join(out), crc, len(head) + len(fill) * times + len(tail)


def tar_member(name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        t.addfile(info, io.BytesIO(data))
    raw = buf.getvalue()
    return raw[: 512 + len(data) + (-len(data)) % 512]


def tar_header(name, size):
    info = tarfile.TarInfo(name)
    info.size = size
    return info.tobuf(format=tarfile.USTAR_FORMAT)


def gzip_of(deflated, crc, size):
    return b"\x1f\x8b\x08\0\0\0\0\0\0\x03" + deflated + struct.pack("<II", crc, size & 0xFFFFFFFF)


def zip_bomb(name, mib):
    data, crc, size = repeated(b"", bytes(MIB), mib, b"")
    n = name.encode()
    common = struct.pack("<HHHHHIIIHH", 20, 0, 8, 0, 0x21, crc, len(data), size, len(n), 0)
    local = struct.pack("<I", 0x04034B50) + common + n + data
    central = struct.pack("<IH", 0x02014B50, 20) + common + struct.pack("<HHHII", 0, 0, 0, 0, 0) + n
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local), 0)
    return local + central + end


CLIENT = b"<data><gen_info><email>a@a.example</email></gen_info></data>"
DOMAIN = (b"<data><databases><database><name>shop</name><user><login>u</login>"
          b"<password>pw</password></user></database></databases></data>")


def main(out_dir):
    members = [("clients/a/info.xml", CLIENT), ("clients/a/domains/a.example/info.xml", DOMAIN),
               ("clients/a/domains/a.example/databases/shop.zip", zip_bomb("shop.sql", 1000))]
    tar = b"".join(tar_member(n, d) for n, d in members) + bytes(1024)
    with open(os.path.join(out_dir, "sql-bomb.tar.gz"), "wb") as f:
        f.write(gzip_of(piece(tar, True), zlib.crc32(tar), len(tar)))

    pattern = b"<property><name>x</name><value>y</value></property>"
    fill = (pattern * (MIB // len(pattern) + 1))[:MIB]
    head = b"<data><hosting>"
    tail = b"</hosting></data>"
    size = len(head) + 250 * MIB + len(tail)
    before = tar_member("clients/a/info.xml", CLIENT) + tar_header(
        "clients/a/domains/a.example/info.xml", size) + head
    after = tail + bytes((-size) % 512) + bytes(1024)
    data, crc, total = repeated(before, fill, 250, after)
    with open(os.path.join(out_dir, "xml-bomb.tar.gz"), "wb") as f:
        f.write(gzip_of(data, crc, total))


main(sys.argv[1])
