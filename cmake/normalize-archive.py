#!/usr/bin/env python3
"""Rewrites .tar.gz and .zip packages in one canonical form, so that the same files give the same
bytes wherever and by whomever they were packed: members sorted by name, owned by root (0:0),
dated SOURCE_DATE_EPOCH (UTC), permissions as staged, no extra fields, a gzip header without
name or time. A tarball's members lie in one top directory named as the tarball itself (CPack
names it after the first package of a multi-package build). Other files are left alone.

usage: normalize-archive.py SOURCE_DATE_EPOCH PACKAGE...
"""
import gzip
import io
import os
import sys
import tarfile
import time
import zipfile


def normalize_tar_gz(path, epoch):
    top = os.path.basename(path)[:-len(".tar.gz")]
    with tarfile.open(path, "r:gz") as src:
        members = [(m, src.extractfile(m).read() if m.isfile() else None) for m in src.getmembers()]
    for member, _ in members:
        member.name = "/".join([top] + member.name.split("/")[1:])
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as dst:
        for member, data in sorted(members, key=lambda md: md[0].name):
            member.uid = member.gid = 0
            member.uname = member.gname = "root"
            member.mtime = epoch
            member.mode &= 0o7777
            dst.addfile(member, io.BytesIO(data) if data is not None else None)
    with open(path, "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, compresslevel=9, mtime=epoch) as gz:
            gz.write(out.getvalue())


def normalize_zip(path, epoch):
    with zipfile.ZipFile(path) as src:
        members = [(info, src.read(info)) for info in src.infolist()]
    date_time = time.gmtime(max(epoch, 315532800))[:6]  # zip dates begin in 1980
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as dst:
        for info, data in sorted(members, key=lambda md: md[0].filename):
            canonical = zipfile.ZipInfo(info.filename, date_time)
            canonical.create_system = 3  # Unix, so that the permission bits below are read
            canonical.external_attr = (info.external_attr >> 16 & 0o7777 | (0o40000 if info.is_dir() else 0o100000)) << 16
            canonical.compress_type = zipfile.ZIP_DEFLATED
            dst.writestr(canonical, data, compresslevel=9)
    with open(path, "wb") as f:
        f.write(out.getvalue())


def main():
    epoch = int(sys.argv[1])
    for path in sys.argv[2:]:
        if path.endswith(".tar.gz"):
            normalize_tar_gz(path, epoch)
        elif path.endswith(".zip"):
            normalize_zip(path, epoch)


if __name__ == "__main__":
    main()
