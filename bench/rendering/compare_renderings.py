#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Renders each RAW file with the imaging library, RawTherapee's default profile (with
and without its lens correction), darktable's default and LibRaw's dcraw_emu (camera
balance, sRGB), and prints for each the figures of velloran_rendering_figures against the
camera's embedded JPEG:

- plain and registered PSNR at 800 pixels;
- mean CIEDE2000 of 16x16 block means taken in linear light, over all blocks and over the
  blocks where the camera's JPEG has a channel near clipping (and how many there are);
- mean L* and the share of clipped pixels;
- detail: the 99th percentile of the luma gradient at full size;
- luma and chroma noise of the flattest tenth of mid-tone blocks.

For ours also: the same development without the detail pass, the detail pass's edge
overshoot and the chroma it keeps in textured areas (both against that development), the
rendering with the preview ignored (the default rendering), the held-out figure, and a
line of the goals met and missed. The peers never use the preview: their dE00 is also
their figure with the preview ignored.

    python3 bench/rendering/compare_renderings.py [--build-dir build] [RAW...]

Without RAW files: IMG_5952.CR2 (EOS 30D, from rawtran-doc) and the repository's D30 CRW and
two PowerShot S40 CRWs (tests/data). The peers run with
throw-away configuration folders.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
SAMPLES = os.path.join(REPOSITORY, "tests", "data")
DEFAULT_FILES = [
    "/usr/share/doc/rawtran/IMG_5952.CR2",
    os.path.join(SAMPLES, "RAW_CANON_D30_SRGB.CRW"),
    os.path.join(SAMPLES, "PowerShot_S40_CRW_0101.CRW"),
    os.path.join(SAMPLES, "PowerShot_S40_CRW_0117.CRW"),
]
NO_LENS_CORRECTION = """[LensProfile]
LcMode=none
UseDistortion=false
UseVignette=false
UseCA=false
"""


def run(command, env, output=None):
    with open(output, "wb") if output else open(os.devnull, "wb") as out:
        result = subprocess.run(command, env=env, stdout=out, stderr=subprocess.PIPE)
    # dcraw_emu exits 0 even when it fails: an empty output is a failure too.
    failed = result.returncode != 0 or (output and os.path.getsize(output) == 0)
    if failed:
        message = result.stderr.decode(errors="replace").strip()[:200]
        print(f"  ({os.path.basename(command[0])} failed: {message})")
    return not failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("raw", nargs="*")
    parser.add_argument("--build-dir", default="build")
    args = parser.parse_args()
    figures = os.path.join(os.path.abspath(args.build_dir), "bench/rendering/velloran_rendering_figures")
    if not os.path.exists(figures):
        sys.exit(f"{figures} is missing: build the project first")
    files = [f for f in DEFAULT_FILES if os.path.exists(f) or f == DEFAULT_FILES[0]]
    files += [f for f in args.raw if f not in files]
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
            # To standard output, so that nothing is written beside the RAW file.
            if shutil.which("dcraw_emu"):
                if run(["dcraw_emu", "-w", "-T", "-Z", "-", raw], env, stem + "-dcraw.tiff"):
                    renderings.append("dcraw_emu -w=" + stem + "-dcraw.tiff")
            sys.stdout.flush()
            subprocess.run([figures, raw] + renderings, check=False)
            print()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
