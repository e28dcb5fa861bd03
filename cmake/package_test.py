#!/usr/bin/env python3
"""Checks the release packages that scripts/package left in build/packages/, one package per
run: its layout, its metadata, the canonical form that makes it reproducible (members sorted,
owned by root, dated SOURCE_DATE_EPOCH), the stripped executable's debuglink, and that the
executable it installs prints what the build tree's binary prints.

usage: package_test.py deb|tarball|zip --source DIR --reference BINARY --executables A,B
                       --windows-executables A [--wine-run SCRIPT]
The executables are the Linux file names of what the Linux packages install (QV_INSTALL_TARGETS),
and the subset that the Windows zip holds; the one that is run against the reference binary is
quorvalen-npu.
"""
import argparse
import io
import os
import re
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
import zlib

DOC_FILES = ["LICENSE", "README.md", "THIRD-PARTY-NOTICES"]
# Lines of `demo` whose figures the micro-benchmark measures: their numbers are masked.
MEASURED_LINE = re.compile(r"^ • (Raw Throughput|Memory Bandwidth|Token Throughput) ")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)


def expect_equal(actual, expected, what):
    check(actual == expected, f"{what}: {actual!r}, expected {expected!r}")


def cache_value(build_dir, name):
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(rf"{name}:[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                return m.group(1)
    raise SystemExit(f"{name} is not in {build_dir}/CMakeCache.txt: run scripts/package first")


def run(command, env=None):
    p = subprocess.run(command, capture_output=True, timeout=300, env=env)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def mask_measured(text):
    return "\n".join(re.sub(r"[0-9]+(\.[0-9]+)?", "#", l) if MEASURED_LINE.match(l) else l
                     for l in text.split("\n"))


def check_runs_like_reference(command, reference, env=None):
    """`status` exactly, `demo` with the measured figures masked: the same bytes as the
    reference binary, exit status 0 and nothing on standard error."""
    for args, normalise in ((["status"], lambda t: t), (["demo"], mask_measured)):
        status, out, err = run(command + args, env)
        ref_status, ref_out, ref_err = run([reference] + args)
        name = " ".join([os.path.basename(command[-1])] + args)
        expect_equal((status, err), (0, ""), f"{name}: exit status and standard error")
        check(ref_status == 0 and ref_out, f"reference {reference} {' '.join(args)} failed")
        expect_equal(normalise(out), normalise(ref_out), f"{name}: output against the build tree's")
        if args == ["demo"]:
            check(len(out.split("\n")) == len(ref_out.split("\n")) and
                  sum(1 for l in out.split("\n") if MEASURED_LINE.match(l)) == 3,
                  f"{name}: the three measured lines")


def check_canonical_tar(members, epoch, what):
    names = [m.name for m in members]
    expect_equal(names, sorted(names), f"{what}: member order")
    for m in members:
        expect_equal((m.uid, m.gid, m.uname, m.gname), (0, 0, "root", "root"), f"{what}: owner of {m.name}")
        expect_equal(m.mtime, epoch, f"{what}: time of {m.name}")
        expect_equal(m.mode, 0o755 if m.isdir() or "/bin/" in m.name else 0o644,
                     f"{what}: mode of {m.name}")


def check_no_build_paths(files, source):
    """No file names the checkout it was built from (-ffile-prefix-map)."""
    for path in files:
        with open(path, "rb") as f:
            check(os.path.realpath(source).encode() not in f.read(), f"{path}: names the checkout {source}")


def check_debuglink(executable, debug_file, objcopy, objdump):
    """Stripped, and its .gnu_debuglink names debug_file with the CRC-32 of its bytes."""
    with tempfile.TemporaryDirectory() as tmp:
        section = os.path.join(tmp, "link")
        status, _, err = run([objcopy, f"--dump-section=.gnu_debuglink={section}", executable,
                              os.path.join(tmp, "copy")])
        # objcopy may warn and succeed when the section is missing.
        found = status == 0 and os.path.isfile(section)
        check(found, f"{executable}: no .gnu_debuglink section ({err.strip()})")
        if not found:
            return
        data = open(section, "rb").read()
        name = data[:data.index(b"\0")].decode()
        crc, = struct.unpack("<I", data[-4:])
    expect_equal(name, os.path.basename(debug_file), f"{executable}: debuglink file name")
    with open(debug_file, "rb") as f:
        expect_equal(crc, zlib.crc32(f.read()), f"{executable}: debuglink checksum of {debug_file}")
    _, sections, _ = run([objdump, "-h", executable])
    check(".debug_info" not in sections, f"{executable}: still carries debug information")
    _, debug_sections, _ = run([objdump, "-h", debug_file])
    check(".debug_info" in debug_sections, f"{debug_file}: holds no debug information")


# --- The Windows executable's resources --------------------------------------------------------

def pe_resources(image):
    """{(type, id): bytes} of a PE32+ image's resources (first language of each)."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[pe:pe + 4] == b"PE\0\0", "not a PE image"
    sections_count, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    assert struct.unpack_from("<H", image, optional)[0] == 0x20B, "not PE32+"
    resource_rva, _ = struct.unpack_from("<II", image, optional + 112 + 2 * 8)
    sections = []
    for i in range(sections_count):
        s = optional + optional_size + 40 * i
        vsize, vaddr, raw_size, raw_ptr = struct.unpack_from("<IIII", image, s + 8)
        sections.append((vaddr, max(vsize, raw_size), raw_ptr))

    def offset(rva):
        for vaddr, size, raw_ptr in sections:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + raw_ptr
        raise ValueError(f"RVA {rva:#x} in no section")

    base = offset(resource_rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", image, base + directory + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", image, base + directory + 16 + 8 * i)
            yield name, target

    found = {}
    for type_id, type_dir in entries(0):
        for res_id, res_dir in entries(type_dir & 0x7FFFFFFF):
            _, lang = next(entries(res_dir & 0x7FFFFFFF))
            data_rva, size = struct.unpack_from("<II", image, base + lang)
            found[(type_id, res_id)] = image[offset(data_rva):offset(data_rva) + size]
    return found


def version_info(block):
    """(fixed file and product versions, {string name: value}) of a VS_VERSIONINFO resource."""
    strings = {}
    fixed = None

    def parse(pos, depth):
        nonlocal fixed
        length, value_length, kind = struct.unpack_from("<HHH", block, pos)
        end = pos + length
        key_end = pos + 6
        while block[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = block[pos + 6:key_end].decode("utf-16-le")
        value = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        if depth == 0:
            sig, _, fms, fls, pms, pls = struct.unpack_from("<6I", block, value)
            assert sig == 0xFEEF04BD, "no VS_FIXEDFILEINFO"
            fixed = ((fms >> 16, fms & 0xFFFF, fls >> 16, fls & 0xFFFF),
                     (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF))
        elif depth == 3:
            strings[key] = block[value:value + value_size].decode("utf-16-le").rstrip("\0")
        child = (value + value_size + 3) & ~3
        while child < end:
            child = (parse(child, depth + 1) + 3) & ~3
        return end

    parse(0, 0)
    return fixed, strings


def check_windows_resources(exe, version, source):
    resources = pe_resources(open(exe, "rb").read())
    rt_version, rt_manifest = 16, 24
    check((rt_version, 1) in resources, f"{exe}: no version resource")
    check((rt_manifest, 1) in resources, f"{exe}: no application manifest")
    if (rt_version, 1) not in resources or (rt_manifest, 1) not in resources:
        return
    fixed, strings = version_info(resources[(rt_version, 1)])
    numbers = tuple(int(n) for n in version.split(".")) + (0,)
    expect_equal(fixed, (numbers, numbers), "fixed file and product versions")
    copyright_line = next(l.strip() for l in open(os.path.join(source, "LICENSE"), encoding="utf-8")
                          if l.startswith("Copyright "))
    expect_equal(strings, {
        "CompanyName": "The quorvalen-npu developers",
        "FileDescription": "Quorvalen NPU & Model Acceleration Studio",
        "FileVersion": version,
        "InternalName": "quorvalen-npu",
        "LegalCopyright": copyright_line,
        "OriginalFilename": "quorvalen-npu.exe",
        "ProductName": "Quorvalen NPU & Model Acceleration Studio",
        "ProductVersion": version,
    }, "version resource strings")
    manifest = resources[(rt_manifest, 1)].decode("utf-8")
    for needle in ('level="asInvoker"', '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}',
                   ">UTF-8</activeCodePage>", ">true</longPathAware>"):
        check(needle in manifest, f"manifest lacks {needle}")


# --- One package each ----------------------------------------------------------------------------

def check_linux_tree(a, members, epoch, prefix, unpacked, packages, what):
    """A Linux package's tree: canonical members, bin/ and share/doc/quorvalen-npu/ under
    `prefix`, stripped executables with debuglinks, and quorvalen-npu running like the reference
    (unpacked into `unpacked`)."""
    check_canonical_tar(members, epoch, what)
    expect_equal([m.name for m in members if m.isfile()],
                 [f"{prefix}/bin/{e}" for e in a.executables] +
                 [f"{prefix}/share/doc/quorvalen-npu/{d}" for d in DOC_FILES],
                 f"files of the {what}")
    for e in a.executables:
        check_debuglink(os.path.join(unpacked, prefix, "bin", e), os.path.join(packages, f"debug/{e}.debug"),
                        "objcopy", "objdump")
    check_runs_like_reference([os.path.join(unpacked, prefix, "bin/quorvalen-npu")], a.reference)


def check_deb(a, version, epoch, packages):
    deb = package_file(packages, f"quorvalen-npu_{version}_amd64.deb")
    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends", "Recommends"):
        _, value, _ = run(["dpkg-deb", "-f", deb, name])
        fields[name] = value.strip()
    # The program needs the C library alone; the signer's tool, packaged beside it, links libcrypto.
    expected = ["libc6"] + (["libssl3"] if "quorvalen-npu-release" in a.executables else [])
    depends = fields.pop("Depends")
    check(all(re.fullmatch(r"\S+ \(>= [0-9.~]+\)", d) for d in depends.split(", ")),
          f"Depends {depends!r} is not a list of versioned packages, as dpkg-shlibdeps writes it")
    expect_equal([d.split(" ")[0] for d in depends.split(", ")], expected, "Depends")
    expect_equal(fields, {"Package": "quorvalen-npu", "Version": version, "Architecture": "amd64",
                          "Recommends": "libcurl4, libssl3, ca-certificates"}, "control fields")
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        members = t.getmembers()
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["dpkg", "-x", deb, root], check=True)
        check_linux_tree(a, members, epoch, "./usr", root, packages, ".deb")


def check_tarball(a, version, epoch, packages):
    top = f"quorvalen-npu-{version}-linux-x86_64"
    path = package_file(packages, top + ".tar.gz")
    with open(path, "rb") as f:
        header = f.read(10)
    expect_equal(struct.unpack_from("<I", header, 4)[0], epoch, "gzip header time")
    with tarfile.open(path) as t:
        members = t.getmembers()
        with tempfile.TemporaryDirectory() as root:
            t.extractall(root)
            check_linux_tree(a, members, epoch, top, root, packages, "tarball")


def check_zip(a, version, epoch, packages):
    path = package_file(packages, f"quorvalen-npu-{version}-windows-x86_64.zip")
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        exes = [e + ".exe" for e in a.windows_executables]
        expect_equal([i.filename for i in infos], sorted(DOC_FILES + exes),
                     "members of the zip, at its top level")
        for i in infos:  # zip times count in steps of two seconds
            expect_equal(i.date_time, time.gmtime(epoch - epoch % 2)[:6], f"zip: time of {i.filename}")
        with tempfile.TemporaryDirectory() as root:
            z.extractall(root)
            for e in exes:
                check_debuglink(os.path.join(root, e), os.path.join(packages, f"debug/{e}.debug"),
                                "x86_64-w64-mingw32-objcopy", "x86_64-w64-mingw32-objdump")
            exe = os.path.join(root, "quorvalen-npu.exe")
            check_windows_resources(exe, version, a.source)
            check_runs_like_reference([a.wine_run, exe], a.reference)


def package_file(packages, name):
    path = os.path.join(packages, name)
    if not os.path.isfile(path):
        raise SystemExit(f"FAIL: no {name} in {packages} (run scripts/package)")
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("package", choices=["deb", "tarball", "zip"])
    parser.add_argument("--source", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--wine-run")
    parser.add_argument("--executables", required=True, help="file names, comma-separated, sorted")
    parser.add_argument("--windows-executables", required=True,
                        help="the Windows build's subset of --executables, in the same form")
    a = parser.parse_args()
    a.executables = a.executables.split(",")
    a.windows_executables = a.windows_executables.split(",")
    build = os.path.join(a.source, "build")
    version = cache_value(os.path.join(build, "package-linux"), "QV_VERSION")
    if a.package == "zip":
        expect_equal(cache_value(os.path.join(build, "package-windows"), "QV_VERSION"), version,
                     "version of the Windows packaging build")
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or
                subprocess.run(["git", "-C", a.source, "log", "-1", "--format=%ct"],
                               capture_output=True, text=True, check=True).stdout)
    packages = os.path.join(build, "packages")
    {"deb": check_deb, "tarball": check_tarball, "zip": check_zip}[a.package](a, version, epoch, packages)
    suffix = ".exe" if a.package == "zip" else ""
    shipped = a.windows_executables if a.package == "zip" else a.executables
    check_no_build_paths([os.path.join(packages, f"debug/{e}{suffix}.debug") for e in shipped],
                         a.source)
    if failures:
        sys.exit(1)
    print(f"{a.package} {version}: every check passed")


if __name__ == "__main__":
    main()
