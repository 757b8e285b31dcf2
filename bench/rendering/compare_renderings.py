#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Renders each RAW file with the imaging library, RawTherapee's default profile (with
and without its lens correction) and darktable's default, and prints for each the
figures of velloran_rendering_figures against the camera's embedded JPEG: plain and
registered PSNR at 800 pixels, mean CIEDE2000 of 8x8 block means, mean L*, the share of
clipped pixels, the detail figure (99th percentile of the luma gradient at full size)
and the chroma noise of the flattest blocks, and for ours the held-out figure.

    python3 bench/rendering/compare_renderings.py [--build-dir build] [RAW...]

Without RAW files: IMG_5952.CR2 (EOS 30D, from rawtran-doc) and the repository's D30 CRW.
The peers run with throw-away configuration folders.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
DEFAULT_FILES = [
    "/usr/share/doc/rawtran/IMG_5952.CR2",
    os.path.join(REPOSITORY, "tests", "data", "RAW_CANON_D30_SRGB.CRW"),
]
NO_LENS_CORRECTION = """[LensProfile]
LcMode=none
UseDistortion=false
UseVignette=false
UseCA=false
"""


def run(command, env):
    result = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    if result.returncode != 0:
        print(f"  ({os.path.basename(command[0])} failed: {result.stderr.strip()[:200]})")
    return result.returncode == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("raw", nargs="*")
    parser.add_argument("--build-dir", default="build")
    args = parser.parse_args()
    figures = os.path.join(os.path.abspath(args.build_dir), "bench/rendering/velloran_rendering_figures")
    if not os.path.exists(figures):
        sys.exit(f"{figures} is missing: build the project first")
    files = DEFAULT_FILES + args.raw
    work = tempfile.mkdtemp(prefix="velloran-rendering-")
    config = os.path.join(work, "config")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(config, "xdg"),
               XDG_CACHE_HOME=os.path.join(config, "cache"), HOME=os.path.join(config, "home"))
    for folder in ("darktable", "xdg", "cache", "home"):
        os.makedirs(os.path.join(config, folder), exist_ok=True)
    no_lens = os.path.join(work, "no-lens-correction.pp3")
    with open(no_lens, "w") as profile:
        profile.write(NO_LENS_CORRECTION)
    try:
        for index, raw in enumerate(files):
            if not os.path.exists(raw):
                print(f"{raw}: missing")
                continue
            stem = os.path.join(work, f"{index}")
            renderings = []
            if shutil.which("rawtherapee-cli"):
                if run(["rawtherapee-cli", "-q", "-d", "-o", stem + "-rt.jpg", "-j95", "-Y", "-c", raw], env):
                    renderings.append("rawtherapee -j95=" + stem + "-rt.jpg")
                if run(["rawtherapee-cli", "-q", "-d", "-p", no_lens, "-o", stem + "-rt-nolens.jpg",
                        "-j95", "-Y", "-c", raw], env):
                    renderings.append("rawtherapee, no lens correction=" + stem + "-rt-nolens.jpg")
            if shutil.which("darktable-cli"):
                if run(["darktable-cli", raw, stem + "-dt.jpg", "--core", "--configdir",
                        os.path.join(config, "darktable"), "--library", ":memory:",
                        "--conf", "plugins/imageio/format/jpeg/quality=95"], env):
                    renderings.append("darktable=" + stem + "-dt.jpg")
            sys.stdout.flush()
            subprocess.run([figures, raw] + renderings, check=False)
            print()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
