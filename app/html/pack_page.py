#!/usr/bin/python3
"""Builds the UI archive: the page and its libraries as one zip.

Entries (deflated, fixed time stamps so the same sources give the same
bytes): html/main.html, html/main.js, html/client.js, html/server.js,
html/main.css, html/zorvane.svg, html/jquery.min.js, html/bootstrap.min.js,
html/bootstrap.min.css. Bootstrap's glyph font is inlined into its style
sheet as data: addresses (woff2, woff), so the page loads nothing it does not
carry and nothing from outside.
"""
import argparse
import base64
import os
import re
import sys
import zipfile

PAGE_FILES = ["main.html", "main.js", "client.js", "server.js", "main.css", "zorvane.svg"]
STAMP = (2020, 1, 1, 0, 0, 0)


def inline_fonts(css, fonts_dir):
    def data(name, mime):
        with open(os.path.join(fonts_dir, name), "rb") as f:
            return "url(data:%s;base64,%s) format('%s')" % (mime, base64.b64encode(f.read()).decode(), mime.split("/")[1])

    face = ("@font-face{font-family:'Glyphicons Halflings';src:%s,%s}" %
            (data("glyphicons-halflings-regular.woff2", "font/woff2"),
             data("glyphicons-halflings-regular.woff", "font/woff")))
    out, n = re.subn(r"@font-face\{font-family:'Glyphicons Halflings';[^}]*\}", lambda _m: face, css)
    if n != 1:
        sys.exit("pack_page: bootstrap.min.css has no glyph font rule to inline")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--html", required=True, help="folder of the page sources (app/html)")
    ap.add_argument("--modules", required=True, help="node_modules with jquery and bootstrap")
    ap.add_argument("--out", required=True, help="the zip to write")
    args = ap.parse_args()

    entries = []
    for name in PAGE_FILES:
        with open(os.path.join(args.html, name), "rb") as f:
            entries.append((name, f.read()))
    mods = args.modules
    with open(os.path.join(mods, "jquery/dist/jquery.min.js"), "rb") as f:
        entries.append(("jquery.min.js", f.read()))
    with open(os.path.join(mods, "bootstrap/dist/js/bootstrap.min.js"), "rb") as f:
        entries.append(("bootstrap.min.js", f.read()))
    with open(os.path.join(mods, "bootstrap/dist/css/bootstrap.min.css"), encoding="utf-8") as f:
        css = inline_fonts(f.read(), os.path.join(mods, "bootstrap/dist/fonts"))
    entries.append(("bootstrap.min.css", css.encode("utf-8")))

    tmp = args.out + ".tmp"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        d = zipfile.ZipInfo("html/", STAMP)
        d.external_attr = (0o40755 << 16) | 0x10
        z.writestr(d, b"")
        for name, data in entries:
            info = zipfile.ZipInfo("html/" + name, STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            z.writestr(info, data)
    os.replace(tmp, args.out)
    print("pack_page: %s (%d entries)" % (args.out, len(entries) + 1))


if __name__ == "__main__":
    main()
